// FastCGI mode: a responder that serves request after request on the
// listening socket that it was given as standard input.
#ifndef FASTCGI_RESPONDER_H
#define FASTCGI_RESPONDER_H

#include "Confinement.h"
#include "Request.h"

// Serves each request as one CGI run of page would serve it, until SIGTERM
// or SIGUSR1: one that comes while the responder waits for a request ends it
// at once; one that comes during a request lets it finish first, then 0
// comes back. A request has 15 seconds from its first byte to the end of its
// page; a kept connection waits 10 seconds for its next request. When the
// socket cannot be served, or FCGI_WEB_SERVER_ADDRS cannot be read, it says
// so on standard error and returns 1. database: as for runWebProgram.
// sealerPath: the socket of the sealer that makes the hashes (ORVO_SEALER);
// null: the responder reads ss.txt and makes them itself.
int runFastCgi(const char *name, PageFunction page, const DatabaseAccess *database, const char *sealerPath);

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
