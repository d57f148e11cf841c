// SealForm: a CGI program that seals a merchant's order. The web server starts
// it once per request with the post on standard input; it answers with the
// order form, sealed with an OrderHash, that the user submits to the ORVO.
// The shared secret is read from ss.txt in the working directory.
#include "OrderPage.h"

#include <cstdlib>
#include <new>
#include <unistd.h>

int main()
{
    static PageOutput out; // 64 KiB: static rather than on the stack
    out.fd = STDOUT_FILENO;
    try {
        return runOrderPage(std::getenv("CONTENT_LENGTH"), STDIN_FILENO, "ss.txt", out);
    } catch (const std::bad_alloc &) {
        // No page is defined for running out of memory; end without one
        // rather than send a page cut short.
        return 1;
    }
}
