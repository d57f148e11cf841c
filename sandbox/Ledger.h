// The sandbox's ledger: every valid seal it accepted, once, in an SQLite file,
// so that a repeated post is refused as the ORVO refuses it, and the merchant
// can look back at what arrived.
#ifndef SANDBOX_LEDGER_H
#define SANDBOX_LEDGER_H

#include "BrowserForm.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

struct LedgerCloser {
    void operator()(sqlite3 *db) const;
};

// One open ledger. Opened for one request and closed after it, so that
// nothing of one request reaches the next, and a file that was replaced or
// removed in between takes effect at once.
struct Ledger {
    std::unique_ptr<sqlite3, LedgerCloser> db;
};

// How long a request waits for another one that holds the ledger's write
// lock before it gives up. Writes take a few milliseconds, so only a stuck
// process or a person with the file open in a tool makes anyone wait this long.
constexpr int LEDGER_BUSY_TIMEOUT_MS = 5000;

// Opens the ledger at path, creating the file and its tables if need be, in
// WAL mode, with the busy timeout above. None when it cannot be opened, with
// the reason in error.
std::optional<Ledger> openLedger(const char *path, std::string &error);

enum class Recording {
    Recorded, // the seal is new and is now in the ledger with its fields
    Repeat,   // the seal was in the ledger already; nothing was recorded
    Failed,   // the ledger could not be read or written; nothing was recorded
};

struct RecordResult {
    Recording recording = Recording::Failed;
    std::string received; // when the seal first arrived: UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ"
    std::string error;    // why, after Failed
};

// Records a seal and the fields as they were posted, in one transaction that
// takes the write lock first: of two posts of one seal at the same moment,
// from two processes, exactly one is Recorded and the other is a Repeat.
// Every text is stored as bytes, a zero byte included.
RecordResult recordOnce(Ledger &ledger, std::string_view orderHash, const std::vector<PostedField> &fields);

// One order as the listing gets it: views that hold only during the call.
struct LedgerOrder {
    std::string_view received;
    std::string_view orderHash;
    std::vector<PostedField> fields; // in posting order
};

// Calls begin with the number of all orders, then show for each of the latest
// `limit`, newest first, all from one snapshot of the ledger. The orders are
// read one at a time, so that a ledger of large orders is never in memory
// whole. False, with the reason in error, when the ledger cannot be read;
// begin has then been called only if the failure came after it.
bool listOrders(Ledger &ledger, int limit, const std::function<void(long long count)> &begin,
                const std::function<void(const LedgerOrder &)> &show, std::string &error);

#endif
