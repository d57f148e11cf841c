// How the order page gets its hash: from the sealer, when the program was
// told of one (ORVO_SEALER), or in this process, with the secret read for
// the request and the library that this process opened.
#ifndef WEB_SEAL_ORDER_H
#define WEB_SEAL_ORDER_H

#include "Request.h"
#include "SealerClient.h"

// How long an order may wait for its hash: a sealer that takes longer
// (its library hangs, it is restarting) gives the order the no-hash page.
inline constexpr std::int64_t SEALING_MILLIS = 2000;

// The hash of elements (a null-terminated list) for the request, in
// answer: from request.sealer when it has one, otherwise from this
// process's library with request.secret. NoSecret carries how reading
// ss.txt went; every other failure means the no-hash page.
void sealOrder(Request &request, const char *const *elements, SealerAnswer &answer);

// The error log's words for why no hash came, after "unable to generate an
// OrderHash: " (an empty key is the page's to tell: it knows the secret).
const char *sealingFailure(const Request &request, const SealerAnswer &answer);

#endif
