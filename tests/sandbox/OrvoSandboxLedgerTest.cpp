// OrvoSandbox's ledger, through the program as a web server runs it: a valid
// seal recorded once, its repeat refused with the first time, the listing of
// what was accepted, and a ledger that cannot be used. The test reads the
// ledger file itself with SQLite, to see what was and was not recorded. The
// ".fastcgi" tests run the same through one FastCGI responder a test.
#include "SandboxPageText.h"
#include "TestSite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string LISTING_HEAD = "<table id=\"orders\">\n"
                                 "<tr><th>Received (UTC)</th><th>OrderHash</th><th>Fields</th></tr>\n";

// The sandbox's site: a folder with ss.txt, and the ledger's path in it.
struct Shop {
    TestSite site{ORVOSANDBOX};
    TempDir &dir = site.dir;
    std::string ledger = dir.path + "/ledger.sqlite3";
    Shop() { site.setSecret(KEY); }
};

// One request to the site; with a prefix, the program runs as a CGI run
// under that command (setpriv, say), whatever the mode.
ProcessResult request(const Shop &shop, const std::string &method, const std::string &post,
                      const std::string &ledger, std::vector<std::string> prefix = {},
                      std::vector<std::string> env = {})
{
    ProcessRun run = requestOf(env, post);
    run.env.insert(run.env.end(), {"REQUEST_METHOD=" + method, "ORVO_LEDGER=" + ledger});
    if (method == "POST")
        run.env.push_back("CONTENT_LENGTH=" + std::to_string(post.size()));
    if (prefix.empty())
        return shop.site.post(run);
    run.argv = prefix;
    run.argv.push_back(ORVOSANDBOX);
    run.workingDirectory = shop.dir.path;
    return runProcess(run);
}

ProcessResult post(const Shop &shop, const std::string &body) { return request(shop, "POST", body, shop.ledger); }
ProcessResult list(const Shop &shop) { return request(shop, "GET", "", shop.ledger); }

// The time a page says its order was recorded or first received.
std::string timeOn(const std::string &page)
{
    std::smatch match;
    const std::regex time("(?:Recorded in the ledger at|received before, at) ([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                          "[0-9]{2}\\.[0-9]{3}Z)");
    return std::regex_search(page, match, time) ? match[1].str() : "";
}

struct LedgerRow {
    std::string orderHash;
    std::string received;
    std::vector<std::pair<std::string, std::string>> fields;
    bool operator==(const LedgerRow &) const = default;
};

struct Database {
    sqlite3 *db = nullptr;
    explicit Database(const std::string &path)
    {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
        sqlite3_busy_timeout(db, 10000);
    }
    ~Database() { sqlite3_close(db); }
    void exec(const std::string &sql)
    {
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
    }
};

std::string bytes(sqlite3_stmt *statement, int column)
{
    const void *data = sqlite3_column_blob(statement, column);
    return data ? std::string(static_cast<const char *>(data), sqlite3_column_bytes(statement, column)) : "";
}

// Every order in the ledger, oldest first, with its fields as stored.
std::vector<LedgerRow> ledgerRows(const std::string &path)
{
    Database database(path);
    std::vector<LedgerRow> rows;
    sqlite3_stmt *orders = nullptr;
    sqlite3_prepare_v2(database.db, "SELECT id, order_hash, received FROM orders ORDER BY id", -1, &orders, nullptr);
    while (sqlite3_step(orders) == SQLITE_ROW) {
        LedgerRow row{bytes(orders, 1), bytes(orders, 2), {}};
        sqlite3_stmt *fields = nullptr;
        sqlite3_prepare_v2(database.db, "SELECT name, value FROM order_fields WHERE order_id = ?1 ORDER BY position",
                           -1, &fields, nullptr);
        sqlite3_bind_int64(fields, 1, sqlite3_column_int64(orders, 0));
        while (sqlite3_step(fields) == SQLITE_ROW)
            row.fields.emplace_back(bytes(fields, 0), bytes(fields, 1));
        sqlite3_finalize(fields);
        rows.push_back(row);
    }
    sqlite3_finalize(orders);
    return rows;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string A_SEAL = hashOf({"A1001", "12.50"});
const std::string A = "submitButton=Submit&OrderHash=" + A_SEAL + "&OrderNumber=A1001&Amount=12.50";
const std::string B_SEAL = hashOf({"A1002", "12.50"});
const std::string B = "submitButton=Submit&OrderHash=" + B_SEAL + "&OrderNumber=A1002&Amount=12.50";
const std::vector<std::pair<std::string, std::string>> A_FIELDS = {
    {"submitButton", "Submit"}, {"OrderHash", A_SEAL}, {"OrderNumber", "A1001"}, {"Amount", "12.50"}};
const std::vector<std::pair<std::string, std::string>> B_FIELDS = {
    {"submitButton", "Submit"}, {"OrderHash", B_SEAL}, {"OrderNumber", "A1002"}, {"Amount", "12.50"}};

TEST(OrvoSandboxLedger, RecordsEachSealOnceAndRefusesItsRepeats)
{
    struct Step {
        const char *what;
        std::string post;
        std::string status;
        std::string heading;
    };
    const Step steps[] = {
        {"a valid order", A, STATUS_OK, "<h1>OrderHash is valid</h1>"},
        {"the same post again", A, STATUS_REPEAT, "<h1>Repeated order</h1>"},
        {"the same seal, sent by the other button", "OrderHash=" + A_SEAL + "&OrderNumber=A1001&Amount=12.50&submitButton=Submit",
         STATUS_REPEAT, "<h1>Repeated order</h1>"},
        {"the same seal with the amount changed", "OrderHash=" + A_SEAL + "&OrderNumber=A1001&Amount=1.50", STATUS_INVALID,
         "<h1>Validation error</h1>"},
        {"the same seal with a field added", A + "&Extra=1", STATUS_INVALID, "<h1>Validation error</h1>"},
        {"another valid order", B, STATUS_OK, "<h1>OrderHash is valid</h1>"},
        {"the first order once more", A, STATUS_REPEAT, "<h1>Repeated order</h1>"},
    };
    Shop shop;
    std::string firstTime;
    for (const Step &step : steps) {
        const ProcessResult result = post(shop, step.post);
        EXPECT_EQ(result.out.substr(0, step.status.size()), step.status) << step.what << "\n" << result.out;
        EXPECT_TRUE(contains(result.out, step.heading)) << step.what << "\n" << result.out;
        EXPECT_EQ(result.status, step.status == STATUS_OK ? 0 : 1) << step.what;
        EXPECT_EQ(result.err, "") << step.what;
        if (step.status == STATUS_OK && firstTime.empty())
            firstTime = timeOn(result.out);
        if (step.status == STATUS_REPEAT) { // a repeat names the first arrival
            EXPECT_EQ(timeOn(result.out), firstTime) << step.what << "\n" << result.out;
        }
    }

    const std::vector<LedgerRow> rows = ledgerRows(shop.ledger);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (LedgerRow{A_SEAL, firstTime, A_FIELDS}));
    EXPECT_EQ(rows[1].orderHash, B_SEAL);
    EXPECT_EQ(rows[1].fields, B_FIELDS);
    EXPECT_LE(rows[0].received, rows[1].received);
}

TEST(OrvoSandboxLedger, WritesTheWholeRepeatPage)
{
    Shop shop;
    const std::string time = timeOn(post(shop, A).out);
    ASSERT_FALSE(time.empty());
    const ProcessResult changed = post(shop, A + "&Note=%3Cb%3E");
    // Not a repeat: a field was added, so the seal no longer fits.
    EXPECT_EQ(changed.out.substr(0, STATUS_INVALID.size()), STATUS_INVALID);

    const ProcessResult again = post(shop, "OrderHash=" + A_SEAL + "&OrderNumber=A1001&Empty=&Amount=12.50");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, STATUS_REPEAT + HEAD +
                             "<h1>Repeated order</h1>\n"
                             "<p>This OrderHash was received before, at " +
                             time +
                             ", and that order is in the ledger. This post of it was not recorded.</p>\n"
                             "<h2>Fields received</h2>\n"
                             "<table id=\"fields\">\n"
                             "<tr><th>Name</th><th>Value</th><th>Checked as</th></tr>\n"
                             "<tr><td>OrderHash</td><td>" +
                             A_SEAL +
                             "</td><td>the OrderHash</td></tr>\n"
                             "<tr><td>OrderNumber</td><td>A1001</td><td>hashed</td></tr>\n"
                             "<tr><td>Empty</td><td></td><td>empty, not hashed</td></tr>\n"
                             "<tr><td>Amount</td><td>12.50</td><td>hashed</td></tr>\n"
                             "</table>\n" +
                             LINK + END);
}

TEST(OrvoSandboxLedger, ListsWhatWasAcceptedNewestFirstEscaped)
{
    Shop shop;
    const ProcessResult empty = list(shop);
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, STATUS_OK + HEAD + "<h1>Orders received</h1>\n<p>No orders received yet.</p>\n" + END);

    // Names are not sealed, and a submit button's value neither, so a zero
    // byte can come through in them; any byte can in a sealed value.
    const std::string oddSeal = hashOf({"<script>\"&amp;\"</script>", "\xff\xfe caf\xc3\xa9"});
    const std::string odd = "submitButton=Sub%00mit&OrderHash=" + oddSeal +
                            "&%3Cb%3EName%00=%3Cscript%3E%22%26amp%3B%22%3C%2Fscript%3E&x=%FF%FE+caf%C3%A9";
    const std::string oddTime = timeOn(post(shop, odd).out);
    post(shop, odd);                                   // a repeat: not recorded
    post(shop, "OrderHash=" + oddSeal + "&x=changed"); // invalid: not recorded
    const std::string aTime = timeOn(post(shop, A).out);
    ASSERT_FALSE(oddTime.empty());
    ASSERT_FALSE(aTime.empty());

    // As stored: the bytes as posted, decoded, zero bytes included.
    const std::vector<LedgerRow> rows = ledgerRows(shop.ledger);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"submitButton", std::string("Sub\0mit", 7)},
                                  {"OrderHash", oddSeal},
                                  {std::string("<b>Name\0", 8), "<script>\"&amp;\"</script>"},
                                  {"x", "\xff\xfe caf\xc3\xa9"}}));

    const ProcessResult listing = list(shop);
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.err, "");
    EXPECT_EQ(listing.out,
              STATUS_OK + HEAD + "<h1>Orders received</h1>\n<p>2 orders received, newest first.</p>\n" + LISTING_HEAD +
                  "<tr><td>" + aTime + "</td><td>" + A_SEAL.substr(0, 16) +
                  "\u2026</td><td><table class=\"order\">\n"
                  "<tr><td>submitButton</td><td>Submit</td></tr>\n"
                  "<tr><td>OrderHash</td><td>" +
                  A_SEAL +
                  "</td></tr>\n"
                  "<tr><td>OrderNumber</td><td>A1001</td></tr>\n"
                  "<tr><td>Amount</td><td>12.50</td></tr>\n"
                  "</table></td></tr>\n"
                  "<tr><td>" +
                  oddTime + "</td><td>" + oddSeal.substr(0, 16) +
                  "\u2026</td><td><table class=\"order\">\n"
                  "<tr><td>submitButton</td><td>Sub&#xFFFD;mit</td></tr>\n"
                  "<tr><td>OrderHash</td><td>" +
                  oddSeal +
                  "</td></tr>\n"
                  "<tr><td>&lt;b&gt;Name&#xFFFD;</td><td>&lt;script&gt;&quot;&amp;amp;&quot;&lt;/script&gt;</td></tr>\n"
                  "<tr><td>x</td><td>\xff\xfe caf\xc3\xa9</td></tr>\n"
                  "</table></td></tr>\n"
                  "</table>\n" +
                  END);

    // HEAD asks for the same page; the web server sends its head alone.
    EXPECT_EQ(request(shop, "HEAD", "", shop.ledger).out, listing.out);
}

TEST(OrvoSandboxLedger, ListsTheLatestHundredOfMore)
{
    Shop shop;
    ASSERT_EQ(post(shop, A).status, 0); // the oldest, which the listing leaves out
    {
        // A hundred more, written straight into the ledger: a hundred runs
        // would take minutes under memcheck.
        Database database(shop.ledger);
        database.exec("BEGIN");
        for (int i = 0; i < 100; ++i)
            database.exec("INSERT INTO orders (order_hash, received) VALUES ('" + std::string(63, 'a') +
                          std::to_string(i % 10) + std::to_string(i) + "', '2000-01-01T00:00:00.000Z')");
        database.exec("COMMIT");
    }
    const std::string bTime = timeOn(post(shop, B).out);

    const ProcessResult listing = list(shop);
    EXPECT_EQ(listing.status, 0);
    const std::string start = STATUS_OK + HEAD + "<h1>Orders received</h1>\n" +
                              "<p>102 orders received; the latest 100, newest first.</p>\n" + LISTING_HEAD +
                              "<tr><td>" + bTime + "</td><td>" + B_SEAL.substr(0, 16) + "\u2026</td>";
    EXPECT_EQ(listing.out.substr(0, start.size()), start);
    std::size_t orders = 0;
    for (std::size_t at = listing.out.find("<table class=\"order\">"); at != std::string::npos;
         at = listing.out.find("<table class=\"order\">", at + 1))
        ++orders;
    EXPECT_EQ(orders, 100u);
    EXPECT_FALSE(contains(listing.out, A_SEAL.substr(0, 16))) << "the oldest order is listed";
}

// A ledger that cannot be used stops a valid post with 500 and the reason:
// never a validation error, never an acceptance, and nothing recorded.
TEST(OrvoSandboxLedger, FailsWithTheReasonWhenTheLedgerCannotBeUsed)
{
    // As root, a read-only folder would not stop the program: it runs without
    // the capabilities that let root pass over a file's mode. It stays root,
    // so that it still reaches a build in a folder that only root may enter
    // (a clone in /root, say), as another user would not.
    std::vector<std::string> heedingModes;
    if (::geteuid() == 0)
        heedingModes = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
    struct Case {
        const char *what;
        std::string ledger;          // relative to the shop's folder
        std::string reason;          // SQLite's, and the system's
        std::vector<std::string> as; // who runs the program
    };
    const Case cases[] = {
        {"no such folder", "missing/ledger.sqlite3", "unable to open database file (No such file or directory)", {}},
        {"a folder at the path", "folder", "unable to open database file (Is a directory)", {}},
        {"a file of garbage", "garbage.sqlite3", "file is not a database", {}},
        {"a new ledger in a read-only folder", "read-only/ledger.sqlite3",
         "unable to open database file (Permission denied)", heedingModes},
        {"a read-only ledger in a read-only folder", "read-only/old.sqlite3", "attempt to write a readonly database",
         heedingModes},
    };
    Shop shop;
    ::chmod(shop.dir.path.c_str(), 0755);
    ::chmod((shop.dir.path + "/ss.txt").c_str(), 0644);
    ::mkdir((shop.dir.path + "/folder").c_str(), 0755);
    const std::string garbage = "This is not a database, but it is long enough to look like a header.\n";
    shop.dir.write("garbage.sqlite3", garbage);
    ::mkdir((shop.dir.path + "/read-only").c_str(), 0755);
    const std::string old = shop.dir.path + "/read-only/old.sqlite3";
    ASSERT_EQ(request(shop, "POST", A, old).status, 0);
    const std::string oldBytes = readFile(old);
    ::chmod(old.c_str(), 0444);
    ::chmod((shop.dir.path + "/read-only").c_str(), 0555);

    for (const Case &c : cases) {
        // Memcheck would watch setpriv, not the program; the same error page
        // is watched in the cases before.
        if (!c.as.empty() && underMemcheck())
            continue;
        const std::string ledger = shop.dir.path + "/" + c.ledger;
        // The server's error log hears of it too, when asked.
        const std::vector<std::string> logErrors = {"ORVO_LOG_ERRORS=1"};
        const ProcessResult result = request(shop, "POST", B, ledger, c.as, logErrors);
        EXPECT_EQ(result.out.substr(0, STATUS_ERROR.size()), STATUS_ERROR) << c.what << "\n" << result.out;
        EXPECT_TRUE(contains(result.out, "<h1>Sandbox error</h1>\n<p>The OrderHash is valid, but the ledger could not "
                                         "record the order: " +
                                             c.reason + ".</p>\n<h2>Fields received</h2>"))
            << c.what << "\n" << result.out;
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.err, "OrvoSandbox: the ledger could not record a valid order: " + c.reason + "\n") << c.what;

        // WAL needs its index file beside the ledger even to read.
        const ProcessResult listing = request(shop, "GET", "", ledger, c.as, logErrors);
        EXPECT_EQ(listing.out.substr(0, STATUS_ERROR.size()), STATUS_ERROR) << c.what << "\n" << listing.out;
        EXPECT_TRUE(contains(listing.out, "<p>The ledger could not be read: " + c.reason + ".</p>\n"))
            << c.what << "\n" << listing.out;
        EXPECT_EQ(listing.status, 1) << c.what;
        EXPECT_EQ(listing.err, "OrvoSandbox: the ledger could not be read: " + c.reason + "\n") << c.what;
    }
    EXPECT_EQ(readFile(shop.dir.path + "/garbage.sqlite3"), garbage);
    EXPECT_EQ(readFile(old), oldBytes);
    ::chmod((shop.dir.path + "/read-only").c_str(), 0755);
}

// A ledger whose mode has a bit that the umask takes away (0664 under umask
// 022): SQLite tries to give its new -wal and -shm files that mode, which the
// program's filter refuses; the order is recorded all the same, and the
// files go at the end as ever.
TEST(OrvoSandboxLedger, RecordsInALedgerWhoseModeTheUmaskWouldNarrow)
{
    struct Umask {
        mode_t old = ::umask(022); // before the site starts, so that a responder has it too
        ~Umask() { ::umask(old); }
    } umask022;
    Shop shop;
    ASSERT_EQ(post(shop, A).status, 0);
    ASSERT_EQ(::chmod(shop.ledger.c_str(), 0664), 0);

    const ProcessResult result = post(shop, B);
    EXPECT_EQ(result.out.substr(0, STATUS_OK.size()), STATUS_OK) << result.out;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(ledgerRows(shop.ledger).size(), 2u);
    EXPECT_FALSE(std::ifstream(shop.ledger + "-wal").good()) << "a -wal file was left behind";
    const ProcessResult listing = list(shop);
    EXPECT_TRUE(contains(listing.out, "<p>2 orders received, newest first.</p>")) << listing.out;
}

// A FastCGI responder may write only in the ledger's folder it was started
// with (the site's): a request that names a ledger elsewhere gets 500 and the
// reason, and nothing is made there. Below that folder is still inside it.
TEST(OrvoSandboxLedger, FastCgiResponderKeepsToTheLedgerFolderItStartedWith)
{
    TestSite site(ORVOSANDBOX, SiteMode{true, underMemcheck()});
    site.setSecret(KEY);
    const TempDir elsewhere;
    const auto postTo = [&](const std::string &ledger) {
        return site.post(requestOf({"REQUEST_METHOD=POST", "ORVO_LEDGER=" + ledger,
                                    "CONTENT_LENGTH=" + std::to_string(A.size())},
                                   A));
    };
    const std::string outside = elsewhere.path + "/ledger.sqlite3";
    const ProcessResult refused = postTo(outside);
    EXPECT_EQ(refused.out.substr(0, STATUS_ERROR.size()), STATUS_ERROR) << refused.out;
    EXPECT_TRUE(contains(refused.out, "<p>The OrderHash is valid, but the ledger could not record the order: " +
                                          outside + " is outside the folder that this OrvoSandbox may write, which "
                                          "is only " + site.dir.path + " (the folder of ORVO_LEDGER in its own "
                                          "environment when it started, else of /var/lib/orvokit/ledger.sqlite3)."
                                          "</p>\n"))
        << refused.out;
    EXPECT_EQ(refused.status, 1);
    EXPECT_FALSE(std::ifstream(outside).good()) << "a ledger was made outside the folder";

    ::mkdir((site.dir.path + "/below").c_str(), 0755);
    const ProcessResult below = postTo(site.dir.path + "/below/ledger.sqlite3");
    EXPECT_EQ(below.out.substr(0, STATUS_OK.size()), STATUS_OK) << below.out;
    EXPECT_EQ(ledgerRows(site.dir.path + "/below/ledger.sqlite3").size(), 1u);
}

// Another process that holds the write lock makes a post wait; past the busy
// timeout the post fails with 500, and nothing of it is recorded, so that
// the same post later is a new order, not a repeat.
TEST(OrvoSandboxLedger, WaitsForAnotherWriterAndFailsPastTheTimeout)
{
    using namespace std::chrono;
    Shop shop;
    ASSERT_EQ(post(shop, A).status, 0);
    {
        Database holder(shop.ledger);
        holder.exec("BEGIN EXCLUSIVE");
        const auto start = steady_clock::now();
        const ProcessResult locked = post(shop, B);
        EXPECT_GE(steady_clock::now() - start, seconds(4)) << "it gave up without waiting";
        EXPECT_EQ(locked.out.substr(0, STATUS_ERROR.size()), STATUS_ERROR) << locked.out;
        EXPECT_TRUE(contains(locked.out, "could not record the order: database is locked.</p>")) << locked.out;
        EXPECT_EQ(locked.status, 1);

        // The ledger is in WAL mode: a writer holds up no reader.
        const ProcessResult listing = list(shop);
        EXPECT_TRUE(contains(listing.out, "<p>1 order received, newest first.</p>")) << listing.out;

        // A lock let go within the timeout only delays the post.
        ProcessResult waited;
        std::thread poster([&] { waited = post(shop, B); });
        std::this_thread::sleep_for(milliseconds(1500));
        holder.exec("COMMIT");
        poster.join();
        EXPECT_EQ(waited.out.substr(0, STATUS_OK.size()), STATUS_OK) << waited.out;
    }
    const std::vector<LedgerRow> rows = ledgerRows(shop.ledger);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].fields, B_FIELDS);
}

} // namespace
