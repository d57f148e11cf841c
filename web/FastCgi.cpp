// libfcgi is loaded with dlopen only here, in FastCGI mode: linked into the
// program, its imports alone would cost every CGI start more than the rest of
// a request. Its types come from its header; its calls are looked up once.
#include "FastCgi.h"

#include "Confinement.h"
#include "WebProgram.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcgiapp.h>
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
    decltype(&FCGX_ShutdownPending) shutdownPending;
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
           lookUp(library, "FCGX_SetExitStatus", fcgi.setExitStatus) &&
           lookUp(library, "FCGX_ShutdownPending", fcgi.shutdownPending);
}

void say(const char *name, const char *message, const char *detail)
{
    const char *const parts[] = {name, ": ", message, detail != nullptr ? ": " : "", detail != nullptr ? detail : "",
                                 "\n"};
    for (const char *part : parts)
        static_cast<void>(::write(STDERR_FILENO, part, std::strlen(part)));
}

volatile std::sig_atomic_t stopping = 0;

// SIGTERM is let through only while the responder waits for a request (see
// runFastCgi), so it never cuts one short. Telling libfcgi too makes it give
// up the wait at once even where the signal came just before accept.
void onTerminate(int)
{
    stopping = 1;
    fcgi.shutdownPending();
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
            return false; // the web server or the client has gone; the request ends with what it has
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
        say(name, "FastCGI mode needs libfcgi.so.0 (Debian's libfcgi0ldbl)", ::dlerror());
        return 1;
    }

    // A client that goes away must end its request, never the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);

    // No SA_RESTART: the wait for a connection must end when SIGTERM comes.
    struct sigaction terminate {};
    terminate.sa_handler = onTerminate;
    ::sigemptyset(&terminate.sa_mask);
    ::sigaction(SIGTERM, &terminate, nullptr);
    sigset_t serving, waiting;
    ::sigemptyset(&serving);
    ::sigaddset(&serving, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &serving, &waiting);
    ::sigdelset(&waiting, SIGTERM);

    FCGX_Request request;
    if (fcgi.init() != 0 || fcgi.initRequest(&request, STDIN_FILENO, FCGI_FAIL_ACCEPT_ON_INTR) != 0) {
        say(name, "cannot set up libfcgi", nullptr);
        return 1;
    }

#if ORVO_CONFINE_FASTCGI
    // libfcgi is loaded and the socket is ready: from here on the responder
    // needs only its connections, its memory, ss.txt's folder, read-only,
    // and its database's folder, if it has one.
    if (confine(ConfinementRules{ConfinedMode::FastCgi, ".", database}) == ConfinementResult::Failed) {
        say(name, "cannot confine itself, so it serves no request", std::strerror(errno));
        return 1;
    }
#else
    (void)database;
#endif

    PageOutput &out = fastCgiOutput;
    out.writeStream = writeStream;
    for (;;) {
        // A SIGTERM that came while the last request was served lands here.
        ::sigprocmask(SIG_SETMASK, &waiting, nullptr);
        const int accepted = stopping ? -1 : fcgi.accept(&request);
        ::sigprocmask(SIG_SETMASK, &serving, nullptr);
        if (stopping)
            break;
        if (accepted < 0) {
            if (accepted == -EINTR)
                continue;
            say(name, "cannot accept a FastCGI request", std::strerror(-accepted));
            return 1;
        }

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
