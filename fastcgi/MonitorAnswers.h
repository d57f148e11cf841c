// What a responder answers for itself, in FastCGI mode, at the paths that its
// own environment names (ORVO_HEALTH_PATH, ORVO_METRICS_PATH): whether a seal
// can be made now, and the counters of every responder of its socket in the
// Prometheus text format (OpenMetrics when the scraper asks for it); and the
// STATUS= line that systemctl status shows. Never the secret: its
// fingerprint (web/Fingerprint.h).
#ifndef FASTCGI_MONITOR_ANSWERS_H
#define FASTCGI_MONITOR_ANSWERS_H

#include "Counters.h"
#include "Fingerprint.h"
#include "PageOutput.h"
#include "HashLibrary.h"
#include "SharedSecret.h"

#include <cstddef>
#include <optional>

inline constexpr const char *HEALTH_PATH_SETTING = "ORVO_HEALTH_PATH";
inline constexpr const char *METRICS_PATH_SETTING = "ORVO_METRICS_PATH";

// Whether a seal can be made with the secret as read now.
struct SecretHealth {
    // Null when a hash was made; otherwise one word: no-secret (no ss.txt),
    // unreadable (it cannot be opened or read), malformed (shorter than 32
    // bytes, or an empty key), no-hash (the hash failed, memory ran out).
    const char *problem = nullptr;
    int error = 0;          // the system's error, for no-secret and unreadable
    std::size_t length = 0; // the bytes read, for malformed
    char fingerprint[FINGERPRINT_DIGITS + 1] = {}; // empty when there is no secret to tag
};

// The secret as this process read it, tagged with this process's library:
// no-library when that could not be opened.
SecretHealth secretHealth(const std::optional<SharedSecret> &secret, const SecretReading &reading);

// Whether a seal can be made now, and with which library, as the process
// that makes the hashes tells: the responder itself, or its sealer. The
// secret's problem word may then also be no-library (the library cannot be
// loaded), no-sealer (nothing answers at the sealer's socket), sealer-timeout
// (it did not answer in time) or sealer-failed (its answer broke off).
struct SealingHealth {
    SecretHealth secret;
    bool libraryLoaded = false;
    LibraryIdentity library; // the file mapped in the process that hashes
};

// Which program's counters: their names and the outcomes each one has.
enum class MonitoredProgram { SealForm, Sandbox };

// The health answer: 200 and "ok FINGERPRINT", or 503 and "PROBLEM
// FINGERPRINT", the fingerprint "-" when there is none; and the header
// "Orvokit-Library: stand-in PATH (device MAJOR:MINOR, inode N)" (or
// "provider ..."; "none" when no library is loaded), which leaves the line
// that monitors read as it was. Returns 0.
int answerHealth(PageOutput &out, const SealingHealth &health);

// Whether an Accept header asks for OpenMetrics.
bool wantsOpenMetrics(const char *accept);

// The counters, summed over every slot, and the library's info. Returns 0.
int answerCounters(PageOutput &out, MonitoredProgram program, const Counters &counters, const SealingHealth &health,
                   bool openMetrics);

// The STATUS= text of this responder's own counts, its secret and its
// library, such as "serving; 1,234 sealed, 0 error pages; secret ok
// 3f9a0b1c2d3e4f50; provider library /opt/provider/libProviderHash.so.7",
// zero-terminated in buffer, cut to fit; its length.
std::size_t statusText(char *buffer, std::size_t size, MonitoredProgram program, const Counters &counters,
                       const SealingHealth &health);

#endif
