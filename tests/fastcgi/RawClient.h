// A FastCGI client written out by hand, so that a test can stop anywhere in
// a request (half a record, half the parameters) and never waits without a
// bound: every read gives up at a deadline.
#ifndef TESTS_FASTCGI_RAW_CLIENT_H
#define TESTS_FASTCGI_RAW_CLIENT_H

#include <chrono>
#include <string>
#include <utility>
#include <vector>

// One FastCGI record: version 1, type, request id 1, the content.
std::string fastCgiRecord(unsigned char type, const std::string &content);

// The whole of a request for the responder role: FCGI_BEGIN_REQUEST, the
// parameters and their end, the body and its end. keepConnection asks the
// responder to keep the connection for the next request.
std::string fastCgiRequest(const std::vector<std::pair<std::string, std::string>> &params, const std::string &body,
                           bool keepConnection = false);

// What came back for a request: the page (FCGI_STDOUT's content) and whether
// FCGI_END_REQUEST came.
struct RawAnswer {
    std::string page;
    bool ended = false;
};

class RawConnection {
public:
    // To a Unix socket's path or to "127.0.0.1:PORT".
    explicit RawConnection(const std::string &address);
    ~RawConnection();
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    // Whether all the bytes went; not, when the responder has closed the connection.
    bool send(const std::string &bytes) const;
    // Reads records until FCGI_END_REQUEST, the end of the connection, or
    // the deadline, whichever comes first.
    RawAnswer answer(std::chrono::milliseconds within) const;
    // Whether the responder closed the connection within the time.
    bool closedWithin(std::chrono::milliseconds within) const;

private:
    int fd_ = -1;
};

#endif
