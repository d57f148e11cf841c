// OrvoSandbox: a CGI program that plays the ORVO for local trials. It checks
// the post that the browser sends from SealForm's sealed form: the OrderHash
// must be the hash of the posted values, made with the shared secret in
// ss.txt in the working directory, which web servers set to the program's own
// folder. Each valid seal is kept in a ledger, whose path is the one setting,
// ORVO_LEDGER, passed by the web server; a GET lists what the ledger holds.
#include "SandboxPage.h"

#include <cstdlib>
#include <new>
#include <unistd.h>

namespace {

// Outside every folder that a web server serves or runs programs from, in the
// system's place for programs' lasting state.
constexpr const char *DEFAULT_LEDGER = "/var/lib/orvokit/ledger.sqlite3";

const char *ledgerPath()
{
    // An empty value would make SQLite open a private, throw-away database,
    // in which no order would ever be a repeat: it counts as unset.
    const char *path = std::getenv("ORVO_LEDGER");
    return path != nullptr && *path != '\0' ? path : DEFAULT_LEDGER;
}

} // namespace

int main()
{
    static PageOutput out; // 64 KiB: static rather than on the stack
    out.fd = STDOUT_FILENO;
    try {
        return runSandbox(std::getenv("REQUEST_METHOD"), std::getenv("CONTENT_LENGTH"), STDIN_FILENO, "ss.txt",
                          ledgerPath(), out);
    } catch (const std::bad_alloc &) {
        // Out of memory mid-page: end without sending more of it.
        return 1;
    }
}
