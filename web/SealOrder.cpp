/*
 * Leaves an order's hash, or the verdict that says why there is none, in the caller's answer. A
 * request with a sealer sends it the elements under a deadline; otherwise the hash is made here
 * from request.secret, which must be read beforehand and is gone afterwards. The error log's words
 * then follow from the verdict and, for some verdicts, the route taken.
 */
#include "SealOrder.h"

#include "Hash.h"

#include <cstring>

namespace {

// In this process: the secret as read for the request, this process's library.
void sealHere(Request &request, const char *const *elements, SealerAnswer &answer)
{
    std::optional<SharedSecret> &secret = request.secret;
    if (!secret) {
        answer.verdict = SealerVerdict::NoSecret;
        answer.secretError = request.secretReading.error;
        answer.secretLength = request.secretReading.length;
        return;
    }
    // The secret is wiped on this path too, so it does not outlast the call.
    if (processHashLibrary() == nullptr) {
        secret.reset();
        answer.verdict = SealerVerdict::NoLibrary;
        return;
    }
    const Hash hash(generateHash(elements, secret->text));
    secret.reset(); // wiped: the page needs it no longer
    // A null hash skips strlen; a text of exactly HASH_TEXT_LIMIT characters passes, and its copy
    // takes one byte more for the zero.
    const std::size_t length = hash ? std::strlen(hash.get()) : 0;
    if (!hash || length > HASH_TEXT_LIMIT) {
        answer.verdict = SealerVerdict::NoHash;
        return;
    }
    std::memcpy(answer.hash, hash.get(), length + 1);
    answer.verdict = SealerVerdict::Sealed;
}

} // namespace

void sealOrder(Request &request, const char *const *elements, SealerAnswer &answer)
{
    if (request.sealer == nullptr)
        return sealHere(request, elements, answer);
    // The deadline is a moment on the clock, not a duration: asked at 5000, it is 7000.
    askToSeal(*request.sealer, elements, sealerClockMillis() + SEALING_MILLIS, answer);
}

const char *sealingFailure(const Request &request, const SealerAnswer &answer)
{
    switch (answer.verdict) {
    case SealerVerdict::NoHash:
        return request.sealer != nullptr
                   ? "the sealer's order-hash library gave no hash (an empty key, no memory, or a refusal of its own)"
                   : "out of memory";
    case SealerVerdict::NoLibrary:
        return request.sealer != nullptr ? "the sealer cannot load the order-hash library (libOrvoTools.so.1)"
                                         : "the order-hash library (libOrvoTools.so.1) cannot be loaded";
    case SealerVerdict::TooLarge:
        return "the order is larger than the sealer takes (16 MiB)";
    case SealerVerdict::Unreachable:
        return "no sealer answers at ORVO_SEALER's socket";
    case SealerVerdict::TimedOut:
        return "the sealer did not answer within 2 seconds";
    case SealerVerdict::Failed:
        return "the sealer's connection broke before its answer";
    case SealerVerdict::Sealed:
    case SealerVerdict::NoSecret:
        break;
    }
    return "out of memory";
}
