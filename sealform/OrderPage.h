// One run of SealForm: the post in, the sealed order form (or an error page) out.
#ifndef SEALFORM_ORDER_PAGE_H
#define SEALFORM_ORDER_PAGE_H

#include "PageOutput.h"

// contentLength is the CONTENT_LENGTH text (null when unset), inputFd carries
// the post, secretPath names the shared secret file. Returns the exit status:
// 0 after the order form, 1 after an error page or when the page could not
// be written whole.
int runOrderPage(const char *contentLength, int inputFd, const char *secretPath, PageOutput &out);

#endif
