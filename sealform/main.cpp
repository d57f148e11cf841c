// SealForm: seals a merchant's order. A web server starts it once per request
// with the post on standard input (CGI), or once for many requests with a
// listening socket there (FastCGI); either way each request is answered with
// the order form, sealed with an OrderHash, that the user submits to the ORVO.
// The shared secret is read from ss.txt in the working directory, unless
// ORVO_SEALER names the socket of a sealer, which holds it (and the
// order-hash library) and makes the hash.
#include "OrderPage.h"
#include "WebProgram.h"

// A page that cannot be written (a full disk, a closed output) ends the run
// with status 1. A web server that has closed its end of the pipe may instead
// end a CGI run by SIGPIPE: that is as good for one process per request, whose
// server sees a failed run either way and has nobody to answer. A FastCGI
// responder serves request after request, so it ignores SIGPIPE.
int main() { return runWebProgram("SealForm", runOrderPage, nullptr, SealerUse::WhenNamed); }
