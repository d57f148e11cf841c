// A CGI run's answer to a system call that its filter refuses: the filter
// traps it (confine/SeccompFilters.h), and the kernel sends SIGSYS to the
// thread that made it, a library's own thread too. Where none of the page
// has gone out, the handler ends the page with the text that the page named
// for the step then running (out.ifCallRefused: SealForm's no-hash error
// page while the order-hash library runs) and sends it; then it writes one
// line on standard error that names the call, always, since the fault is
// the server's, and ends the run: with status 1, or, when the page had gone
// out whole, with the page's own status. It never returns, and does nothing
// but raw writes: it may have cut into anything, malloc included.
#ifndef WEB_REFUSED_CALL_H
#define WEB_REFUSED_CALL_H

#include "PageOutput.h"

// Installs the handler for a run that writes out's page; program begins the
// line. Called before confinement, which leaves no sigaction.
void endRunOnRefusedCall(const char *program, PageOutput &out);

// The page has returned this status: a call refused from now on is the
// program's, and ends the run with it.
void pageReturned(int status);

#endif
