// Opening the counters file (fastcgi/Counters.h): made where missing, made
// anew where it is not this version's, refused where it is not the
// responders' own, and the responder's slot found or claimed in it.
#ifndef FASTCGI_COUNTER_FILE_H
#define FASTCGI_COUNTER_FILE_H

#include "Counters.h"

// What became of a counters file: why it could not be used, or what was
// made anew; a fixed text, the system's error number where a call failed (0
// otherwise), and what an operator can do about it ("" when nothing).
struct CountersProblem {
    const char *what = nullptr;
    int error = 0;
    const char *advice = "";
};

// Opens (making it where missing, mode 0600) and maps the file at path, and
// finds or claims instance's slot, under an exclusive lock of the file so that
// two responders starting together neither make it twice nor take one slot.
// A slot of a responder that died is the same name's again.
//
// A file of the wrong size or layout (one of an earlier version, one cut
// short, or one left half-made on a full file system) is made anew: true,
// with what was wrong in problem. False, with why in problem and the file
// left as it was, on a name longer than a slot holds, no slot free, no room
// for the file, or a file that is a link, not a regular file, another user's
// or writable by others than its owner. A file that responders which found
// no room map already is made whole where it is, with their claims.
//
// From then on a bus error in the mapping (the file cut short) replaces it
// with zeros of the process's own memory, where counting goes on
// (fastcgi/CounterGuard.h).
//
// A responder that finds no room for the file counts alone, and waits
// (counters.waiting): the file's size set, which takes no room, its slot
// claimed beside the file (fastcgi/CounterClaims.h), and the file mapped,
// untouched until joinCounters finds room for its pages.
bool openCounters(const char *path, const char *instance, Counters &counters, CountersProblem &problem);

// For a responder that counts alone for want of room: once its file system
// has room for the file's pages, it counts in the file, its counts so far
// carried over, and true. No system call but madvise, so that the confined
// responder can look once a second.
bool joinCounters(Counters &counters);

inline bool waitingForRoom(const Counters &counters) { return counters.waiting.own != nullptr; }

// Said then, after the file's path.
inline constexpr const char *COUNTERS_JOINED =
    "there is room for it now: this responder counts in it, with the counts it had";

#endif
