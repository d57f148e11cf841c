// A web program's start: it serves its page as a CGI program or, when standard
// input is a listening socket, as a FastCGI responder.
#ifndef WEB_WEB_PROGRAM_H
#define WEB_WEB_PROGRAM_H

#include "Confinement.h"
#include "Request.h"

// Runs the program in the mode that standard input asks for and returns its
// exit status: in CGI mode the page's, in FastCGI mode 0 after a SIGTERM, or
// non-zero when it cannot serve at all. name is the program's name for its
// messages on standard error and its lines in the server's error log
// (ErrorLog.h). database: the files that the program keeps
// besides its page (OrvoSandbox's ledger), which it may use once confined;
// null for none.
// sealerUse: whether the program's page may ask a sealer for its hashes
// (sealOrder, web/SealOrder.h), the one that ORVO_SEALER names; then, where it
// is set, the program neither reads ss.txt nor opens the library.
enum class SealerUse { Never, WhenNamed };
int runWebProgram(const char *name, PageFunction page, const DatabaseAccess *database = nullptr,
                  SealerUse sealerUse = SealerUse::Never);

#endif
