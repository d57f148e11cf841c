// OrvoSandbox: plays the ORVO for local trials, as a CGI program or, when
// standard input is a listening socket, as a FastCGI responder. It checks the
// post that the browser sends from SealForm's sealed form: the OrderHash must
// be the hash of the posted values, made with the shared secret in ss.txt in
// the working directory, which web servers set to the program's own folder.
// Each valid seal is kept in a ledger, whose path is the one setting,
// ORVO_LEDGER, passed by the web server; a GET lists what the ledger holds.
#include "SandboxPage.h"
#include "WebProgram.h"

#include <new>

namespace {

int sandboxPage(Request &request)
{
    try {
        return runSandbox(request);
    } catch (const std::bad_alloc &) {
        // Out of memory mid-page: end without sending more of it.
        return 1;
    }
}

} // namespace

// As SealForm: status 1 when the page cannot be written, and a closed pipe
// may end a CGI run by SIGPIPE, which for one CGI run is as good.
// The ledger's folder is fixed before the program confines itself: the only
// folder it may write from then on.
int main()
{
    const std::string &ledgerFolder = startLedgerFolder();
    const DatabaseAccess ledger{ledgerFolder.empty() ? nullptr : ledgerFolder.c_str()};
    return runWebProgram("OrvoSandbox", sandboxPage, &ledger);
}
