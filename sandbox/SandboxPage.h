// One run of OrvoSandbox: a sealed post in, the ORVO's answer out.
#ifndef SANDBOX_SANDBOX_PAGE_H
#define SANDBOX_SANDBOX_PAGE_H

#include "PageOutput.h"

// method is the REQUEST_METHOD (null when unset): GET and HEAD ask for the
// listing of the orders received, anything else is a post to check.
// contentLength is the CONTENT_LENGTH text (null when unset), inputFd carries
// the post, secretPath names the shared secret file, ledgerPath the ledger.
// Writes a CGI answer with its status: 200 when the OrderHash is valid and
// new (or for the listing), 409 when it was received before, 422 when the
// order fails the check, 500 when the post, the secret or the ledger cannot
// be had. Returns the exit status: 0 after a 200, 1 otherwise.
int runSandbox(const char *method, const char *contentLength, int inputFd, const char *secretPath,
               const char *ledgerPath, PageOutput &out);

#endif
