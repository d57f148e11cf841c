// One run of OrvoSandbox: a sealed post in, the ORVO's answer out.
#ifndef SANDBOX_SANDBOX_PAGE_H
#define SANDBOX_SANDBOX_PAGE_H

#include "PageOutput.h"
#include "SharedSecret.h"

#include <optional>

// contentLength is the CONTENT_LENGTH text (null when unset), inputFd carries
// the post, secret is the shared secret as read before the request (none when
// ss.txt is missing or unusable). Writes a CGI answer with
// its status: 200 when the OrderHash is valid, 422 when the order fails the
// check, 500 when the post or the secret cannot be had. Returns the exit
// status: 0 after a 200, 1 otherwise.
int runSandbox(const char *contentLength, int inputFd, const std::optional<SharedSecret> &secret, PageOutput &out);

#endif
