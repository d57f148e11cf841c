/*
 * Starts web servers and FastCGI responders as child processes, sends them requests through curl
 * and stops them again. The startKit functions hand startWebServer a callback that lays out the
 * runtime folder for a port and returns the command line; startWebServer picks the port, spawns
 * the command and waits for it to listen. For nginx the responders are spawned afterwards and
 * owned by the WebServer, whose destructor ends the server's process group first and its
 * responders after that.
 */
#include "WebServer.h"

#include "Process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Port 0 is allowed and leaves the choice to the system when the address is bound.
sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The socket is bound but never connected, so closing it leaves no waiting state behind and the
// server can bind the port at once.
int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// Sends nothing: the server sees a connection that closes straight away.
bool accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The child leads a process group of its own, which lets ~WebServer signal the server and its
// children together through -pid. It inherits the test's environment.
int spawn(const std::vector<std::string> &argv, const std::string &logPath)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Appending keeps the output of earlier attempts, so the error that startWebServer throws in
    // the end shows all of them.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execv(args[0], args.data());
        // A command that cannot be run ends here, and waitUntilListening sees it as a server that
        // ended.
        _exit(127);
    }
    ::setpgid(pid, pid); // also here, so that the group exists whichever runs first
    ::close(log);
    return pid;
}

// Waits for the server to listen; false when it ended or 10 s passed.
bool waitUntilListening(int pid, int port)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(10);
    while (steady_clock::now() < deadline) {
        // Checked before the port, so a server that quits, say because its port was taken, ends
        // the wait at once instead of after 10 s.
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        if (accepts(port))
            return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

// Waits up to two seconds for a child to end; true when it has been reaped.
bool reaped(int pid)
{
    // 100 rounds of 20 ms make the two seconds.
    for (int i = 0; i < 100; ++i) {
        const int got = ::waitpid(pid, nullptr, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as done.
        if (got == pid || (got < 0 && errno == ECHILD))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

Responders::~Responders()
{
    // All are signalled before any is waited for, so they shut down side by side. Waiting for them
    // works because spawnResponders made this process their subreaper.
    for (const int pid : pids)
        ::kill(pid, SIGTERM);
    for (const int pid : pids) {
        if (!reaped(pid)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

WebServer::~WebServer()
{
    // A server that never started has pid -1, and kill(-pid) would then signal process 1; with 0
    // it would signal the test's own group.
    if (pid <= 0)
        return;
    ::kill(-pid, SIGTERM);
    // 250 rounds of 20 ms give the server five seconds to end by itself. An error from waitpid
    // ends the loop as well.
    for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) != 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever is left of the group (a CGI child, say) goes now.
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string WebServer::url(const std::string &path) const
{
    // path is appended as it stands, so it needs its leading slash and any escaping already.
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::unique_ptr<WebServer> startWebServer(const std::function<std::vector<std::string>(int port)> &configure,
                                          const std::string &logPath)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto server = std::make_unique<WebServer>();
        server->port = freeLoopbackPort();
        server->log = logPath;
        // configure runs anew for each attempt, since the port differs, so it must bear being
        // repeated. If it throws, nothing has been spawned and the exception goes to the caller
        // without another attempt.
        server->pid = spawn(configure(server->port), logPath);
        if (waitUntilListening(server->pid, server->port))
            return server;
        // The destructor stops and reaps what did start.
    }
    throw std::runtime_error("the web server did not start; its log:\n" + readFile(logPath));
}

void layOutRuntime(const std::string &runtime, int port)
{
    const ProcessResult layout =
        runProcess({{"/bin/bash", SOURCE_DIR "/scripts/runtime-layout", runtime, std::to_string(port), BUILD_DIR},
                    {"PATH=/usr/bin:/bin"}, "", ""});
    // Inside a configure callback this ends startWebServer at once; only a server that fails to
    // listen is retried.
    if (layout.status != 0)
        throw std::runtime_error("runtime-layout failed: " + layout.err);
}

std::unique_ptr<WebServer> startKitLighttpd(const std::string &runtime, const ConfigChange &change)
{
    return startWebServer(
        [&](int port) {
            // The layout comes first because change edits the files it writes. Both run again on a
            // retry.
            layOutRuntime(runtime, port);
            if (change)
                change(runtime);
            // -D keeps lighttpd in the foreground, so the pid that spawn returned stays the
            // server's own.
            return std::vector<std::string>{LIGHTTPD, "-D", "-f", runtime + "/lighttpd.conf"};
        },
        runtime + "/server.log");
}

// The paths of a responder's own answers, as the package's unit sets them
// (its Environment= line that names ORVO_HEALTH_PATH), so that the shipped
// web-server files are served against the shipped settings.
std::vector<std::string> unitAnswerPaths(const std::string &program)
{
    // Any name other than "SealForm" selects the sandbox unit.
    std::ifstream unit(SOURCE_DIR "/systemd/orvo-" + std::string(program == "SealForm" ? "sealform" : "sandbox") +
                       "@.service.in");
    std::vector<std::string> settings;
    for (std::string line; std::getline(unit, line);) {
        if (line.rfind("Environment=", 0) != 0 || line.find("ORVO_HEALTH_PATH=") == std::string::npos)
            continue;
        // Splits at white space alone: "Environment=A=1 ORVO_HEALTH_PATH=/h" gives "A=1" and
        // "ORVO_HEALTH_PATH=/h". Quotes are not interpreted, so the values must do without them.
        std::istringstream words(line.substr(std::string("Environment=").size()));
        for (std::string word; words >> word;)
            settings.push_back(word);
    }
    // A unit file that cannot be opened yields no lines and ends here too.
    if (settings.empty())
        throw std::runtime_error("the unit of " + program + " sets no ORVO_HEALTH_PATH");
    return settings;
}

void spawnResponders(Responders &responders, const std::string &program, const std::string &socket,
                     const std::string &workingDirectory, int processes, const std::string &socketOwner,
                     const std::string &ledger)
{
    // spawn-fcgi forks the responders and ends, and init does not always
    // reap orphans: as their subreaper this process inherits them instead.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string pidFile = socket + ".pids";
    std::vector<std::string> argv = {SPAWN_FCGI, "-s", socket, "-d", workingDirectory,
                                     "-F", std::to_string(processes), "-P", pidFile};
    // Giving the socket to another user takes root. Otherwise it stays with the test's user, mode
    // 0600, which is enough for a server running as that same user.
    if (!socketOwner.empty() && ::geteuid() == 0)
        argv.insert(argv.end(), {"-U", socketOwner, "-G", socketOwner, "-M", "0660"});
    else
        argv.insert(argv.end(), {"-M", "0600"});
    argv.insert(argv.end(), {"--", program});
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (!ledger.empty())
        env.push_back("ORVO_LEDGER=" + ledger);
    // The part after the last slash; without a slash rfind gives npos, npos + 1 is 0, and the
    // whole name is kept.
    const std::string name = program.substr(program.rfind('/') + 1);
    for (const std::string &setting : unitAnswerPaths(name))
        env.push_back(setting);
    const ProcessResult spawned = runProcess({argv, env, "", ""});
    // The ids are recorded before the check below, so if only one of two processes started, the
    // exception still leaves that one in responders to be stopped. A missing pid file reads as
    // empty and counts as none started.
    std::istringstream pids(readFile(pidFile));
    std::size_t started = 0;
    for (int pid; pids >> pid; ++started)
        responders.pids.push_back(pid);
    if (spawned.status != 0 || started != static_cast<std::size_t>(processes))
        throw std::runtime_error("spawn-fcgi did not start " + std::to_string(processes) + " of " + program +
                                 ": " + spawned.err);
}

std::unique_ptr<WebServer> startKitNginx(const std::string &runtime, int processes, const ConfigChange &change)
{
    // nginx connects to a socket only when a request comes, so the
    // responders may start after it, in the folder laid out for its port.
    auto server = startWebServer(
        [&](int port) {
            layOutRuntime(runtime, port);
            if (change)
                change(runtime);
            return std::vector<std::string>{NGINX, "-p", runtime + "/nginx", "-e", runtime + "/nginx/error.log",
                                            "-c", runtime + "/nginx.conf"};
        },
        runtime + "/server.log");
    // The server owns the list before anything is added to it, so if a later spawn throws, nginx
    // and the responders already running are stopped with it.
    server->responders = std::make_unique<Responders>();
    for (const char *program : {"SealForm", "OrvoSandbox"})
        spawnResponders(*server->responders, runtime + "/cgi-bin/" + program,
                        kitSocket(runtime, program), runtime + "/cgi-bin", processes, "", kitLedger(runtime));
    return server;
}

std::unique_ptr<WebServer> startKitLighttpdFastCgi(const std::string &runtime, const ConfigChange &change)
{
    return startWebServer(
        [&](int port) {
            layOutRuntime(runtime, port);
            if (change)
                change(runtime);
            // lighttpd starts the responders from this configuration, so the server's responders
            // member stays null.
            return std::vector<std::string>{LIGHTTPD, "-D", "-f", runtime + "/lighttpd-fastcgi.conf"};
        },
        runtime + "/server.log");
}

HttpAnswer httpRequest(const std::string &url, const std::string &body, bool post)
{
    ProcessRun run;
    // The body goes to standard output and the facts about it to standard error, so neither has to
    // be parsed out of the other. --path-as-is stops curl from resolving "/../" in the path before
    // sending.
    run.argv = {CURL, "--silent", "--show-error", "--max-time", "20", "--path-as-is",
                "--output", "-", "--write-out", "%{stderr}%{http_code} %{content_type}\n%header{orvokit-library}", url};
    if (post) {
        // Inserted before the last element, so the URL stays at the end. --data-binary makes the
        // request a POST and sends standard input unchanged, line ends included.
        run.argv.insert(run.argv.end() - 1, {"--header", "Content-Type: application/x-www-form-urlencoded",
                                             "--data-binary", "@-"});
        run.input = body;
    }
    run.env = {"PATH=/usr/bin:/bin"};
    const ProcessResult result = runProcess(run);
    // curl is not told to fail on HTTP errors, so a 404 comes back as an ordinary answer; what
    // throws is a request that got none, such as a refused connection or the 20 s limit.
    if (result.status != 0)
        throw std::runtime_error("curl failed on " + url + ": " + result.err);
    const std::size_t lineEnd = result.err.find('\n');
    const std::string first = result.err.substr(0, lineEnd);
    const std::size_t blank = first.find(' ');
    // stoi stops at the blank: "200 text/html" gives 200 and "text/html". Without a Content-Type
    // the line is "200 " and the type is empty. What follows the line end is the library header's
    // value.
    return HttpAnswer{std::stoi(first), result.out, blank == std::string::npos ? std::string() : first.substr(blank + 1),
                      lineEnd == std::string::npos ? std::string() : result.err.substr(lineEnd + 1)};
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
