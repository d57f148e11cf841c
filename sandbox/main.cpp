// OrvoSandbox: a CGI program that plays the ORVO for local trials. It checks
// the post that the browser sends from SealForm's sealed form: the OrderHash
// must be the hash of the posted values, made with the shared secret in
// ss.txt in the working directory, which web servers set to the program's own
// folder.
#include "SandboxPage.h"

#include <cstdlib>
#include <new>
#include <unistd.h>

// As SealForm: status 1 when the page cannot be written, and a closed pipe
// may end the run by SIGPIPE, which for one CGI run is as good.
int main()
{
    static PageOutput out; // 64 KiB: static rather than on the stack
    out.fd = STDOUT_FILENO;
    try {
        return runSandbox(std::getenv("CONTENT_LENGTH"), STDIN_FILENO, "ss.txt", out);
    } catch (const std::bad_alloc &) {
        // Out of memory mid-page: end without sending more of it.
        return 1;
    }
}
