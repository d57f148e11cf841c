// One run of OrvoSandbox: a sealed post in, the ORVO's answer out.
#ifndef SANDBOX_SANDBOX_PAGE_H
#define SANDBOX_SANDBOX_PAGE_H

#include "Request.h"

#include <string>

// The request's REQUEST_METHOD: GET and HEAD ask for the listing of the
// orders received; anything else, or none, is a post to check. Reads the post
// of CONTENT_LENGTH bytes from the request's body, and records a valid seal in
// the ledger that the request's ORVO_LEDGER names (by default
// /var/lib/orvokit/ledger.sqlite3). Writes a CGI answer with its status to the
// request's output: 200 when the OrderHash is valid and new (or for the
// listing), 409 when it was received before, 422 when the order fails the
// check, 500 when the post, the secret or the ledger cannot be had (and, when
// the server asks for it, a line in its error log). The 200 and 409 pages
// link the listing at the request's SCRIPT_NAME. Returns the exit status: 0
// after a 200 that was written whole, 1 otherwise.
int runSandbox(Request &request);

// The folder of the ledger that the program's own environment names (its
// ORVO_LEDGER, else the default), fixed when the program starts: the one
// folder that the program, once confined, may write. Empty for a ledger held
// in memory (":memory:"). From then on a request whose ledger is in another
// folder gets 500 and the reason, rather than a ledger that the confinement
// refuses without saying why.
const std::string &startLedgerFolder();

#endif
