// One run of SealForm: the post in, the sealed order form (or an error page) out.
#ifndef SEALFORM_ORDER_PAGE_H
#define SEALFORM_ORDER_PAGE_H

#include "Request.h"

// Reads the post of CONTENT_LENGTH bytes from the request's body and writes
// the page to its output. Returns the exit status: 0 after the order form, 1
// after an error page.
int runOrderPage(Request &request);

#endif
