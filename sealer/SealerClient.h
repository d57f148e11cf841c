// PLACEHOLDER (lead): replaced by the sealer branch's file on merge.
#ifndef SEALER_SEALER_CLIENT_H
#define SEALER_SEALER_CLIENT_H
#include "Fingerprint.h"
#include "HashLibrary.h"
#include <cstddef>
#include <cstdint>
inline constexpr const char *SEALER_SETTING = "ORVO_SEALER";
inline constexpr std::size_t HASH_TEXT_LIMIT = 1024;
enum class SealerVerdict : std::uint8_t { Sealed, NoSecret, NoHash, NoLibrary, TooLarge, Unreachable, TimedOut, Failed };
struct SealerAnswer {
    SealerVerdict verdict = SealerVerdict::Failed;
    int secretError = 0;
    std::size_t secretLength = 0;
    char hash[HASH_TEXT_LIMIT + 1] = {};
};
struct SealerConnection { const char *path = nullptr; int fd = -1; };
// Connects now, for a program that may make no socket later (a confined CGI run).
bool connectToSealer(SealerConnection &sealer);
void askToSeal(SealerConnection &sealer, const char *const *elements, std::int64_t deadlineMillis, SealerAnswer &answer);
struct SealerStatus {
    SealerVerdict reached = SealerVerdict::Failed;
    const char *problem = nullptr;
    int secretError = 0; std::size_t secretLength = 0;
    char fingerprint[FINGERPRINT_DIGITS + 1] = {};
    bool libraryLoaded = false;
    LibraryIdentity library;
    char libraryProblem[256] = {};
    std::int64_t pid = 0;
};
void askSealerStatus(SealerConnection &sealer, std::int64_t deadlineMillis, SealerStatus &status);
#endif
