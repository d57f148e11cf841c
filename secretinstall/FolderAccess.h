// Whether the readers of a secret can reach it: a secret installed where its
// group cannot enter is no secret to them, and every request fails.
#ifndef SECRETINSTALL_FOLDER_ACCESS_H
#define SECRETINSTALL_FOLDER_ACCESS_H

#include <string>
#include <sys/types.h>

// Checks, by their owner, group and mode bits, that members of GROUP can
// enter FOLDER and every folder above it: the bits for others allow it, or
// the folder is of GROUP and the bits for its group allow it. (Its owner's
// bits count for no reader: the readers are known by their group alone.)
// Returns an empty text, or which folder they cannot enter and why.
std::string groupCannotEnter(const std::string &folder, gid_t group, const std::string &groupName);

#endif
