// libfcgi is loaded with dlopen only here, in FastCGI mode: linked into the
// program, its imports alone would cost every CGI start more than the rest of
// a request. Its types come from its header; its calls are looked up once.
//
// Signals: SIGTERM (and SIGUSR1, libfcgi's own "end when idle") are blocked
// for the whole life of the responder but one moment: the wait for the next
// connection, a ppoll that lets them through. So no signal ever lands inside
// libfcgi, whose accept loops for ever on a stale descriptor when one comes
// during its wait for a new connection's first bytes, and which drops a
// request whose parameters are still arriving. A signal that comes while a
// request is served waits for the next ppoll; the responder then ends.
#include "FastCgi.h"

#include "Confinement.h"
#include "ServeRequest.h"
#include "StandardError.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcgiapp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <type_traits>
#include <unistd.h>

namespace {

constexpr const char *LIBRARY = "libfcgi.so.0";

struct Library {
    decltype(&FCGX_Init) init;
    decltype(&FCGX_InitRequest) initRequest;
    decltype(&FCGX_Accept_r) accept;
    decltype(&FCGX_Finish_r) finish;
    decltype(&FCGX_GetParam) getParam;
    decltype(&FCGX_GetStr) getStr;
    decltype(&FCGX_PutStr) putStr;
    decltype(&FCGX_SetExitStatus) setExitStatus;
};

Library fcgi;

PageOutput fastCgiOutput; // 64 KiB: static storage rather than the stack

template <class Function> bool lookUp(void *library, const char *symbol, Function &function)
{
    function = reinterpret_cast<Function>(::dlsym(library, symbol));
    return function != nullptr;
}

bool loadLibrary()
{
    void *library = ::dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    return library != nullptr && lookUp(library, "FCGX_Init", fcgi.init) &&
           lookUp(library, "FCGX_InitRequest", fcgi.initRequest) && lookUp(library, "FCGX_Accept_r", fcgi.accept) &&
           lookUp(library, "FCGX_Finish_r", fcgi.finish) && lookUp(library, "FCGX_GetParam", fcgi.getParam) &&
           lookUp(library, "FCGX_GetStr", fcgi.getStr) && lookUp(library, "FCGX_PutStr", fcgi.putStr) &&
           lookUp(library, "FCGX_SetExitStatus", fcgi.setExitStatus);
}

// FastCGI mode's calls to the kernel go through syscall(), and its parsing
// is its own: each libc function more would be one more import that the
// loader binds at every CGI start, for code that a CGI run never reaches.
// Each argument widened to the long that syscall() reads.
template <class Argument> long asArgument(Argument argument)
{
    if constexpr (std::is_integral_v<Argument> || std::is_enum_v<Argument>)
        return static_cast<long>(argument);
    else
        return reinterpret_cast<long>(argument); // a pointer, or nullptr
}

template <class... Arguments> long kernel(long number, Arguments... arguments)
{
    return ::syscall(number, asArgument(arguments)...);
}

// The decimal number that the length bytes at text spell, when it is no
// more than largest.
bool parseNumber(const char *text, std::size_t length, unsigned long largest, unsigned long &number)
{
    number = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9' || number > largest)
            return false;
        number = number * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    return length > 0 && number <= largest;
}

// An IPv4 address written a.b.c.d, in network order.
bool parseAddress(const char *text, std::size_t length, in_addr_t &address)
{
    unsigned char bytes[4];
    std::size_t part = 0;
    for (std::size_t start = 0; part < 4; ++part) {
        const void *dot = std::memchr(text + start, '.', length - start);
        const std::size_t end = dot != nullptr ? static_cast<std::size_t>(static_cast<const char *>(dot) - text) : length;
        unsigned long value = 0;
        if (!parseNumber(text + start, end - start, 255, value) || (part < 3) != (dot != nullptr))
            return false;
        bytes[part] = static_cast<unsigned char>(value);
        start = end + 1;
    }
    std::memcpy(&address, bytes, sizeof address);
    return true;
}

volatile std::sig_atomic_t stopping = 0;

void onStop(int) { stopping = 1; }

// How long a request's connection may stall, reading its records (the
// parameters, the body) or writing its page, before that request is given
// up: a client that stops half-way holds one responder no longer than this.
// A slow client that keeps sending is not cut off.
constexpr long READ_DEADLINE_SECONDS = 30;

// ORVO_READ_DEADLINE in the responder's own environment (never a request's)
// may shorten the deadline, for the tests; it can never lengthen it.
long readDeadlineSeconds()
{
    const char *text = std::getenv("ORVO_READ_DEADLINE");
    unsigned long seconds = 0;
    if (text == nullptr || !parseNumber(text, std::strlen(text), READ_DEADLINE_SECONDS, seconds) || seconds == 0)
        return READ_DEADLINE_SECONDS;
    return static_cast<long>(seconds);
}

// The listening socket, as the loop below serves it.
struct Listener {
    bool tcp = false;
    // FCGI_WEB_SERVER_ADDRS, the IPv4 addresses that may connect over TCP,
    // as libfcgi reads it (a comma-separated list); none: any address. No
    // standard container here: it would bring the C++ runtime into every
    // CGI start.
    in_addr_t webServers[64];
    std::size_t webServerCount = 0;
};

// Made non-blocking, so that a connection that another responder took first
// gives EAGAIN rather than a wait in accept.
bool prepareListener(int listening, Listener &listener)
{
    const long flags = kernel(SYS_fcntl, listening, F_GETFL);
    if (flags < 0 || kernel(SYS_fcntl, listening, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (kernel(SYS_getsockname, listening, &address, &size) != 0)
        return false;
    listener.tcp = address.ss_family == AF_INET || address.ss_family == AF_INET6;
    const char *list = std::getenv("FCGI_WEB_SERVER_ADDRS");
    const std::size_t listLength = list != nullptr ? std::strlen(list) : 0;
    for (std::size_t at = 0; at < listLength;) {
        const void *comma = std::memchr(list + at, ',', listLength - at);
        const std::size_t end = comma != nullptr ? static_cast<std::size_t>(static_cast<const char *>(comma) - list) : listLength;
        // An address this cannot read, or more of them than it keeps: the
        // responder refuses to start rather than admit whom it should not.
        if (listener.webServerCount == sizeof listener.webServers / sizeof listener.webServers[0] ||
            !parseAddress(list + at, end - at, listener.webServers[listener.webServerCount])) {
            errno = EINVAL;
            return false;
        }
        ++listener.webServerCount;
        at = end + 1;
    }
    return true;
}

// Whether a TCP peer is one of the web servers that may connect (libfcgi's
// own check, which it makes only where it accepts itself). libfcgi lets any
// IPv6 peer in unchecked; here, once a list is given, only its addresses
// come in: an IPv4 peer of a socket bound to :: (::ffff:10.0.0.5) is checked
// as the IPv4 address it is, and any other IPv6 peer, which the list cannot
// name, is refused.
bool fromWebServer(const Listener &listener, const sockaddr_storage &peer)
{
    if (listener.webServerCount == 0 || !listener.tcp)
        return true;
    in_addr_t address;
    if (peer.ss_family == AF_INET) {
        address = reinterpret_cast<const sockaddr_in &>(peer).sin_addr.s_addr;
    } else {
        const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
        if (peer.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6))
            return false;
        std::memcpy(&address, &v6.s6_addr[12], sizeof address);
    }
    for (std::size_t i = 0; i < listener.webServerCount; ++i)
        if (listener.webServers[i] == address)
            return true;
    return false;
}

constexpr int NO_CONNECTION = -1;
constexpr int CANNOT_ACCEPT = -2;

// The next connection, with its deadlines; NO_CONNECTION when there is none
// to take (another responder took it, or its client left) or it is refused;
// CANNOT_ACCEPT (errno says why) when the socket cannot be served.
// Accepted here rather than by libfcgi: a connection does not inherit the
// listening socket's options where the socket is a Unix one, nor, on TCP,
// where it came before the responder started.
int acceptConnection(int listening, const Listener &listener, long deadline)
{
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const auto connection = static_cast<int>(kernel(SYS_accept, listening, &peer, &size));
    if (connection < 0) {
        const bool fatal = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ||
                           errno == EBADF || errno == EINVAL || errno == ENOTSOCK || errno == EOPNOTSUPP;
        return fatal ? CANNOT_ACCEPT : NO_CONNECTION;
    }
    const timeval limit{deadline, 0};
    const int on = 1;
    // No replies go back to the web server's records, so Nagle would only delay the page.
    if (!fromWebServer(listener, peer) ||
        kernel(SYS_setsockopt, connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        kernel(SYS_setsockopt, connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        (listener.tcp && kernel(SYS_setsockopt, connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)) {
        ::close(connection);
        return NO_CONNECTION;
    }
    return connection;
}

// The largest piece handed to libfcgi at once: its calls count in int.
constexpr std::size_t PIECE = 1 << 30;

long readStream(void *stream, char *buffer, std::size_t size)
{
    const int n = fcgi.getStr(buffer, static_cast<int>(size < PIECE ? size : PIECE), static_cast<FCGX_Stream *>(stream));
    return n > 0 ? n : (n == 0 ? 0 : -1);
}

bool writeStream(void *stream, const char *data, std::size_t size)
{
    while (size > 0) {
        const int piece = static_cast<int>(size < PIECE ? size : PIECE);
        if (fcgi.putStr(data, piece, static_cast<FCGX_Stream *>(stream)) != piece)
            return false; // the web server or the client has gone or stalled; the request ends with what it has
        data += piece;
        size -= static_cast<std::size_t>(piece);
    }
    return true;
}

const char *findParam(void *envp, const char *name) { return fcgi.getParam(name, static_cast<FCGX_ParamArray>(envp)); }

} // namespace

int runFastCgi(const char *name, PageFunction page, const DatabaseAccess *database)
{
    if (!loadLibrary()) {
        sayOnStandardError({name, ": FastCGI mode needs libfcgi.so.0 (Debian's libfcgi0ldbl): ", ::dlerror()});
        return 1;
    }

    // Blocked before libfcgi starts, whose handlers for them are replaced below.
    sigset_t serving, waiting;
    ::sigemptyset(&serving);
    ::sigaddset(&serving, SIGTERM);
    ::sigaddset(&serving, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &serving, &waiting);
    ::sigdelset(&waiting, SIGTERM);
    ::sigdelset(&waiting, SIGUSR1);

    const long deadline = readDeadlineSeconds();
    Listener listener;
    FCGX_Request request;
    // libfcgi gets no listening socket: the responder accepts for it, and
    // after a connection that failed it would otherwise accept the next one
    // itself, without deadlines.
    if (!prepareListener(STDIN_FILENO, listener) || fcgi.init() != 0 || fcgi.initRequest(&request, -1, 0) != 0) {
        sayOnStandardError({name, ": cannot set up libfcgi on its socket: ", std::strerror(errno)});
        return 1;
    }

    // After FCGX_Init, which puts its own handlers on SIGPIPE, SIGUSR1 and
    // an unhandled SIGTERM. A client that goes away must end its request,
    // never the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    struct sigaction stop {};
    stop.sa_handler = onStop;
    ::sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGUSR1, &stop, nullptr);

#if ORVO_CONFINE_FASTCGI
    // libfcgi is loaded and the socket is ready: from here on the responder
    // needs only its connections, its memory, ss.txt's folder, read-only,
    // and its database's folder, if it has one.
    bool withoutLandlock = false;
    if (confine(ConfinementRules{ConfinedMode::FastCgi, ".", database}, &withoutLandlock) ==
        ConfinementResult::Failed) {
        sayOnStandardError({name, ": cannot confine itself, so it serves no request: ", std::strerror(errno)});
        return 1;
    }
    if (withoutLandlock)
        sayOnStandardError({name, database != nullptr ? WITHOUT_LANDLOCK_DATABASE_NOTE : WITHOUT_LANDLOCK_NOTE});
#else
    (void)database;
#endif

    PageOutput &out = fastCgiOutput;
    out.writeStream = writeStream;
    for (;;) {
        // Between requests, the one place where SIGTERM lands; one that came
        // while the last request was served lands at once. The wait is on the
        // connection that libfcgi keeps open, where the web server asked for
        // that (FCGI_KEEP_CONN), else on the listening socket.
        pollfd ready{request.ipcFd >= 0 ? request.ipcFd : STDIN_FILENO, POLLIN, 0};
        const long polled = kernel(SYS_ppoll, &ready, 1, nullptr, &waiting, _NSIG / 8); // the kernel's mask size
        if (stopping)
            break;
        if (polled < 0)
            continue; // EINTR: a signal that is not an end
        if (request.ipcFd < 0) {
            const int connection = acceptConnection(STDIN_FILENO, listener, deadline);
            if (connection == CANNOT_ACCEPT) {
                sayOnStandardError({name, ": cannot accept a FastCGI connection: ", std::strerror(errno)});
                return 1;
            }
            if (connection < 0)
                continue;
            // Handed to libfcgi as a connection it kept open: FCGX_Accept_r
            // then reads the request from it (its first step, finishing the
            // request before, would close a connection it was not told to keep).
            request.ipcFd = connection;
            request.keepConnection = 1;
        }
        // Reads the request's records up to its parameters, within the
        // deadline. It fails on a connection that broke off, stalled or
        // spoke no FastCGI, which libfcgi has then closed (and on the
        // listening socket it was not given, where it would accept the next).
        if (fcgi.accept(&request) < 0)
            continue;

        out.stream = request.out;
        Request current{fcgi.getParam("CONTENT_LENGTH", request.envp), {readStream, request.in}, out, std::nullopt,
                        {findParam, request.envp}};
        current.log = errorLogFor(fcgi.getParam(LOG_ERRORS_SETTING, request.envp), name, writeStream, request.err);
        const int status = serveRequest(page, current, SECRET_FILE);
        fcgi.setExitStatus(status, request.out);
        fcgi.finish(&request);
    }
    return 0;
}
