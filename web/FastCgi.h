// FastCGI mode: a responder that serves request after request on the
// listening socket that it was given as standard input.
#ifndef WEB_FAST_CGI_H
#define WEB_FAST_CGI_H

#include "Confinement.h"
#include "Request.h"

// Loads libfcgi, then serves each request as one CGI run of page would serve
// it, until SIGTERM or SIGUSR1: the request in hand is finished, then 0 comes
// back. A request whose connection stalls for 30 seconds is given up, and the
// next one served. When the library cannot be loaded, or the socket cannot
// be served, it says so on standard error and returns 1. database: as for
// runWebProgram.
int runFastCgi(const char *name, PageFunction page, const DatabaseAccess *database);

// What a responder says once at start, after its name, on a system where
// Landlock is missing or refused: seccomp alone then confines it, and files
// are not kept to its folders.
inline constexpr const char *WITHOUT_LANDLOCK_NOTE =
    ": confined without Landlock, which this system lacks or refuses (an old kernel, or a container's seccomp "
    "profile): the seccomp filter alone keeps it from sockets, programs and writing to files, but not from "
    "reading any file that its user may read";
inline constexpr const char *WITHOUT_LANDLOCK_DATABASE_NOTE =
    ": confined without Landlock, which this system lacks or refuses (an old kernel, or a container's seccomp "
    "profile): the seccomp filter alone keeps it from sockets and programs, but not from reading or writing any "
    "file that its user may, outside its ledger's folder too";

#endif
