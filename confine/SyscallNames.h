// The names of the system calls that a confined program is most likely to
// make, by number, for the line that a CGI run writes when its filter refuses
// one: the calls in the allow-lists and those that libraries commonly make
// (sockets, files, threads, signals). A number not here is shown as it is.
#ifndef WEB_SYSCALL_NAMES_H
#define WEB_SYSCALL_NAMES_H

#include "SeccompFilters.h"

// The call's name under that architecture's numbers, or null. No allocation,
// no lock: a signal handler calls it.
const char *systemCallName(FilterArchitecture architecture, long number);

#endif
