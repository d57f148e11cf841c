// The merchant's shared secret, read from a file beside the program.
#ifndef WEB_SHARED_SECRET_H
#define WEB_SHARED_SECRET_H

#include "Wipe.h"

#include <cstddef>
#include <optional>

// The key text: at most 32 bytes and a terminating zero byte. Every copy is
// wiped when it goes, so that no core dump or later bug can hand it out.
struct SharedSecret {
    char text[33];
    SharedSecret() = default;
    SharedSecret(const SharedSecret &) = default;
    SharedSecret &operator=(const SharedSecret &) = default;
    ~SharedSecret() { wipe(text, sizeof text); }
};

// How reading the secret went, for the error log (see ErrorLog.h): the
// file's path and, when it gave no secret, why: the system's error number of
// the open or read that failed, or 0 when the file held too few bytes.
struct SecretReading {
    const char *path = nullptr;
    int error = 0;
    std::size_t length = 0; // the bytes read, up to 32
};

// The secret is the file's first 32 bytes, cut at a zero byte among them.
// Anything after them (a line end, say) is ignored. A file that cannot be
// opened or read, or holds fewer than 32 bytes, gives none. It is read into
// secret in place, so that no copy of it is left behind.
SecretReading readSharedSecret(const char *path, std::optional<SharedSecret> &secret);

#endif
