// SealForm: a CGI program that seals a merchant's order. The web server starts
// it once per request with the post on standard input; it answers with the
// order form, sealed with an OrderHash, that the user submits to the ORVO.
// The shared secret is read from ss.txt in the working directory.
#include "OrderPage.h"

#include <cstdlib>
#include <unistd.h>

namespace {
PageOutput out; // 64 KiB: static storage rather than the stack
}

int main()
{
    out.fd = STDOUT_FILENO;
    return runOrderPage(std::getenv("CONTENT_LENGTH"), STDIN_FILENO, "ss.txt", out);
}
