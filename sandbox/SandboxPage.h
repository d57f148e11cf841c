// One run of OrvoSandbox: a sealed post in, the ORVO's answer out.
#ifndef SANDBOX_SANDBOX_PAGE_H
#define SANDBOX_SANDBOX_PAGE_H

#include "Request.h"

// Reads the post of CONTENT_LENGTH bytes from the request's body and writes a
// CGI answer with its status to the request's output: 200 when the OrderHash
// is valid, 422 when the order fails the check, 500 when the post or the
// secret cannot be had. Returns the exit status: 0 after a 200, 1 otherwise.
int runSandbox(Request &request);

#endif
