// A real web server for a test: started on a free loopback port, stopped with
// its whole process group when the test is done.
#ifndef TESTS_WEB_SERVER_H
#define TESTS_WEB_SERVER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

// FastCGI responders that spawn-fcgi started, which leaves them in sessions
// of their own: stopped one by one with SIGTERM on destruction (SIGKILL if
// one lingers) and reaped, as their parent's stand-in.
struct Responders {
    std::vector<int> pids;
    Responders() = default;
    Responders(const Responders &) = delete;
    Responders &operator=(const Responders &) = delete;
    ~Responders();
};

struct WebServer {
    int pid = -1;
    int port = 0;
    std::string log;                       // the server's own standard output and error
    std::unique_ptr<Responders> responders; // stopped after the server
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

// A test's own change to the configuration that scripts/runtime-layout wrote
// in RUNTIME, made before the server starts (a setting turned on, as a
// merchant would in their copy).
using ConfigChange = std::function<void(const std::string &runtime)>;

// Lays out RUNTIME with scripts/runtime-layout, as the demo does (an ss.txt
// already in RUNTIME/cgi-bin is kept), and serves it with lighttpd on a free
// loopback port: the order page at /, SealForm and OrvoSandbox under /cgi-bin/.
std::unique_ptr<WebServer> startKitLighttpd(const std::string &runtime, const ConfigChange &change = nullptr);

// Starts `processes` copies of program with spawn-fcgi -F, all serving one
// Unix socket, in workingDirectory, and adds their process ids to responders.
// When socketOwner is not empty (and the test runs as root), the socket is
// given to that user and group, mode 0660, for a server that serves as them.
// When ledger is not empty, the responders are started with it as their
// ORVO_LEDGER: OrvoSandbox may write only in its folder, fixed at its start.
void spawnResponders(Responders &responders, const std::string &program, const std::string &socket,
                     const std::string &workingDirectory, int processes, const std::string &socketOwner = "",
                     const std::string &ledger = "");

// The ledger's path in a folder laid out by scripts/runtime-layout.
inline std::string kitLedger(const std::string &runtime) { return runtime + "/ledger/ledger.sqlite3"; }

// A program's socket in such a folder, named as the package's socket units
// name theirs (sealform.sock, sandbox.sock), since the configurations served
// there are the shipped ones.
inline std::string kitSocket(const std::string &runtime, const std::string &program)
{
    return runtime + "/run/" + (program == "SealForm" ? "sealform" : "sandbox") + ".sock";
}

// Lays out RUNTIME as startKitLighttpd does and serves it with nginx on a
// free loopback port, with RUNTIME/nginx-fastcgi.conf's locations: SealForm
// and OrvoSandbox as FastCGI responders, `processes` of each on their
// sockets in RUNTIME/run, started by spawn-fcgi in RUNTIME/cgi-bin.
std::unique_ptr<WebServer> startKitNginx(const std::string &runtime, int processes = 1,
                                         const ConfigChange &change = nullptr);

// The same with lighttpd's mod_fastcgi (RUNTIME/lighttpd-fastcgi.conf):
// lighttpd starts the responders itself.
std::unique_ptr<WebServer> startKitLighttpdFastCgi(const std::string &runtime, const ConfigChange &change = nullptr);

// Runs scripts/runtime-layout for RUNTIME and PORT; throws when it fails.
void layOutRuntime(const std::string &runtime, int port);

// An answer as curl, a real HTTP client, got it.
struct HttpAnswer {
    int status = 0;
    std::string body;
    std::string contentType; // the Content-Type header's value; empty without one
    std::string library;     // the Orvokit-Library header's value (a responder's health answer); empty without one
};

// POSTs body as application/x-www-form-urlencoded, or GETs when post is false.
HttpAnswer httpRequest(const std::string &url, const std::string &body, bool post = true);

// Reads a whole file; empty when it cannot.
std::string readFile(const std::string &path);

#endif
