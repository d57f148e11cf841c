// OrvoSandbox: a CGI program that plays the ORVO for local trials. It checks
// the post that the browser sends from SealForm's sealed form: the OrderHash
// must be the hash of the posted values, made with the shared secret in
// ss.txt in the working directory, which web servers set to the program's own
// folder.
#include "CgiConfinement.h"
#include "SandboxPage.h"

#include <cstdlib>
#include <new>
#include <unistd.h>

int main()
{
    static PageOutput out; // 64 KiB: static rather than on the stack
    out.fd = STDOUT_FILENO;
    // Read before the program confines itself, which leaves it no way to open a file.
    const std::optional<SharedSecret> secret = getSharedSecret("ss.txt");
    if (!confineCgiRun("OrvoSandbox"))
        return UNCONFINED_STATUS;
    try {
        return runSandbox(std::getenv("CONTENT_LENGTH"), STDIN_FILENO, secret, out);
    } catch (const std::bad_alloc &) {
        // Out of memory mid-page: end without sending more of it.
        return 1;
    }
}
