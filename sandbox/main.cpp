// OrvoSandbox: plays the ORVO for local trials, as a CGI program or, when
// standard input is a listening socket, as a FastCGI responder. It checks the
// post that the browser sends from SealForm's sealed form: the OrderHash must
// be the hash of the posted values, made with the shared secret in ss.txt in
// the working directory, which web servers set to the program's own folder.
#include "SandboxPage.h"
#include "WebProgram.h"

#include <new>

namespace {

int sandboxPage(Request &request)
{
    try {
        return runSandbox(request);
    } catch (const std::bad_alloc &) {
        // Out of memory mid-page: end without sending more of it.
        return 1;
    }
}

} // namespace

int main() { return runWebProgram("OrvoSandbox", sandboxPage); }
