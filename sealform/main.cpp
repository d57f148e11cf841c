// SealForm: a CGI program that seals a merchant's order. The web server starts
// it once per request with the post on standard input; it answers with the
// order form, sealed with an OrderHash, that the user submits to the ORVO.
// The shared secret is read from ss.txt in the working directory.
#include "CgiConfinement.h"
#include "OrderPage.h"

#include <cstdlib>
#include <unistd.h>

namespace {
PageOutput out; // 64 KiB: static storage rather than the stack
}

int main()
{
    // The secret is read before the program confines itself, which leaves it
    // no way to open a file; the page reports a missing one in its turn.
    const std::optional<SharedSecret> secret = getSharedSecret("ss.txt");
    if (!confineCgiRun("SealForm"))
        return UNCONFINED_STATUS;
    out.fd = STDOUT_FILENO;
    return runOrderPage(std::getenv("CONTENT_LENGTH"), STDIN_FILENO, secret, out);
}
