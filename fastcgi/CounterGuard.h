// The guard of a responder's mapping of the counters file against the file
// cut short under it (a full /run cleared by hand, say): the page touched
// then is no longer there, and the kernel sends a bus error, which would end
// the responder. Under the guard, the whole mapping becomes zeros of the
// process's own memory instead, where counting goes on, and the responder
// says so (countersFileLost).
#ifndef FASTCGI_COUNTER_GUARD_H
#define FASTCGI_COUNTER_GUARD_H

#include <cstddef>

// Guards the mapping of bytes at mapping: installed before the responder
// confines itself, which leaves it no sigaction, and before anything reads
// the mapping.
void guardCounters(char *mapping, std::size_t bytes);

// True once after the file was cut short under this process and its counts
// went on in its own memory: for the responder to say so, which the signal
// handler that saw it cannot.
bool countersFileLost();

// Said then, after the file's path.
inline constexpr const char *COUNTERS_CUT_SHORT =
    "the file was cut short while this responder served: its counters cover itself alone from now on, from zero; "
    "restart the responder to count in the file again (the first responder to start makes it anew)";

#endif
