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

// A page that cannot be written (a full disk, a closed output) ends the run
// with status 1. A web server that has closed its end of the pipe may instead
// end the run by SIGPIPE: that is as good for a CGI run, one process per
// request, whose server sees a failed run either way and has nobody to answer.
// A FastCGI responder serves request after request, so it ignores SIGPIPE.
int main()
{
    out.fd = STDOUT_FILENO;
    return runOrderPage(std::getenv("CONTENT_LENGTH"), STDIN_FILENO, "ss.txt", out);
}
