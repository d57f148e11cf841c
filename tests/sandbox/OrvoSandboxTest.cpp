// OrvoSandbox as a web server runs it: CONTENT_LENGTH, the post on standard
// input, ss.txt in its working folder, a ledger in that folder; the answer's
// status and page out. The
// ".fastcgi" tests run the same cases through one FastCGI responder a test.
#include "SandboxPageText.h"
#include "TestSite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>

namespace {

const std::string MISMATCH = "<p>The OrderHash does not match the posted fields: a value was changed, "
                             "or a field was added, removed or moved.</p>\n";
const std::string NO_ORDER_HASH = "<p>No OrderHash was posted, or it was empty.</p>\n";

ProcessResult runSandbox(const TestSite &site, const std::string &post, const std::string &length,
                         const std::string &ledger = "ledger.sqlite3")
{
    std::vector<std::string> env = withLength(length);
    env.push_back("ORVO_LEDGER=" + site.dir.path + "/" + ledger);
    return site.post(requestOf(env, post));
}

ProcessResult runSandbox(const TestSite &site, const std::string &post)
{
    return runSandbox(site, post, std::to_string(post.size()));
}

// The page with the time its order was recorded, "YYYY-MM-DDTHH:MM:SS.mmmZ", as TIME.
std::string withoutTime(std::string page)
{
    const std::string before = "<p>Recorded in the ledger at ";
    const std::size_t at = page.find(before);
    if (at != std::string::npos && page.size() >= at + before.size() + 24)
        page.replace(at + before.size(), 24, "TIME");
    return page;
}

TEST(OrvoSandbox, WritesTheWholeValidPage)
{
    const TestSite site(ORVOSANDBOX);
    site.setSecret(KEY + "\n");
    const ProcessResult result = runSandbox(
        site, "submitButton=Submit&OrderHash=" + hashOf({"A1001", "<b>"}) + "&OrderNumber=A1001&Note=%3Cb%3E&Empty=");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(withoutTime(result.out),
              STATUS_OK + HEAD +
                  VALID +
                  "<p>The OrderHash matches the posted order fields.</p>\n"
                  "<p>Recorded in the ledger at TIME.</p>\n"
                  "<h2>Fields received</h2>\n"
                  "<table id=\"fields\">\n"
                  "<tr><th>Name</th><th>Value</th><th>Checked as</th></tr>\n"
                  "<tr><td>submitButton</td><td>Submit</td><td>submit button, not hashed</td></tr>\n"
                  "<tr><td>OrderHash</td><td>" +
                  hashOf({"A1001", "<b>"}) +
                  "</td><td>the OrderHash</td></tr>\n"
                  "<tr><td>OrderNumber</td><td>A1001</td><td>hashed</td></tr>\n"
                  "<tr><td>Note</td><td>&lt;b&gt;</td><td>hashed</td></tr>\n"
                  "<tr><td>Empty</td><td></td><td>empty, not hashed</td></tr>\n"
                  "</table>\n" +
                  LINK + END);
}

TEST(OrvoSandbox, ChecksTheSealAsTheOrvoWould)
{
    const std::string seal = hashOf({"A1001", "12.50", "Zo\xc3\xab M\xc3\xbcller", "\"<>&+%"});
    const std::string order = "&OrderNumber=A1001&Amount=12.50&CustomerName=Zo%C3%AB+M%C3%BCller"
                              "&Description=%22%3C%3E%26%2B%25";
    struct Case {
        const char *what;
        std::string post;
        std::string status;
        std::string verdict;
    };
    const Case cases[] = {
        {"as sealed, both submit buttons posted", "submitButton=Submit&OrderHash=" + seal + order +
                                                      "&submitButton=Submit",
         STATUS_OK, VALID},
        {"an empty field added: empty values are never sealed", "OrderHash=" + seal + order + "&Extra=", STATUS_OK,
         VALID},
        {"a field renamed: names are not sealed",
         "OrderHash=" + seal +
             "&Renamed=A1001&Amount=12.50&CustomerName=Zo%C3%AB+M%C3%BCller&Description=%22%3C%3E%26%2B%25",
         STATUS_OK, VALID},
        {"a value changed", "OrderHash=" + seal + "&OrderNumber=A1001&Amount=99.50&CustomerName=Zo%C3%AB+M%C3%BCller"
                                                  "&Description=%22%3C%3E%26%2B%25",
         STATUS_INVALID, INVALID + MISMATCH},
        {"a blank posted as %2B, a plus sign",
         "OrderHash=" + seal + "&OrderNumber=A1001&Amount=12.50&CustomerName=Zo%C3%AB%2BM%C3%BCller"
                               "&Description=%22%3C%3E%26%2B%25",
         STATUS_INVALID, INVALID + MISMATCH},
        {"a field added", "OrderHash=" + seal + order + "&Extra=1", STATUS_INVALID, INVALID + MISMATCH},
        {"a field removed", "OrderHash=" + seal + "&OrderNumber=A1001&Amount=12.50", STATUS_INVALID,
         INVALID + MISMATCH},
        {"two fields swapped", "OrderHash=" + seal + "&Amount=12.50&OrderNumber=A1001&CustomerName=Zo%C3%AB+M%C3%BCller"
                                                     "&Description=%22%3C%3E%26%2B%25",
         STATUS_INVALID, INVALID + MISMATCH},
        {"the OrderHash in capitals", "OrderHash=" + std::string(seal.size(), 'A') + order, STATUS_INVALID,
         INVALID + MISMATCH},
        {"the OrderHash cut short", "OrderHash=" + seal.substr(1) + order, STATUS_INVALID, INVALID + MISMATCH},
        {"no OrderHash", order.substr(1), STATUS_INVALID, INVALID + NO_ORDER_HASH},
        {"an empty OrderHash", "OrderHash=" + order, STATUS_INVALID, INVALID + NO_ORDER_HASH},
        {"a zero byte in a sealed value", "OrderHash=" + hashOf({"A1001"}) + "&OrderNumber=A1001%00x",
         STATUS_INVALID, INVALID + "<p>A hashed field holds a zero byte, which no sealed value can hold.</p>\n"},
        // SealForm treats a posted OrderHash as an order field and writes its
        // row after the seal's, so the first OrderHash is the seal.
        {"the order's own OrderHash field after the seal",
         "OrderHash=" + hashOf({"mine", "A1001"}) + "&OrderHash=mine&OrderNumber=A1001", STATUS_OK, VALID},
    };
    const TestSite site(ORVOSANDBOX);
    site.setSecret(KEY);
    for (const Case &c : cases) {
        // A ledger of its own: several cases post the same seal.
        const ProcessResult result =
            runSandbox(site, c.post, std::to_string(c.post.size()), "ledger-" + std::to_string(&c - cases) + ".sqlite3");
        EXPECT_EQ(result.out.substr(0, c.status.size()), c.status) << c.what;
        EXPECT_TRUE(contains(result.out, c.verdict)) << c.what << "\n" << result.out;
        EXPECT_EQ(result.status, c.status == STATUS_OK ? 0 : 1) << c.what;
        EXPECT_FALSE(contains(result.out, KEY)) << c.what;
    }
}

TEST(OrvoSandbox, ListsTheFieldsEscaped)
{
    const TestSite site(ORVOSANDBOX);
    site.setSecret(KEY);
    const ProcessResult result = runSandbox(site, "%3Cscript%3E=%22%26amp%3B%22&z=%00");
    EXPECT_TRUE(contains(result.out, "<tr><td>&lt;script&gt;</td><td>&quot;&amp;amp;&quot;</td><td>hashed</td></tr>\n"))
        << result.out;
    EXPECT_TRUE(contains(result.out, "<tr><td>z</td><td>&#xFFFD;</td><td>hashed</td></tr>\n")) << result.out;
    EXPECT_FALSE(contains(result.out, "<script>"));
}

TEST(OrvoSandbox, RefusesWhatItCannotCheck)
{
    const std::string post = "OrderHash=" + hashOf({"A1001"}) + "&OrderNumber=A1001";
    const std::string noPost = FAILED + "<p>No post could be read: the request had no usable Content-Length.</p>\n";
    const std::string readFailed = FAILED + "<p>The post could not be read: it ended before its Content-Length.</p>\n";
    const std::string noSecret =
        FAILED + "<p>No shared secret: store it as the first 32 bytes of ss.txt beside OrvoSandbox.</p>\n";
    std::string zeroFirst = KEY;
    zeroFirst[0] = '\0';
    struct Case {
        const char *what;
        std::string secret; // "-" for no file, "/" for a folder
        std::string length;
        std::string message;
    };
    const Case cases[] = {
        {"no ss.txt", "-", std::to_string(post.size()), noSecret},
        {"ss.txt a folder", "/", std::to_string(post.size()), noSecret},
        {"ss.txt of 31 bytes", KEY.substr(1), std::to_string(post.size()), noSecret},
        {"ss.txt starting with a zero byte", zeroFirst, std::to_string(post.size()),
         FAILED + "<p>No hash could be made with the shared secret in ss.txt.</p>\n"},
        {"no CONTENT_LENGTH", KEY, "", noPost},
        {"a length of 0", KEY, "0", noPost},
        {"a length that is no number", KEY, "abc", noPost},
        {"a negative length", KEY, "-5", noPost},
        {"a length padded with blanks", KEY, " 38", noPost},
        {"a length past 2^31 - 1", KEY, "2147483648", noPost},
        {"a length far past it", KEY, "99999999999999999999999", noPost},
        {"a lying length: 2,000,000,000 and a short post", KEY, "2000000000", readFailed},
    };
    const TestSite site(ORVOSANDBOX);
    for (const Case &c : cases) {
        site.setSecret(c.secret == "-" || c.secret == "/" ? std::nullopt : std::optional<std::string>(c.secret));
        if (c.secret == "/")
            mkdir((site.dir.path + "/ss.txt").c_str(), 0755);
        ProcessRun run = requestOf({}, post);
        if (!c.length.empty())
            run.env.push_back("CONTENT_LENGTH=" + c.length);
        const ProcessResult result = site.post(run);
        EXPECT_EQ(result.out.substr(0, STATUS_ERROR.size()), STATUS_ERROR) << c.what;
        EXPECT_TRUE(contains(result.out, c.message)) << c.what << "\n" << result.out;
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_FALSE(contains(result.out, KEY.substr(1))) << c.what;
    }
}

// With ORVO_LOG_ERRORS=1 every 500 of the sandbox's own failures (the secret,
// the hash) also writes one line to the server's error log, which its operator
// must see; a post that could not be read, the visitor's doing, only with
// "all". A 422 is its verdict on a visitor's order, the answer it exists to
// give, and leaves the log alone, as a valid seal does. Never the secret,
// never a posted value.
TEST(OrvoSandbox, TellsTheServersErrorLogOfItsOwnFailuresWhenAsked)
{
    const std::string post = "OrderHash=" + hashOf({"4111111111111111"}) + "&Card=4111111111111111";
    const std::string size = std::to_string(post.size());
    std::string zeroFirst = KEY;
    zeroFirst[0] = '\0';
    struct Case {
        const char *what;
        std::string setting;               // ORVO_LOG_ERRORS; "-" for unset
        std::optional<std::string> secret; // unset: no file; "/": a folder
        std::string body;
        std::string length; // empty: none
        std::string status;
        std::string line;
        std::string lineUnderLandlock = line; // a confined responder may not open a folder
    };
    const Case cases[] = {
        {"no ss.txt", "1", std::nullopt, post, size, STATUS_ERROR,
         "OrvoSandbox: no shared secret: ss.txt: No such file or directory\n"},
        {"ss.txt a folder", "1", "/", post, size, STATUS_ERROR, "OrvoSandbox: no shared secret: ss.txt: Is a directory\n",
         "OrvoSandbox: no shared secret: ss.txt: Permission denied\n"},
        {"ss.txt of 31 bytes", "1", KEY.substr(1), post, size, STATUS_ERROR,
         "OrvoSandbox: no shared secret: ss.txt: shorter than 32 bytes (31)\n"},
        {"ss.txt starting with a zero byte", "1", zeroFirst, post, size, STATUS_ERROR,
         "OrvoSandbox: no hash could be made with the shared secret: ss.txt starts with a zero byte, an empty key\n"},
        {"no CONTENT_LENGTH", "1", KEY, post, "", STATUS_ERROR, ""},
        {"a post shorter than its length", "1", KEY, post, "1000", STATUS_ERROR, ""},
        {"no CONTENT_LENGTH, all asked for", "all", KEY, post, "", STATUS_ERROR,
         "OrvoSandbox: no post could be read: no Content-Length, or not one from 1 to 2147483647\n"},
        {"a post shorter than its length, all asked for", "all", KEY, post, "1000", STATUS_ERROR,
         "OrvoSandbox: the post could not be read: it ended or failed before its Content-Length\n"},
        {"no ss.txt, all asked for", "all", std::nullopt, post, size, STATUS_ERROR,
         "OrvoSandbox: no shared secret: ss.txt: No such file or directory\n"},
        {"a verdict, all asked for", "all", KEY, "Card=4111111111111111", "21", STATUS_INVALID, ""},
        {"a value changed: a verdict, not a failure", "1", KEY, post + "0", std::to_string(post.size() + 1),
         STATUS_INVALID, ""},
        {"no OrderHash: a verdict, not a failure", "1", KEY, "Card=4111111111111111", "21", STATUS_INVALID, ""},
        {"a valid seal", "1", KEY, post, size, STATUS_OK, ""},
        {"the setting unset", "-", std::nullopt, post, size, STATUS_ERROR, ""},
        {"the setting 0", "0", std::nullopt, post, size, STATUS_ERROR, ""},
        {"the setting true", "true", std::nullopt, post, size, STATUS_ERROR, ""},
    };
    const TestSite site(ORVOSANDBOX);
    for (const Case &c : cases) {
        std::filesystem::remove_all(site.dir.path + "/ss.txt");
        if (c.secret == "/")
            mkdir((site.dir.path + "/ss.txt").c_str(), 0755);
        else
            site.setSecret(c.secret);
        // A ledger of its own, so that the valid seal is new.
        ProcessRun run = requestOf({"ORVO_LEDGER=" + site.dir.path + "/ledger-" + std::to_string(&c - cases) + ".sqlite3"},
                                   c.body);
        if (!c.length.empty())
            run.env.push_back("CONTENT_LENGTH=" + c.length);
        if (c.setting != "-")
            run.env.push_back("ORVO_LOG_ERRORS=" + c.setting);
        const ProcessResult result = site.post(run);
        EXPECT_EQ(result.out.substr(0, c.status.size()), c.status) << c.what;
        const bool landlockReason = underFastCgi() && result.err == c.lineUnderLandlock;
        EXPECT_EQ(result.err, landlockReason ? c.lineUnderLandlock : c.line) << c.what;
    }
}

// The link to the listing names the program at the address the server ran
// it as (SCRIPT_NAME), so that it works under an alias such as
// /orvo-sandbox, where a relative "OrvoSandbox" is no program. The server
// decoded that path: the link gives it back percent-encoded, and escaped
// for the attribute. Anything but a path from the site's root falls back to
// the relative link.
TEST(OrvoSandbox, LinksTheListingAtTheAddressItWasAskedAt)
{
    const struct {
        const char *what;
        std::optional<std::string> scriptName;
        std::string href;
    } cases[] = {
        {"no SCRIPT_NAME", std::nullopt, "OrvoSandbox"},
        {"an alias", "/orvo-sandbox", "/orvo-sandbox"},
        {"under cgi-bin", "/cgi-bin/OrvoSandbox", "/cgi-bin/OrvoSandbox"},
        {"blanks and an ampersand", "/shop & co/Orvo Sandbox", "/shop%20&amp;%20co/Orvo%20Sandbox"},
        {"markup", "/x\"><script>alert(1)</script>", "/x%22%3E%3Cscript%3Ealert(1)%3C/script%3E"},
        {"a query, a fragment and a percent sign", "/a?b#c%41", "/a%3Fb%23c%2541"},
        {"UTF-8 and a control character", "/z\xc3\xa9\n", "/z%C3%A9%0A"},
        {"another host", "//orvo.example/x", "OrvoSandbox"},
        {"another host, as browsers read a backslash", "/\\orvo.example/x", "OrvoSandbox"},
        {"a script URL", "javascript:alert(1)", "OrvoSandbox"},
        {"a relative path", "OrvoSandbox2", "OrvoSandbox"},
        {"empty", "", "OrvoSandbox"},
    };
    const TestSite site(ORVOSANDBOX);
    site.setSecret(KEY);
    const std::string post = "OrderHash=" + hashOf({"A1001"}) + "&OrderNumber=A1001";
    for (const auto &c : cases) {
        // The first post is valid, the others repeats: both pages link the listing.
        ProcessRun run = requestOf({"CONTENT_LENGTH=" + std::to_string(post.size()),
                                    "ORVO_LEDGER=" + site.dir.path + "/ledger.sqlite3"},
                                   post);
        if (c.scriptName)
            run.env.push_back("SCRIPT_NAME=" + *c.scriptName);
        const ProcessResult result = site.post(run);
        EXPECT_TRUE(contains(result.out, "</table>\n<p><a href=\"" + c.href + "\">All orders received</a></p>\n" + END))
            << c.what << "\n" << result.out;
    }
}

TEST(OrvoSandbox, DoesNotReportAValidSealItCouldNotWrite)
{
    const std::string post = "OrderHash=" + hashOf({"A1001"}) + "&OrderNumber=A1001";
    const struct {
        const char *what;
        std::string outputPath;
        bool closed;
    } sinks[] = {{"standard output on /dev/full", "/dev/full", false}, {"standard output closed", "", true}};
    for (const auto &sink : sinks) {
        TempDir dir;
        dir.write("ss.txt", KEY);
        ProcessRun run{{ORVOSANDBOX}, {"CONTENT_LENGTH=" + std::to_string(post.size())}, post, dir.path};
        run.outputPath = sink.outputPath;
        run.closeOutput = sink.closed;
        const ProcessResult result = runProcess(run);
        EXPECT_EQ(result.status, 1) << sink.what;
        EXPECT_EQ(result.err, "") << sink.what;
    }
}

TEST(OrvoSandbox, ReadsNoFurtherThanTheLength)
{
    // Bytes past CONTENT_LENGTH are not part of the post.
    const TestSite site(ORVOSANDBOX);
    site.setSecret(KEY);
    const std::string post = "OrderHash=" + hashOf({"A1001"}) + "&OrderNumber=A1001";
    const ProcessResult result = runSandbox(site, post + "&Extra=1", std::to_string(post.size()));
    EXPECT_EQ(result.out.substr(0, STATUS_OK.size()), STATUS_OK) << result.out;
}

// A huge post goes to the program from a file, so that the test's own memory
// stays out of the child's peak (see ProcessResult::peakMemoryKiB). The fields
// are views into the one decoded post, so memory is the post, read once, and
// a few words for each field: its two views, its role and its hash element
// (41 bytes).
TEST(OrvoSandbox, ChecksAHugePostWithinASmallMultipleOfIt)
{
    const struct {
        const char *what;
        std::string unit; // written this many times after the OrderHash
        std::size_t repeats;
    } cases[] = {
        {"a million fields of 4 bytes", "&f=1", 1000000},
        {"16 MiB of 20-byte fields", "&Item=A%41+123456789", 16 * 1024 * 1024 / 20},
    };
    const TestSite site(ORVOSANDBOX);
    site.setSecret(KEY);
    for (const auto &c : cases) {
        const std::string postPath = site.dir.path + "/post";
        const std::string head = "OrderHash=" + std::string(64, '0');
        {
            std::ofstream post(postPath, std::ios::binary);
            post << head;
            for (std::size_t i = 0; i < c.repeats; ++i)
                post << c.unit;
            ASSERT_TRUE(post.good());
        }
        const long long postSize = static_cast<long long>(head.size() + c.unit.size() * c.repeats);
        ProcessRun run = requestOf(withLength(std::to_string(postSize)), "");
        run.inputPath = postPath;
        const ProcessResult result = site.post(run);

        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.err, "") << c.what;
        EXPECT_EQ(result.out.substr(0, STATUS_INVALID.size()), STATUS_INVALID) << c.what;
        EXPECT_TRUE(contains(result.out, INVALID + MISMATCH)) << c.what;
        const std::string row = c.unit == "&f=1" ? "<tr><td>f</td><td>1</td><td>hashed</td></tr>\n"
                                                 : "<tr><td>Item</td><td>AA 123456789</td><td>hashed</td></tr>\n";
        std::size_t rows = 0;
        for (std::size_t at = result.out.find(row); at != std::string::npos; at = result.out.find(row, at + 1))
            ++rows;
        EXPECT_EQ(rows, c.repeats) << c.what;

        // Sanitizers, valgrind and qemu-user have memory of their own; a FastCGI
        // responder's is measured by the responder tests.
#ifndef ORVO_SANITIZE
        if (!underMemcheck() && !underFastCgi() && !underEmulation()) {
            const long long peak = result.peakMemoryKiB * 1024LL;
            const long long bound = 4 * 1024 * 1024 + 2 * postSize + 44 * static_cast<long long>(c.repeats);
            RecordProperty(std::string("peak_memory_bytes ") + c.what, std::to_string(peak));
            EXPECT_LE(peak, bound) << c.what << ": peak " << peak << " bytes for a post of " << postSize << " bytes";
        }
#endif
    }
}

} // namespace
