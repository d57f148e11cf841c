// The responder's loop: connections accepted from the listening socket,
// each served request after request (fastcgi/Connection.h), every wait
// bounded by a deadline for a whole thing, never for a stall alone.
//
// Signals: SIGTERM and SIGUSR1 are blocked for the whole life of the
// responder but its waits, each a ppoll that lets them through. One that
// comes while the responder waits for a connection, or for the next request
// on a kept one, ends it at once; one that comes during a request lets that
// request finish within its deadline, then ends it. A stop and continue
// (SIGSTOP, a debugger, a cgroup freeze) only cuts a wait short, and the
// wait goes on to the same deadline.
#include "Responder.h"

#include "Confinement.h"
#include "Connection.h"
#include "CounterFile.h"
#include "CounterGuard.h"
#include "OrderHash.h"
#include "Kernel.h"
#include "Monitoring.h"
#include "Notify.h"
#include "ServeRequest.h"
#include "StandardError.h"
#include "WebServers.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <type_traits>
#include <unistd.h>

namespace {

// Times on the monotonic clock, in milliseconds.
using Millis = std::int64_t;
constexpr Millis NEVER = INT64_MAX;

// From the vDSO, without a system call: it is asked at every request. In
// microseconds for the counters' durations, in milliseconds for deadlines.
std::uint64_t nowMicros()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000;
}

Millis now() { return static_cast<Millis>(nowMicros() / 1000); }

volatile std::sig_atomic_t stopping = 0;

void onStop(int) { stopping = 1; }

sigset_t waitingMask; // the responder's mask with SIGTERM and SIGUSR1 let through

// Waits for the descriptors until the deadline, letting SIGTERM and SIGUSR1
// in: how many are ready, 0 when the deadline has passed, -1 on EINTR or
// another failure (errno says which).
long waitFor(pollfd *fds, std::size_t count, Millis deadline)
{
    timespec limit{};
    timespec *timeout = nullptr;
    if (deadline != NEVER) {
        const Millis left = deadline - now();
        if (left <= 0)
            return 0;
        limit = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
        timeout = &limit;
    }
    return kernel(SYS_ppoll, fds, count, timeout, &waitingMask, _NSIG / 8); // the kernel's mask size
}

// The whole of a request, from its first byte (or the accepting of its
// connection) to the last byte of its page and the skipping of what the page
// left of its body: shorter than the units' TimeoutStopSec (20 s), so that
// SIGTERM during a request ends the responder before systemd would kill it.
constexpr Millis REQUEST_MILLIS = 15 * 1000;
// How long a kept connection may wait for its next request.
constexpr Millis IDLE_MILLIS = 10 * 1000;
// After the last request of a connection, the responder's half is closed
// (web servers such as nginx wait for that, not for FCGI_END_REQUEST, to
// end theirs), and what the client still sends is read and dropped, so that
// closing does not reset a connection whose page is still on its way; for a
// second at most, and 1 MiB.
constexpr Millis DRAIN_MILLIS = 1000;
constexpr std::size_t DRAIN_LIMIT = 1024 * 1024;

// ORVO_READ_DEADLINE (seconds), in the responder's own environment (never a
// request's), bounds each single wait within a request besides, for the
// tests; it can only shorten the waits.
Millis stallMillis()
{
    const char *text = std::getenv("ORVO_READ_DEADLINE");
    if (text == nullptr)
        return REQUEST_MILLIS;
    Millis seconds = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return REQUEST_MILLIS;
        seconds = seconds * 10 + (*c - '0');
        if (seconds * 1000 >= REQUEST_MILLIS)
            return REQUEST_MILLIS;
    }
    return seconds == 0 ? REQUEST_MILLIS : seconds * 1000;
}

// A connection as the record layer sees it: a non-blocking socket whose
// every wait ends at the deadline.
struct Socket {
    int fd = -1;
    Millis deadline = NEVER;
    Millis stall = REQUEST_MILLIS;
    bool timedOut = false; // a wait ran out of time: the request ended by its deadline
};

// Waits until fd is ready for events, within the socket's deadline and the
// stall bound. A signal cuts the wait short; it resumes.
bool ready(Socket &socket, short events)
{
    const Millis stallEnd = now() + socket.stall;
    const Millis deadline = socket.deadline < stallEnd ? socket.deadline : stallEnd;
    for (;;) {
        pollfd fd{socket.fd, events, 0};
        const long polled = waitFor(&fd, 1, deadline);
        if (polled > 0)
            return true;
        if (polled == 0)
            socket.timedOut = true;
        if (polled == 0 || errno != EINTR)
            return false;
    }
}

long readSocket(void *self, unsigned char *buffer, std::size_t size)
{
    auto &socket = *static_cast<Socket *>(self);
    for (;;) {
        const long n = kernel(SYS_read, socket.fd, buffer, size);
        if (n >= 0)
            return n;
        if (errno != EINTR && (errno != EAGAIN || !ready(socket, POLLIN)))
            return -1;
    }
}

bool writeSocket(void *self, const unsigned char *data, std::size_t size)
{
    auto &socket = *static_cast<Socket *>(self);
    while (size > 0) {
        const long n = kernel(SYS_write, socket.fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR && (errno != EAGAIN || !ready(socket, POLLOUT))) {
            return false; // the web server has gone or stalled: the request ends with what it has
        }
    }
    return true;
}

// The connection, its buffers and the page's: static storage, set up once.
Connection connection;
PageOutput fastCgiOutput;
Socket current;

// The listening socket, as the loop below serves it.
struct Listener {
    int fd = STDIN_FILENO;
    // An epoll set that holds the listener alone, exclusively: of the
    // responders that wait on one socket, a new connection wakes one, not
    // all (ppoll would wake every one, and all but one would find nothing).
    // -1 where the kernel has no EPOLLEXCLUSIVE (before Linux 4.5): ppoll.
    int waiter = -1;
    bool tcp = false;
    WebServers webServers;
};

// Made non-blocking, so that a connection that another responder took first
// gives EAGAIN rather than a wait in accept. Done before confinement, which
// leaves the responder no fcntl.
bool prepareListener(Listener &listener)
{
    const long flags = kernel(SYS_fcntl, listener.fd, F_GETFL);
    if (flags < 0 || kernel(SYS_fcntl, listener.fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (kernel(SYS_getsockname, listener.fd, &address, &size) != 0)
        return false;
    listener.tcp = address.ss_family == AF_INET || address.ss_family == AF_INET6;
    listener.waiter = static_cast<int>(kernel(SYS_epoll_create1, EPOLL_CLOEXEC));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    if (listener.waiter >= 0 && kernel(SYS_epoll_ctl, listener.waiter, EPOLL_CTL_ADD, listener.fd, &event) != 0) {
        kernel(SYS_close, listener.waiter);
        listener.waiter = -1;
    }
    return true;
}

// At namespace scope: a static in a function would bring the C++ runtime's
// guard calls, and with them its start-up work, into every CGI run.
Listener listener;

constexpr int NO_CONNECTION = -1;
constexpr int CANNOT_ACCEPT = -2;

// The next connection, non-blocking; NO_CONNECTION when there is none to
// take (another responder took it, or its client left) or it is refused;
// CANNOT_ACCEPT (errno says why) when the socket cannot be served.
int acceptConnection(const Listener &served)
{
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const auto fd = static_cast<int>(kernel(SYS_accept4, served.fd, &peer, &size, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd < 0) {
        const bool fatal = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ||
                           errno == EBADF || errno == EINVAL || errno == ENOTSOCK || errno == EOPNOTSUPP;
        return fatal ? CANNOT_ACCEPT : NO_CONNECTION;
    }
    if (served.tcp && !isWebServer(served.webServers, peer)) {
        countIn(monitoring.counters, counter::REFUSED_ADDRESS);
        kernel(SYS_close, fd);
        return NO_CONNECTION;
    }
    // No replies go back to the web server's records, so Nagle would only delay the page.
    const int on = 1;
    if (served.tcp && kernel(SYS_setsockopt, fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        kernel(SYS_close, fd);
        return NO_CONNECTION;
    }
    return fd;
}

// Closes the connection; after a request that ended well, first closes the
// responder's half and reads what the client still sends, within
// DRAIN_MILLIS and DRAIN_LIMIT.
void closeConnection(Socket &socket, bool drain)
{
    if (drain && kernel(SYS_shutdown, socket.fd, SHUT_WR) == 0) {
        socket.deadline = now() + DRAIN_MILLIS;
        std::size_t drained = 0;
        while (drained < DRAIN_LIMIT) {
            const long n = readSocket(&socket, connection.input, sizeof connection.input);
            if (n <= 0)
                break;
            drained += static_cast<std::size_t>(n);
        }
    }
    kernel(SYS_close, socket.fd);
    socket.fd = -1;
}

// When the request in hand began, for its duration.
std::uint64_t requestStarted = 0;

// Counted as soon as its page is complete, before its last record goes:
// a client may have the whole page, and the responder be killed, before
// anything after that.
void countEnded(const Connection &ended) { countRequest(ended, current.timedOut, nowMicros() - requestStarted); }

// Serves the next request on the current connection; false when the
// connection has been closed.
bool serveOne(const RequestServing &serving)
{
    requestStarted = nowMicros();
    current.deadline = now() + REQUEST_MILLIS;
    current.timedOut = false;
    const AfterRequest after = serveNextRequest(connection, serving);
    if (after == AfterRequest::Keep)
        return true;
    // A connection whose last request was read to its end is closed at once;
    // one that may still carry a body is drained first.
    closeConnection(current, !connection.broken && !connection.writeFailed && !readToTheEnd(connection));
    return false;
}

void startSocket(int fd, Millis stall)
{
    current = Socket{fd, NEVER, stall};
    startConnection(connection, {readSocket, writeSocket, &current});
}


// The sealer, when the responder asks one for its hashes.
SealerConnection sealer;

// Says once, for the journal, who makes the hashes: a live shop's orders
// need the provider's library, and the stand-in's hashes are refused there.
void sayWhoSeals(const char *name, const SealingHealth &health, const char *sealerPath, const char *libraryProblem)
{
    if (sealerPath != nullptr && !health.libraryLoaded) {
        sayOnStandardError({name, ": order hashes from the sealer at ", sealerPath, ", which has no library loaded now (",
                            health.secret.problem != nullptr ? health.secret.problem : "no-library", ")"});
        return;
    }
    if (!health.libraryLoaded) {
        sayOnStandardError({name, ": cannot load the order-hash library, so every order gets the no-hash page: ",
                            libraryProblem != nullptr ? libraryProblem : "libOrvoTools.so.1"});
        return;
    }
    sayOnStandardError({name, ": order hashes from ", sealerPath != nullptr ? "the sealer at " : "",
                        sealerPath != nullptr ? sealerPath : "", sealerPath != nullptr ? ", with " : "",
                        health.library.path,
                        health.library.standIn ? " (the kit's stand-in, whose hashes the provider's order interface refuses)"
                                               : " (not the kit's stand-in)"});
}

} // namespace

int runFastCgi(const char *name, PageFunction page, const DatabaseAccess *database, const char *sealerPath)
{
    // Blocked but in the waits.
    sigset_t serving;
    ::sigemptyset(&serving);
    ::sigaddset(&serving, SIGTERM);
    ::sigaddset(&serving, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &serving, &waitingMask);
    ::sigdelset(&waitingMask, SIGTERM);
    ::sigdelset(&waitingMask, SIGUSR1);

    // A client that goes away must end its request, never the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    struct sigaction stop {};
    stop.sa_handler = onStop;
    ::sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGUSR1, &stop, nullptr);

    const char *bad = nullptr;
    std::size_t badLength = 0;
    if (!readWebServers(std::getenv(WEB_SERVERS_SETTING), listener.webServers, bad, badLength)) {
        sayOnStandardError({name, ": ", WEB_SERVERS_SETTING, ": cannot use \"", std::string_view(bad, badLength),
                            "\": the list holds at most 64 IPv4 addresses written a.b.c.d, in decimal without "
                            "leading zeros, separated by commas"});
        return 1;
    }
    if (!prepareListener(listener)) {
        sayOnStandardError({name, ": cannot serve FastCGI on its standard input: ", std::strerror(errno)});
        return 1;
    }
    const Millis stall = stallMillis();

    // Before confinement, which leaves no way to open, map or connect.
    Monitoring &m = monitoring;
    m.counters = localCounters();
    const char *countersPath = std::getenv(COUNTERS_SETTING);
    if (countersPath != nullptr && *countersPath != '\0') {
        const char *instance = std::getenv(INSTANCE_SETTING);
        CountersProblem problem;
        const bool opened = openCounters(countersPath, instance != nullptr ? instance : "", m.counters, problem);
        const bool waiting = waitingForRoom(m.counters);
        if (!opened || problem.what != nullptr) // refused, or made anew
            sayOnStandardError({name, ": ", COUNTERS_SETTING, ": ", opened ? "" : "cannot use ", countersPath,
                                waiting ? " yet: " : ": ", problem.what, problem.error != 0 ? ": " : "",
                                problem.error != 0 ? std::strerror(problem.error) : "",
                                opened || waiting ? "" : "; this responder's counters cover itself alone",
                                problem.advice});
    }
    countIn(m.counters, counter::STARTED);
    const auto pathSetting = [](const char *setting) {
        const char *path = std::getenv(setting);
        return path != nullptr && *path != '\0' ? path : nullptr;
    };
    m.healthPath = pathSetting(HEALTH_PATH_SETTING);
    m.metricsPath = pathSetting(METRICS_PATH_SETTING);
    m.program = std::strcmp(name, "OrvoSandbox") == 0 ? MonitoredProgram::Sandbox : MonitoredProgram::SealForm;
    m.orderPage = page;
    m.notifySocket = openNotifySocket(std::getenv(NOTIFY_SETTING));
    // Who makes the hashes: the sealer that the environment names, or this
    // responder, with the library opened here, before confinement.
    const char *libraryProblem = nullptr;
    if (sealerPath != nullptr) {
        sealer.path = sealerPath;
        m.sealer = &sealer;
    } else if (const HashLibrary *library = processHashLibrary(&libraryProblem); library != nullptr) {
        m.library = identifyLibrary(reinterpret_cast<const void *>(library->generate), library->standIn);
    }
    sayWhoSeals(name, sealingHealth(SECRET_FILE, nullptr, now()), sealerPath, libraryProblem);

#if ORVO_CONFINE_FASTCGI
    if (sealerPath == nullptr)
        warmUpHashLibrary();
    // The socket is ready: from here on the responder needs only its
    // connections, its memory, ss.txt's folder, read-only (none when a
    // sealer holds the secret: then a socket to the sealer), and its
    // database's folder, if it has one.
    bool withoutLandlock = false;
    ConfinementRules rules{ConfinedMode::FastCgi, sealerPath == nullptr ? "." : nullptr, database};
    rules.sealer = sealerPath != nullptr;
    if (confine(rules, &withoutLandlock) ==
        ConfinementResult::Failed) {
        sayOnStandardError({name, ": cannot confine itself, so it serves no request: ", std::strerror(errno)});
        return 1;
    }
    if (withoutLandlock)
        sayOnStandardError({name, database != nullptr ? WITHOUT_LANDLOCK_DATABASE_NOTE : WITHOUT_LANDLOCK_NOTE});
#else
    (void)database;
#endif

    const RequestServing requests{servePage, name, SECRET_FILE, &fastCgiOutput, countEnded, m.sealer};
    updateStatus(true, SECRET_FILE, now());
    bool kept = false;       // whether current is a kept connection, waiting for its next request
    Millis idleUntil = NEVER; // and until when it may
    while (!stopping) {
        if (countersFileLost())
            sayOnStandardError({name, ": ", COUNTERS_SETTING, ": ", countersPath, ": ", COUNTERS_CUT_SHORT});
        if (statusDue() <= now()) {
            if (joinCounters(m.counters))
                sayOnStandardError({name, ": ", COUNTERS_SETTING, ": ", countersPath, ": ", COUNTERS_JOINED});
            updateStatus(false, SECRET_FILE, now());
        }
        if (kept && connection.inputAt != connection.inputEnd) {
            kept = serveOne(requests); // its next request is already in hand
            idleUntil = kept ? now() + IDLE_MILLIS : NEVER;
            continue;
        }
        // The listener is watched while a kept connection waits too: a
        // connection idle there never keeps another client waiting.
        pollfd fds[2] = {{listener.fd, POLLIN, 0}, {current.fd, POLLIN, 0}};
        long polled = 0;
        const Millis status = statusDue();
        if (kept || listener.waiter < 0) {
            const Millis until = kept && idleUntil < status ? idleUntil : status;
            polled = waitFor(fds, kept ? 2 : 1, until);
        } else {
            epoll_event event{};
            const Millis left = status == NEVER ? -1 : status > now() ? status - now() : 0;
            polled = kernel(SYS_epoll_pwait, listener.waiter, &event, 1, left, &waitingMask, _NSIG / 8);
            fds[0].revents = polled > 0 ? POLLIN : 0;
        }
        if (stopping)
            break;
        if (polled < 0)
            continue; // EINTR: a stop and continue, or a signal that is not an end
        if (kept && fds[1].revents != 0) {
            kept = serveOne(requests);
            idleUntil = kept ? now() + IDLE_MILLIS : NEVER;
            continue;
        }
        if (kept && polled == 0) {
            if (now() >= idleUntil) {
                closeConnection(current, false); // idle too long
                kept = false;
            }
            continue;
        }
        if (fds[0].revents == 0)
            continue;
        const int fd = acceptConnection(listener);
        if (fd == CANNOT_ACCEPT) {
            sayOnStandardError({name, ": cannot accept a FastCGI connection: ", std::strerror(errno)});
            return 1;
        }
        if (fd < 0)
            continue;
        // Another connection waits while the kept one is idle: the kept one
        // is closed (the web server opens a new one when it needs one).
        if (kept)
            closeConnection(current, false);
        startSocket(fd, stall);
        kept = serveOne(requests);
        idleUntil = kept ? now() + IDLE_MILLIS : NEVER;
    }
    if (current.fd >= 0)
        kernel(SYS_close, current.fd);
    return 0;
}
