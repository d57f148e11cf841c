// FastCGI mode: a responder that serves request after request on the
// listening socket that it was given as standard input.
#ifndef WEB_FAST_CGI_H
#define WEB_FAST_CGI_H

#include "Confinement.h"
#include "Request.h"

// Loads libfcgi, then serves each request as one CGI run of page would serve
// it, until SIGTERM: the request in hand is finished, then 0 comes back. When
// the library cannot be loaded, or the socket cannot be served, it says so on
// standard error and returns 1. database: as for runWebProgram.
int runFastCgi(const char *name, PageFunction page, const DatabaseAccess *database);

#endif
