#include "Ledger.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// Every value the post brings is bound as a parameter, never written into SQL.
constexpr const char *SCHEMA = "CREATE TABLE IF NOT EXISTS orders ("
                               " id INTEGER PRIMARY KEY,"
                               " order_hash TEXT NOT NULL UNIQUE,"
                               " received TEXT NOT NULL);"
                               "CREATE TABLE IF NOT EXISTS order_fields ("
                               " order_id INTEGER NOT NULL REFERENCES orders(id),"
                               " position INTEGER NOT NULL,"
                               " name BLOB NOT NULL,"
                               " value BLOB NOT NULL,"
                               " PRIMARY KEY (order_id, position)) WITHOUT ROWID;";

// The new row's time comes from the statement itself, so that the time
// recorded is the moment the write lock was held.
constexpr const char *INSERT_ORDER =
    "INSERT INTO orders (order_hash, received) VALUES (?1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"
    " ON CONFLICT (order_hash) DO NOTHING RETURNING id, received";
constexpr const char *INSERT_FIELD = "INSERT INTO order_fields (order_id, position, name, value) VALUES (?1, ?2, ?3, ?4)";
constexpr const char *FIRST_RECEIVED = "SELECT received FROM orders WHERE order_hash = ?1";
constexpr const char *COUNT_ORDERS = "SELECT count(*) FROM orders";
constexpr const char *LATEST_ORDERS = "SELECT id, received, order_hash FROM orders ORDER BY id DESC LIMIT ?1";
constexpr const char *ORDER_FIELDS = "SELECT name, value FROM order_fields WHERE order_id = ?1 ORDER BY position";

struct StatementFinalizer {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// SQLite's own words, and the system's where a file operation failed: "unable
// to open database file" alone does not say that a folder is missing.
std::string reason(sqlite3 *db, const char *path = nullptr)
{
    std::string text = sqlite3_errmsg(db);
    const int code = sqlite3_errcode(db) & 0xff;
    int systemError = sqlite3_system_errno(db);
    // When SQLite cannot create the file it retries read-only, and reports
    // that retry's "no such file"; the folder's own refusal is the reason.
    if (code == SQLITE_CANTOPEN && systemError == ENOENT && path != nullptr) {
        const std::string name = path;
        const std::size_t slash = name.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
        if (::access(folder.c_str(), W_OK | X_OK) != 0 && errno != ENOENT)
            systemError = errno;
    }
    if ((code == SQLITE_CANTOPEN || code == SQLITE_IOERR || code == SQLITE_READONLY) && systemError != 0)
        text += std::string(" (") + std::strerror(systemError) + ")";
    return text;
}

Statement prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    return Statement(statement);
}

// Binds bytes as a blob. A view of no bytes may have no data pointer, which
// SQLite would take for NULL; an empty value is an empty blob.
bool bindBytes(sqlite3_stmt *statement, int index, std::string_view bytes)
{
    return sqlite3_bind_blob64(statement, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_STATIC) ==
           SQLITE_OK;
}

std::string_view columnBytes(sqlite3_stmt *statement, int column)
{
    const void *data = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return data == nullptr ? std::string_view() : std::string_view(static_cast<const char *>(data), size);
}

// A transaction that is rolled back unless it was committed, so that a
// failure halfway leaves nothing of the order behind.
struct Transaction {
    sqlite3 *db;
    bool open = false;
    bool begin(const char *sql)
    {
        open = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
        return open;
    }
    bool commit()
    {
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
        open = false;
        return true;
    }
    ~Transaction()
    {
        if (open)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

// Runs sql, and again while it meets a lock, until the busy timeout has passed.
// Setting WAL mode and creating the tables read first and then write, and of
// two connections that do so at once SQLite fails one at once, without its
// busy handler, rather than let them wait for each other: this happens when
// the first requests race to create the ledger.
bool execPatiently(sqlite3 *db, const char *sql)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(LEDGER_BUSY_TIMEOUT_MS);
    for (;;) {
        const int status = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if ((status & 0xff) != SQLITE_BUSY || Clock::now() >= deadline)
            return status == SQLITE_OK;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

RecordResult failed(sqlite3 *db)
{
    RecordResult result;
    result.error = reason(db);
    return result;
}

} // namespace

void LedgerCloser::operator()(sqlite3 *db) const { sqlite3_close(db); }

std::optional<Ledger> openLedger(const char *path, std::string &error)
{
    sqlite3 *opened = nullptr;
    const int status =
        sqlite3_open_v2(path, &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Ledger ledger{std::unique_ptr<sqlite3, LedgerCloser>(opened)};
    if (opened == nullptr) {
        error = "out of memory";
        return std::nullopt;
    }
    // WAL: a post that is being recorded never holds up the listing. The mode
    // is kept in the file, so after the first request this only reads it.
    // temp_store: SQLite's scratch files, were a statement to need any, stay in
    // memory rather than in /tmp, which the confined program cannot use.
    if (status != SQLITE_OK || sqlite3_busy_timeout(opened, LEDGER_BUSY_TIMEOUT_MS) != SQLITE_OK ||
        sqlite3_exec(opened, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr) != SQLITE_OK ||
        !execPatiently(opened, "PRAGMA journal_mode=WAL") || !execPatiently(opened, SCHEMA)) {
        error = reason(opened, path);
        return std::nullopt;
    }
    return ledger;
}

RecordResult recordOnce(Ledger &ledger, std::string_view orderHash, const std::vector<PostedField> &fields)
{
    sqlite3 *db = ledger.db.get();
    // IMMEDIATE takes the write lock before anything is read, so of two posts
    // of one seal the second waits, then finds the first one's row.
    Transaction transaction{db};
    if (!transaction.begin("BEGIN IMMEDIATE"))
        return failed(db);

    RecordResult result;
    Statement insert = prepare(db, INSERT_ORDER);
    if (!insert || sqlite3_bind_text64(insert.get(), 1, orderHash.empty() ? "" : orderHash.data(), orderHash.size(),
                                       SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
        return failed(db);
    int step = sqlite3_step(insert.get());
    if (step == SQLITE_ROW) {
        const sqlite3_int64 id = sqlite3_column_int64(insert.get(), 0);
        result.received = reinterpret_cast<const char *>(sqlite3_column_text(insert.get(), 1));
        step = sqlite3_step(insert.get());
        if (step != SQLITE_DONE)
            return failed(db);

        Statement field = prepare(db, INSERT_FIELD);
        if (!field)
            return failed(db);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            sqlite3_reset(field.get());
            if (sqlite3_bind_int64(field.get(), 1, id) != SQLITE_OK ||
                sqlite3_bind_int64(field.get(), 2, static_cast<sqlite3_int64>(i)) != SQLITE_OK ||
                !bindBytes(field.get(), 3, fields[i].name) || !bindBytes(field.get(), 4, fields[i].value) ||
                sqlite3_step(field.get()) != SQLITE_DONE)
                return failed(db);
        }
        field.reset();
        result.recording = Recording::Recorded;
    } else if (step == SQLITE_DONE) {
        // No row came back: the seal is there already.
        Statement first = prepare(db, FIRST_RECEIVED);
        if (!first || sqlite3_bind_text64(first.get(), 1, orderHash.data(), orderHash.size(), SQLITE_STATIC,
                                          SQLITE_UTF8) != SQLITE_OK ||
            sqlite3_step(first.get()) != SQLITE_ROW)
            return failed(db);
        result.received = reinterpret_cast<const char *>(sqlite3_column_text(first.get(), 0));
        result.recording = Recording::Repeat;
    } else {
        return failed(db);
    }
    insert.reset(); // a statement still running would keep the transaction from ending
    if (!transaction.commit())
        return failed(db);
    return result;
}

bool listOrders(Ledger &ledger, int limit, const std::function<void(long long count)> &begin,
                const std::function<void(const LedgerOrder &)> &show, std::string &error)
{
    sqlite3 *db = ledger.db.get();
    // One read transaction: the count and the rows are of the same moment.
    Transaction transaction{db};
    Statement count = prepare(db, COUNT_ORDERS);
    Statement latest = prepare(db, LATEST_ORDERS);
    Statement fieldsOf = prepare(db, ORDER_FIELDS);
    if (!transaction.begin("BEGIN") || !count || !latest || !fieldsOf ||
        sqlite3_bind_int(latest.get(), 1, limit) != SQLITE_OK || sqlite3_step(count.get()) != SQLITE_ROW) {
        error = reason(db);
        return false;
    }
    begin(sqlite3_column_int64(count.get(), 0));

    // One order's bytes at a time: SQLite's own copies last only until the next step.
    std::vector<std::pair<std::string, std::string>> bytes;
    LedgerOrder order;
    int step;
    while ((step = sqlite3_step(latest.get())) == SQLITE_ROW) {
        bytes.clear();
        sqlite3_reset(fieldsOf.get());
        if (sqlite3_bind_int64(fieldsOf.get(), 1, sqlite3_column_int64(latest.get(), 0)) != SQLITE_OK)
            break;
        int fieldStep;
        while ((fieldStep = sqlite3_step(fieldsOf.get())) == SQLITE_ROW)
            bytes.emplace_back(columnBytes(fieldsOf.get(), 0), columnBytes(fieldsOf.get(), 1));
        if (fieldStep != SQLITE_DONE) {
            step = fieldStep;
            break;
        }
        order.received = columnBytes(latest.get(), 1);
        order.orderHash = columnBytes(latest.get(), 2);
        order.fields.clear();
        for (const auto &[name, value] : bytes)
            order.fields.push_back(PostedField{name, value});
        show(order);
    }
    if (step != SQLITE_DONE) {
        error = reason(db);
        return false;
    }
    return true;
}
