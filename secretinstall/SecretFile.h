// Putting a new ss.txt in place in one step, as readers see it.
#ifndef SECRETINSTALL_SECRET_FILE_H
#define SECRETINSTALL_SECRET_FILE_H

#include <cstddef>
#include <string>
#include <sys/types.h>

// Replaces FOLDER/ss.txt with bytes: written first, with mode 0640, the
// caller's own owner and the given group, to a file in a private temporary
// folder inside FOLDER, flushed to disk, then renamed over ss.txt. A reader
// opens either the old file or the new one, whole, never a missing or
// half-written file. Returns an empty text, or why it failed (then ss.txt is
// as it was and nothing is left behind).
std::string replaceSecretFile(const std::string &folder, const char *bytes, std::size_t length, gid_t group,
                              const std::string &groupName);

#endif
