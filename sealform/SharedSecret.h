// The merchant's shared secret, read from a file beside the program.
#ifndef SEALFORM_SHARED_SECRET_H
#define SEALFORM_SHARED_SECRET_H

#include <optional>
#include <string>

// The secret is the file's first 32 bytes, cut at a zero byte among them.
// Anything after them (a line end, say) is ignored. A file that cannot be
// opened or read, or holds fewer than 32 bytes, gives none.
std::optional<std::string> getSharedSecret(const char *path);

#endif
