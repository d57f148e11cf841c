// The merchant's shared secret, read from a file beside the program.
#ifndef WEB_SHARED_SECRET_H
#define WEB_SHARED_SECRET_H

#include <optional>

// The key text: at most 32 bytes and a terminating zero byte.
struct SharedSecret {
    char text[33];
};

// The secret is the file's first 32 bytes, cut at a zero byte among them.
// Anything after them (a line end, say) is ignored. A file that cannot be
// opened or read, or holds fewer than 32 bytes, gives none.
std::optional<SharedSecret> getSharedSecret(const char *path);

#endif
