// The merchant's shared secret, read from a file beside the program.
#ifndef WEB_SHARED_SECRET_H
#define WEB_SHARED_SECRET_H

#include "Wipe.h"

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

// The secret is the file's first 32 bytes, cut at a zero byte among them.
// Anything after them (a line end, say) is ignored. A file that cannot be
// opened or read, or holds fewer than 32 bytes, gives none.
std::optional<SharedSecret> getSharedSecret(const char *path);

// The same, read into secret in place, so that no copy of it is left behind.
void readSharedSecret(const char *path, std::optional<SharedSecret> &secret);

#endif
