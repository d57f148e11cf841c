// One run of SealForm: the post in, the sealed order form (or an error page) out.
#ifndef SEALFORM_ORDER_PAGE_H
#define SEALFORM_ORDER_PAGE_H

#include "PageOutput.h"
#include "SharedSecret.h"

#include <optional>

// contentLength is the CONTENT_LENGTH text (null when unset), inputFd carries
// the post, secret is the shared secret as read before the request (none when
// ss.txt is missing or unusable; the page says so only after the post and its
// URL pass). Returns the exit status: 0 after the order form, 1 after an error page.
int runOrderPage(const char *contentLength, int inputFd, const std::optional<SharedSecret> &secret, PageOutput &out);

#endif
