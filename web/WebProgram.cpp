#include "WebProgram.h"

#include "CgiConfinement.h"
#include "OrderHash.h"
#include "Kernel.h"
#include "PostBody.h"
#include "RefusedCall.h"
#include "Responder.h"
#include "SealOrder.h"
#include "SealerClient.h"
#include "ServeRequest.h"

#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Web servers, spawn-fcgi and systemd hand a FastCGI responder its listening
// socket as standard input; a CGI program gets a pipe, a file or a connected
// socket there. One question tells them apart, and a CGI start pays for just
// that call: no errno to read, no other call to bind.
bool inputIsListeningSocket()
{
    int listening = 0;
    socklen_t size = sizeof listening;
#if BASE_HAS_DIRECT_SYSCALL
    const long result = directSyscall(SYS_getsockopt, STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN,
                                      reinterpret_cast<long>(&listening), reinterpret_cast<long>(&size));
#else
    const int result = ::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
#endif
    return result == 0 && listening != 0;
}

const char *findInEnvironment(void *, const char *name) { return std::getenv(name); }

// 64 KiB: static storage rather than the stack. At namespace scope, since a
// static in a function would bring the C++ runtime's guard calls.
PageOutput cgiOutput;

// The sealer of a CGI run, when the web server names one.
SealerConnection cgiSealer;

int runCgi(const char *name, PageFunction page, const DatabaseAccess *database, const char *sealerPath)
{
    PageOutput &out = cgiOutput;
    out.fd = STDOUT_FILENO;
    Request request{std::getenv("CONTENT_LENGTH"), fdBodyReader(STDIN_FILENO), out, std::nullopt,
                    {findInEnvironment, nullptr}};
    request.log = errorLogFor(std::getenv(LOG_ERRORS_SETTING), name, writeStandardError, nullptr);
    if (sealerPath != nullptr) {
        // The sealer holds the secret and the library: this run reads
        // neither, and connects before it confines itself, which leaves it
        // no socket to make. A sealer that goes away mid-request must cost
        // the order its page, not end the run by SIGPIPE.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, nullptr);
        cgiSealer.path = sealerPath;
        connectToSealer(cgiSealer, sealerClockMillis() + SEALING_MILLIS);
        request.sealer = &cgiSealer;
    } else {
        // The secret is read before the program confines itself, which
        // leaves it no way to open a file but its database's; the page
        // reports a missing one in its turn. It is read into the request's
        // own place: a copy kept here would outlive the page's wiping of it.
        request.secretReading = readSharedSecret(SECRET_FILE, request.secret);
        // So is the library opened, and set up.
        processHashLibrary();
#if ORVO_CONFINE_CGI
        warmUpHashLibrary();
#endif
    }
#if ORVO_CONFINE_CGI
    endRunOnRefusedCall(name, out);
#endif
    if (!confineCgiRun(name, database))
        return UNCONFINED_STATUS;
    const int status = page(request);
#if ORVO_CONFINE_CGI
    // The page is out: every page sends its own. The run ends here, without
    // the clean-up at exit that the loaded libraries registered (libcrypto's,
    // a join of a library's thread), whose calls the filter would refuse
    // after the page had gone out.
    pageReturned(status);
    request.secret.reset(); // wiped, as its destructor would
    _exit(status);
#endif
    return status;
}

} // namespace

int runWebProgram(const char *name, PageFunction page, const DatabaseAccess *database, SealerUse sealerUse)
{
    const char *sealerPath = sealerUse == SealerUse::WhenNamed ? std::getenv(SEALER_SETTING) : nullptr;
    if (sealerPath != nullptr && *sealerPath == '\0')
        sealerPath = nullptr;
    if (inputIsListeningSocket())
        return runFastCgi(name, page, database, sealerPath);
    return runCgi(name, page, database, sealerPath);
}
