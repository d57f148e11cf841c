/*
 * Reads the shared secret, has the loaded library turn an order's elements into a hash, and
 * reports on whether that would work. Both the order path and the status path try loadLibrary
 * again, so a library missing at start can still come into use later. The Sealer carries the
 * library, its identity and the last load failure between requests, while the secret is read for
 * each call. Calls into the library run under a process-wide alarm, so guardLibraryCalls must come
 * first.
 */
#include "Sealing.h"

#include "SharedSecret.h"
#include "StandardError.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Runs as a signal handler while the library may be stopped halfway, perhaps holding a lock, so it
// keeps to write and _exit, which are async-signal-safe.
void onHungCall(int)
{
    static const char line[] = "OrvoSealer: the order-hash library did not return within 2 seconds; exiting for "
                               "systemd to start the sealer afresh\n";
    if (::write(STDERR_FILENO, line, sizeof line - 1) < 0) {
    }
    ::_exit(HUNG_LIBRARY_STATUS);
}

// The timer runs for as long as the guard lives.
struct CallGuard {
    CallGuard()
    {
        // A zero interval makes the alarm fire once. The process has one such timer, so guards
        // must not nest: the inner one's end would disarm the outer.
        const itimerval timer{{0, 0}, {LIBRARY_CALL_SECONDS, 0}};
        ::setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~CallGuard()
    {
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
    }
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;
};

} // namespace

// Without this handler SIGALRM's default action would end the process with neither the line nor
// HUNG_LIBRARY_STATUS.
void guardLibraryCalls()
{
    struct sigaction hung {};
    hung.sa_handler = onHungCall;
    ::sigemptyset(&hung.sa_mask);
    ::sigaction(SIGALRM, &hung, nullptr);
}

bool loadLibrary(Sealer &sealer, bool sayFailure)
{
    if (sealer.loaded)
        return true;
    const char *why = nullptr;
    {
        const CallGuard guard; // the library's own start-up code runs in dlopen
        sealer.loaded = openHashLibrary(sealer.library, &why);
    }
    if (!sealer.loaded) {
        std::snprintf(sealer.libraryProblem, sizeof sealer.libraryProblem, "%s",
                      why != nullptr ? why : "cannot be loaded");
        if (sayFailure)
            sayOnStandardError({SEALER_NAME, ": no order-hash library: ", sealer.libraryProblem,
                                "; every order is answered no-library until it can be loaded"});
        return false;
    }
    sealer.libraryProblem[0] = '\0';
    sealer.identity = identifyLibrary(reinterpret_cast<const void *>(sealer.library.generate), sealer.library.standIn);
    char file[96];
    std::snprintf(file, sizeof file, " (device %u:%u, inode %llu): ", ::major(sealer.identity.device),
                  ::minor(sealer.identity.device), static_cast<unsigned long long>(sealer.identity.inode));
    sayOnStandardError({SEALER_NAME, ": order hashes from ", sealer.identity.path, file,
                        sealer.identity.standIn ? "the kit's stand-in, whose hashes the provider's order interface refuses"
                                                : "not the kit's stand-in"});
    return true;
}

void sealOrder(Sealer &sealer, const char *const *elements, SealerAnswer &answer)
{
    // The caller reuses one answer, so an earlier order's hash or error must be cleared.
    answer = SealerAnswer{};
    std::optional<SharedSecret> secret; // wiped as it goes
    const SecretReading reading = readSharedSecret(SECRET_FILE, secret);
    if (!secret) {
        answer.verdict = SealerVerdict::NoSecret;
        answer.secretError = reading.error;
        answer.secretLength = reading.length;
        return;
    }
    if (!loadLibrary(sealer, false)) {
        answer.verdict = SealerVerdict::NoLibrary;
        return;
    }
    const CallGuard guard;
    char *hash = sealer.library.generate(elements, secret->text);
    secret.reset();
    const std::size_t length = hash != nullptr ? std::strlen(hash) : 0;
    // Null and empty both count as length 0 and give NoHash; exactly HASH_TEXT_LIMIT bytes still
    // pass.
    if (length == 0 || length > HASH_TEXT_LIMIT) {
        if (length > HASH_TEXT_LIMIT)
            sayOnStandardError({SEALER_NAME, ": the order-hash library gave a hash longer than the 1024 bytes "
                                             "that the sealer carries; answered as no hash"});
        answer.verdict = SealerVerdict::NoHash;
    } else {
        answer.verdict = SealerVerdict::Sealed;
        // The extra byte is the ending zero, so answer.hash needs room for HASH_TEXT_LIMIT + 1.
        std::memcpy(answer.hash, hash, length + 1);
    }
    // Refused hashes are released too, with the guard still armed because destroy is library code.
    if (hash != nullptr)
        sealer.library.destroy(hash);
}

void sealerStatus(Sealer &sealer, SealerStatus &status)
{
    status = SealerStatus{};
    status.reached = SealerVerdict::Sealed;
    status.pid = ::getpid();
    status.libraryLoaded = loadLibrary(sealer, false);
    if (status.libraryLoaded)
        status.library = sealer.identity;
    else
        std::memcpy(status.libraryProblem, sealer.libraryProblem, sizeof status.libraryProblem);

    std::optional<SharedSecret> secret;
    const SecretReading reading = readSharedSecret(SECRET_FILE, secret);
    if (!secret) {
        status.secretError = reading.error;
        status.secretLength = reading.length;
        // ENOENT gives no-secret, another error such as EACCES unreadable, and error 0 without a
        // secret malformed. A secret problem is named ahead of a missing library.
        status.problem = reading.error == ENOENT ? "no-secret" : reading.error != 0 ? "unreadable" : "malformed";
    } else if (secret->text[0] == '\0') {
        status.problem = "malformed"; // a zero byte first: an empty key, which makes no hash
    } else if (!status.libraryLoaded) {
        status.problem = "no-library";
    } else {
        const CallGuard guard;
        if (!secretFingerprintWith(sealer.library.generate, sealer.library.destroy, secret->text, status.fingerprint))
            status.problem = "no-hash";
    }
}
