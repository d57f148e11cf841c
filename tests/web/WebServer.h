// A real web server for a test: started on a free loopback port, stopped with
// its whole process group when the test is done.
#ifndef TESTS_WEB_SERVER_H
#define TESTS_WEB_SERVER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct WebServer {
    int pid = -1;
    int port = 0;
    std::string log; // the server's own standard output and error
    WebServer() = default;
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;
    ~WebServer(); // SIGTERM to the group, SIGKILL if it lingers, then reaped
    std::string url(const std::string &path) const;
};

// Picks a free loopback port, has configure write the server's configuration
// for it and return the command line, starts that command in a process group
// of its own and waits until the port accepts connections. Another process
// may take the port in between, so a start that fails is tried on a new port,
// three times in all, before it throws with the server's log.
std::unique_ptr<WebServer> startWebServer(const std::function<std::vector<std::string>(int port)> &configure,
                                          const std::string &logPath);

// Lays out RUNTIME with scripts/runtime-layout, as the demo does (an ss.txt
// already in RUNTIME/cgi-bin is kept), and serves it with lighttpd on a free
// loopback port: the order page at /, SealForm and OrvoSandbox under /cgi-bin/.
std::unique_ptr<WebServer> startKitLighttpd(const std::string &runtime);

// An answer as curl, a real HTTP client, got it.
struct HttpAnswer {
    int status = 0;
    std::string body;
    std::string contentType; // the Content-Type header's value; empty without one
};

// POSTs body as application/x-www-form-urlencoded, or GETs when post is false.
HttpAnswer httpRequest(const std::string &url, const std::string &body, bool post = true);

// Reads a whole file; empty when it cannot.
std::string readFile(const std::string &path);

#endif
