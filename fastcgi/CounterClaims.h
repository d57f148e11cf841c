// The slots claimed by responders that found no room for the counters file
// at their start, while the file system is full: a symbolic link beside the
// file per slot (PATH.claim-N), whose target is "@" and the instance's name.
// A link takes no room of the file system's, where the names' page could
// not be written; the first responder to start once there is room writes
// the names from them, under the file's lock, and removes them.
#ifndef FASTCGI_COUNTER_CLAIMS_H
#define FASTCGI_COUNTER_CLAIMS_H

#include "CounterLayout.h"

#include <cstddef>

// The slot claimed for instance beside the file at path: its own where it
// has one (a responder of its name waited before), else the first one free,
// claimed now. COUNTER_SLOTS where none can be.
std::size_t claimWhileFull(const char *path, const char *instance);

// Whether any slot is claimed beside the file at path.
bool anyClaim(const char *path);

// The claims as names, slot by slot (zeros where none).
void readClaims(const char *path, CounterName (&names)[COUNTER_SLOTS]);

// Every claim removed.
void removeClaims(const char *path);

#endif
