// What a responder tells of itself while it serves: its own answers in place
// of the order page at the paths that its environment names, each request
// counted, and the STATUS= line that systemctl status shows kept current.
// The answers' bytes are fastcgi/MonitorAnswers.h's; this is the glue
// between them and the loop (fastcgi/Responder.cpp), which owns time: every
// time here is given, in milliseconds on the monotonic clock.
#ifndef FASTCGI_MONITORING_H
#define FASTCGI_MONITORING_H

#include "Connection.h"
#include "Counters.h"
#include "MonitorAnswers.h"
#include "Request.h"
#include "SealerClient.h"

#include <cstddef>
#include <cstdint>

// The longest STATUS= line, cut to fit.
inline constexpr std::size_t STATUS_SIZE = 256;

// The responder's counters, the paths of its own answers (null: none), the
// order page, who makes its hashes (its sealer, or the library it loaded),
// and systemd's socket with what was last said on it.
struct Monitoring {
    Counters counters;
    MonitoredProgram program = MonitoredProgram::SealForm;
    const char *healthPath = nullptr;
    const char *metricsPath = nullptr;
    PageFunction orderPage = nullptr;
    // The sealer, asked for its health at each look; null: the responder
    // makes its hashes itself, with the library it loaded at start.
    SealerConnection *sealer = nullptr;
    LibraryIdentity library; // the responder's own, found before confinement
    int notifySocket = -1;
    std::int64_t statusCheckedAt = 0;
    char status[STATUS_SIZE] = {}; // the STATUS= text last sent
    std::size_t statusLength = 0;
};
// At namespace scope and constant-initialized: a static in a function, or a
// constructor, would bring the C++ runtime's start-up work into every CGI run.
extern Monitoring monitoring;

// The order page, or the responder's own answer when the request's
// SCRIPT_NAME is the health or the counters path.
int servePage(Request &request);

// Whether a seal can be made now, and with which library: asked of the
// sealer, or, without one, the secret read afresh from secretPath (or as
// read for the request in hand, when given).
SealingHealth sealingHealth(const char *secretPath, const Request *request, std::int64_t now);

// Looks at the health again and tells systemd the STATUS= line when it is
// not what was last told (with READY=1 first when ready, and then always).
void updateStatus(bool ready, const char *secretPath, std::int64_t now);

// When the STATUS= line is next to be looked at: a second after the last
// look, so that a change of the secret (unreadable, rotated) shows within
// about a second, idle or busy, and systemd gets at most a message a second.
// INT64_MAX without systemd, unless the responder waits for room for its
// counters file, which it looks for then too.
std::int64_t statusDue();

// Counts what the request on connection ended in: its page's outcome, or,
// when no page ran, why it was refused (timedOut: its deadline passed).
// Each request once, in the counter whose help text names it.
void countRequest(const Connection &connection, bool timedOut, std::uint64_t micros);

#endif
