// SealForm: seals a merchant's order. A web server starts it once per request
// with the post on standard input (CGI), or once for many requests with a
// listening socket there (FastCGI); either way each request is answered with
// the order form, sealed with an OrderHash, that the user submits to the ORVO.
// The shared secret is read from ss.txt in the working directory.
#include "OrderPage.h"
#include "WebProgram.h"

int main() { return runWebProgram("SealForm", runOrderPage); }
