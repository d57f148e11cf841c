#include "WebProgram.h"

#include "CgiConfinement.h"
#include "FastCgi.h"
#include "PostBody.h"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Web servers, spawn-fcgi and systemd hand a FastCGI responder its listening
// socket as standard input; a CGI program gets a pipe, a file or a connected
// socket there. getpeername tells them apart in one system call, and only a
// socket without a peer is asked whether it listens.
bool inputIsListeningSocket()
{
    sockaddr_storage peer;
    socklen_t size = sizeof peer;
    if (::getpeername(STDIN_FILENO, reinterpret_cast<sockaddr *>(&peer), &size) == 0 || errno != ENOTCONN)
        return false;
    int listening = 0;
    socklen_t optionSize = sizeof listening;
    return ::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionSize) == 0 && listening != 0;
}

const char *findInEnvironment(void *, const char *name) { return std::getenv(name); }

// 64 KiB: static storage rather than the stack. At namespace scope, since a
// static in a function would bring the C++ runtime's guard calls.
PageOutput cgiOutput;

int runCgi(const char *name, PageFunction page)
{
    // The secret is read before the program confines itself, which leaves it
    // no way to open a file; the page reports a missing one in its turn.
    std::optional<SharedSecret> secret = getSharedSecret(SECRET_FILE);
    if (!confineCgiRun(name))
        return UNCONFINED_STATUS;
    PageOutput &out = cgiOutput;
    out.fd = STDOUT_FILENO;
    Request request{std::getenv("CONTENT_LENGTH"), fdBodyReader(STDIN_FILENO), out, secret,
                    {findInEnvironment, nullptr}};
    return page(request);
}

} // namespace

int serveRequest(PageFunction page, Request &request, const char *secretPath)
{
    request.out.used = 0;
    request.secret = getSharedSecret(secretPath);
    return page(request);
}

int runWebProgram(const char *name, PageFunction page)
{
    if (inputIsListeningSocket())
        return runFastCgi(name, page);
    return runCgi(name, page);
}
