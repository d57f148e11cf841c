// A minimal HTTP/1.1 client on one kept-alive loopback connection, for a load
// test that must see every byte the server sends: no retries, no redirects,
// nothing hidden. Any fault throws.
#ifndef TESTS_LOAD_HTTP_CONNECTION_H
#define TESTS_LOAD_HTTP_CONNECTION_H

#include <chrono>
#include <string>

using Deadline = std::chrono::steady_clock::time_point;

struct HttpResponse {
    int status = 0;
    std::string contentType;
    std::string body; // chunked transfer decoded
};

class HttpConnection {
public:
    explicit HttpConnection(int serverPort) : port(serverPort) {}
    ~HttpConnection();
    HttpConnection(const HttpConnection &) = delete;
    HttpConnection &operator=(const HttpConnection &) = delete;

    // POSTs body to path as a form and reads the whole answer by deadline.
    // Connects first when there is no open connection; the connection stays
    // open for the next request unless the server said it will close it.
    HttpResponse post(const std::string &path, const std::string &body, Deadline deadline);

    // Drops the connection, after a fault say; the next post opens a new one.
    void close();

private:
    int port;
    int fd = -1;
    std::string buffer; // read from the socket, not yet consumed

    void connect(Deadline deadline);
    void sendAll(const std::string &bytes, Deadline deadline);
    bool receiveMore(Deadline deadline); // false at the end of the stream
    std::string readLine(Deadline deadline);
    std::string readExactly(std::size_t size, Deadline deadline);
};

#endif
