// What a web program uses to ask the sealer for an order's hash. It runs in
// the confined responder: system calls through kernel() alone (socket,
// connect, read, write, ppoll, close), no allocation, no exceptions. Nothing
// of the secret ever comes this way: only the hash, or why there is none.
//
// The caller ignores SIGPIPE (the FastCGI responder does): a sealer that
// goes away while a request is written is then an error of the write, and
// the client asks again or says Failed, rather than the process dying.
#ifndef SEALER_SEALER_CLIENT_H
#define SEALER_SEALER_CLIENT_H

#include "SealerProtocol.h"

#include <cstddef>
#include <cstdint>

inline constexpr const char *SEALER_SETTING = "ORVO_SEALER"; // the sealer socket's path, in the environment

struct SealerConnection {
    const char *path = nullptr;
    int fd = -1; // a kept connection, -1: none yet
    // Made once by connectToSealer, for a program that can make no other
    // (a confined CGI run): when it fails, the order fails, and no new one
    // is tried.
    bool single = false;
};

// Connects now, before the program confines itself, which then leaves it no
// socket to make: the one connection of a CGI run. False when none was made
// (the order then gets the no-hash page in its turn).
bool connectToSealer(SealerConnection &sealer, std::int64_t deadlineMillis);

// Asks for the hash of elements (null-terminated list) keyed with the
// sealer's secret, answering by deadline (CLOCK_MONOTONIC, milliseconds).
// Keeps the connection for the next order; when the kept one turns out
// closed before any byte of the answer came (the sealer restarted), connects
// once more and asks again (hashing is a pure function, so asking twice is
// harmless). On a timeout or a broken answer the connection is closed, so a
// late answer can never be taken for the next order's. An order beyond the
// protocol's bound is TooLarge without a word to the sealer.
void askToSeal(SealerConnection &sealer, const char *const *elements, std::int64_t deadlineMillis,
               SealerAnswer &answer);

// The sealer's own view of its secret and library, for the health answer
// and the status line.
void askSealerStatus(SealerConnection &sealer, std::int64_t deadlineMillis, SealerStatus &status);

// Closes the kept connection, if any.
void closeSealerConnection(SealerConnection &sealer);

// CLOCK_MONOTONIC in milliseconds, the clock of the deadlines above.
std::int64_t sealerClockMillis();

#endif
