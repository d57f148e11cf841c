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
#include <sys/time.h>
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
    if (text == nullptr)
        return READ_DEADLINE_SECONDS;
    char *end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && seconds >= 1 && seconds < READ_DEADLINE_SECONDS ? seconds
                                                                                         : READ_DEADLINE_SECONDS;
}

bool setDeadlines(int socket, long seconds)
{
    const timeval deadline{seconds, 0};
    return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline) == 0 &&
           ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline) == 0;
}

// The listening socket as the loop below needs it. Non-blocking, so that
// libfcgi's accept, run with SIGTERM blocked, can never wait: when another
// responder took the connection first it fails with EAGAIN instead. A TCP
// socket also gets the deadlines and TCP_NODELAY (libfcgi's own setsockopt
// for it is refused once confined), which Linux hands on to every connection
// accepted from it; a Unix socket's connections inherit neither, so the
// responder accepts those itself and gives each its deadlines. Returns
// whether it accepts itself, or -1 on failure.
int prepareListeningSocket(int listening, long deadline)
{
    const int flags = ::fcntl(listening, F_GETFL);
    if (flags < 0 || ::fcntl(listening, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(listening, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return -1;
    if (address.ss_family == AF_UNIX)
        return 1;
    const int on = 1;
    static_cast<void>(::setsockopt(listening, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
    return setDeadlines(listening, deadline) ? 0 : -1;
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
    const int acceptsItself = prepareListeningSocket(STDIN_FILENO, deadline);
    FCGX_Request request;
    // libfcgi gets no listening socket when the responder accepts for it:
    // after a connection that failed it would otherwise accept the next one
    // itself, without deadlines.
    if (acceptsItself < 0 || fcgi.init() != 0 ||
        fcgi.initRequest(&request, acceptsItself == 1 ? -1 : STDIN_FILENO, 0) != 0) {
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
        const int polled = ::ppoll(&ready, 1, nullptr, &waiting);
        if (stopping)
            break;
        if (polled < 0)
            continue; // EINTR: a signal that is not an end
        if (request.ipcFd < 0 && acceptsItself == 1) {
            const int connection = ::accept(STDIN_FILENO, nullptr, nullptr);
            if (connection < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
                    continue; // another responder took it, or its client left
                sayOnStandardError({name, ": cannot accept a FastCGI connection: ", std::strerror(errno)});
                return 1;
            }
            if (!setDeadlines(connection, deadline)) {
                ::close(connection);
                continue;
            }
            // Handed to libfcgi as a connection it kept open: FCGX_Accept_r
            // then reads the request from it (its first step, finishing the
            // request before, would close a connection it was not told to keep).
            request.ipcFd = connection;
            request.keepConnection = 1;
        }
        // Reads the request's records up to its parameters, within the
        // deadline; on TCP it accepts the connection first.
        const int accepted = fcgi.accept(&request);
        if (accepted < 0) {
            // A connection that broke off, stalled or spoke no FastCGI, which
            // libfcgi has closed (it then fails to accept on the socket it was
            // not given: EBADF), or one that another responder took (EAGAIN).
            if (accepted == -EBADF || accepted == -EAGAIN || accepted == -EWOULDBLOCK)
                continue;
            sayOnStandardError({name, ": cannot accept a FastCGI request: ", std::strerror(-accepted)});
            return 1;
        }

        out.stream = request.out;
        Request current{fcgi.getParam("CONTENT_LENGTH", request.envp), {readStream, request.in}, out, std::nullopt,
                        {findParam, request.envp}};
        const int status = serveRequest(page, current, SECRET_FILE);
        fcgi.setExitStatus(status, request.out);
        fcgi.finish(&request);
    }
    return 0;
}
