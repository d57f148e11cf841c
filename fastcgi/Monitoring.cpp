#include "Monitoring.h"

#include "CounterFile.h"
#include "Notify.h"
#include "OrderHash.h"
#include "SealOrder.h"
#include "SharedSecret.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

Monitoring monitoring;

namespace {

constexpr std::int64_t STATUS_MILLIS = 1000;
// The status line's look waits no longer for the sealer: the responder
// serves no order meanwhile, and a sealer that hangs would otherwise hold
// every order up by as long again as its own wait, each second. A sealer
// that serves answers within milliseconds.
constexpr std::int64_t STATUS_ASK_MILLIS = 250;

// The sealer's own words on its health. A sealer that cannot be asked is
// a problem of its own, and its library is then unknown.
SealingHealth askedHealth(SealerConnection &sealer, std::int64_t deadline)
{
    SealerStatus status;
    askSealerStatus(sealer, deadline, status);
    SealingHealth health;
    if (status.reached != SealerVerdict::Sealed) {
        health.secret.problem = status.reached == SealerVerdict::Unreachable ? "no-sealer"
                                : status.reached == SealerVerdict::TimedOut  ? "sealer-timeout"
                                                                             : "sealer-failed";
        return health;
    }
    health.secret.problem = status.problem;
    health.secret.error = status.secretError;
    health.secret.length = status.secretLength;
    std::memcpy(health.secret.fingerprint, status.fingerprint, sizeof health.secret.fingerprint);
    health.libraryLoaded = status.libraryLoaded;
    health.library = status.library;
    return health;
}

} // namespace

SealingHealth sealingHealth(const char *secretPath, const Request *request, std::int64_t now)
{
    Monitoring &m = monitoring;
    if (m.sealer != nullptr)
        return askedHealth(*m.sealer, now + SEALING_MILLIS);
    SealingHealth health;
    health.libraryLoaded = processHashLibrary() != nullptr;
    health.library = m.library;
    if (request != nullptr) {
        health.secret = secretHealth(request->secret, request->secretReading);
        return health;
    }
    std::optional<SharedSecret> secret;
    const SecretReading reading = readSharedSecret(secretPath, secret);
    health.secret = secretHealth(secret, reading);
    return health;
}

int servePage(Request &request)
{
    const Monitoring &m = monitoring;
    const char *path = m.healthPath != nullptr || m.metricsPath != nullptr ? requestParam(request, "SCRIPT_NAME") : nullptr;
    if (path != nullptr && m.healthPath != nullptr && std::strcmp(path, m.healthPath) == 0) {
        request.outcome = Outcome::Monitoring;
        return answerHealth(request.out, sealingHealth(nullptr, &request, sealerClockMillis()));
    }
    if (path != nullptr && m.metricsPath != nullptr && std::strcmp(path, m.metricsPath) == 0) {
        request.outcome = Outcome::Monitoring;
        return answerCounters(request.out, m.program, m.counters, sealingHealth(nullptr, &request, sealerClockMillis()),
                              wantsOpenMetrics(requestParam(request, "HTTP_ACCEPT")));
    }
    return m.orderPage(request);
}

void updateStatus(bool ready, const char *secretPath, std::int64_t now)
{
    Monitoring &m = monitoring;
    m.statusCheckedAt = now;
    if (m.notifySocket < 0)
        return;
    const SealingHealth health =
        m.sealer != nullptr ? askedHealth(*m.sealer, now + STATUS_ASK_MILLIS) : sealingHealth(secretPath, nullptr, now);
    constexpr std::string_view READY = "READY=1\n";
    constexpr std::string_view STATUS = "STATUS=";
    char message[READY.size() + STATUS.size() + STATUS_SIZE];
    std::size_t used = 0;
    if (ready) {
        std::memcpy(message, READY.data(), READY.size());
        used = READY.size();
    }
    std::memcpy(message + used, STATUS.data(), STATUS.size());
    used += STATUS.size();
    char *const text = message + used;
    const std::size_t length = statusText(text, STATUS_SIZE, m.program, m.counters, health);
    if (!ready && length == m.statusLength && std::memcmp(text, m.status, length) == 0)
        return; // nothing new to say
    // Kept as said only once it went: a message that systemd did not take
    // is tried again at the next look.
    if (notifySystemd(m.notifySocket, message, used + length)) {
        std::memcpy(m.status, text, length);
        m.statusLength = length;
    }
}

std::int64_t statusDue()
{
    const Monitoring &m = monitoring;
    return m.notifySocket >= 0 || waitingForRoom(m.counters) ? m.statusCheckedAt + STATUS_MILLIS : INT64_MAX;
}

void countRequest(const Connection &connection, bool timedOut, std::uint64_t micros)
{
    Monitoring &m = monitoring;
    const Outcome outcome = connection.outcome;
    if (outcome == Outcome::None) {
        // No page: a refusal, counted under one reason. A request that got a
        // page (an error page after a stalled or broken body, say) is
        // counted under that page alone.
        if (timedOut)
            countIn(m.counters, counter::REFUSED_DEADLINE);
        else if (connection.refusal == Refusal::Protocol)
            countIn(m.counters, counter::REFUSED_PROTOCOL);
        else if (connection.refusal == Refusal::OverBound)
            countIn(m.counters, counter::REFUSED_BOUND);
        return;
    }
    if (outcome == Outcome::Monitoring)
        return;
    countIn(m.counters, static_cast<std::size_t>(outcome));
    countDuration(m.counters, micros);
}
