// What a request ended in, as the counters see it: set by the page (or by
// the FastCGI responder for what it answered itself), read only in FastCGI
// mode, where the counters are. A CGI run sets it and nobody looks.
#ifndef WEB_OUTCOME_H
#define WEB_OUTCOME_H

#include <cstddef>
#include <cstdint>

enum class Outcome : std::uint8_t {
    None, // no page ran to a known end
    // SealForm
    Sealed,
    NoLength,
    ReadFailed,
    NoUrl,
    NoSecret,
    NoHash,
    // OrvoSandbox's verdicts, and its own failures
    Accepted,
    RefusedInvalid,
    RefusedRepeat,
    Listing,
    LedgerFailed,
    // The responder's own answers (health, counters): not an order
    Monitoring,
};

inline constexpr std::size_t OUTCOME_COUNT = static_cast<std::size_t>(Outcome::Monitoring) + 1;

#endif
