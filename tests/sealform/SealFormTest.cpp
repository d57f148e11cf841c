// SealForm run as a web server runs it: a folder with its own ss.txt as the
// working directory, CONTENT_LENGTH in the environment, the post on standard
// input; as a CGI program, and once more (the ".fastcgi" tests) as a FastCGI
// responder that serves each test's whole table. Every case compares the
// whole page, byte for byte.
#include "ExpectedPage.h"
#include "TestSite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace {

// One post and the answer it must get. Only body, contentLength and secretFile shape the request;
// page and status are compared afterwards, and what names the case in a failure message. Status 0
// goes with a sealed form, 1 with an error page.
struct Case {
    const char *what;
    std::string body;
    std::string page;
    int status;
    std::optional<std::string> contentLength = std::nullopt; // unset: the body's length
    std::optional<std::string> secretFile = TEST_SECRET + "\n";
};

// Its meaning depends on its place in a Case: as contentLength it asks for the body's real length,
// as secretFile for no ss.txt at all.
const std::optional<std::string> UNSET = std::nullopt;

// The site's ss.txt is the case's before its post.
ProcessResult runSealForm(const TestSite &site, const Case &c, bool lengthUnset = false)
{
    // Written before every post, so a case never sees the secret of the case before it. The
    // FastCGI run serves a whole table from one responder, so these cases pass there only if a
    // changed secret takes effect with the next post.
    site.setSecret(c.secretFile);
    ProcessRun run = requestOf({}, c.body);
    // An unset contentLength already stands for the real length, so leaving the variable out needs
    // its own flag. For the 13 bytes of "OrvoUrl=u&a=1" the entry is CONTENT_LENGTH=13, while an
    // empty contentLength gives the variable with no value.
    if (!lengthUnset)
        run.env.push_back("CONTENT_LENGTH=" + c.contentLength.value_or(std::to_string(c.body.size())));
    return site.post(run);
}

// Uses EXPECT and not ASSERT, so one wrong page does not hide the cases after it. Standard error
// must be empty even for error pages, since these requests do not set ORVO_LOG_ERRORS.
void expectPage(const Case &c, const ProcessResult &result)
{
    EXPECT_EQ(result.out, c.page) << c.what;
    EXPECT_EQ(result.err, "") << c.what;
    EXPECT_EQ(result.status, c.status) << c.what;
}

const std::string ORDER = "OrvoUrl=https%3A%2F%2Forvo.example%2Fpay&OrderNumber=A1001&Amount=12.50&submitButton=Submit";
// The URL and the submit button are missing here because they get no row and are not hashed. The
// rest keep the order of the post, which is also the order of hashing.
const std::vector<Row> ORDER_ROWS = {{"OrderNumber", "A1001"}, {"Amount", "12.50"}};

TEST(SealForm, SealsAnOrder)
{
    const TestSite site(SEALFORM);
    // Two Case objects are used: the first holds the expectation, the second only supplies the
    // body with the default length and secret. Its empty page and its status are never compared.
    expectPage({"an order", ORDER, formPage("https://orvo.example/pay", ORDER_ROWS), 0},
               runSealForm(site, {"", ORDER, "", 0}));
}

// Rows follow the order of the post, not of the names: b=2&a=1 must give b before a, in the table
// and in the hash. A field is split at its first equals sign, so k=a=b is k with the value a=b.
// Escaping belongs to the page alone: %222%22 is hashed as a 2 between plain quotation marks.
TEST(SealForm, ChoosesTheFieldsToHashAndShow)
{
    const Case cases[] = {
        {"the last non-empty OrvoUrl wins", "OrvoUrl=u1&OrvoUrl=u2&OrvoUrl=&a=1", formPage("u2", {{"a", "1"}}), 0},
        {"buttons, empty values and names without values are left out",
         "OrvoUrl=u&submitButton=Submit&b=2&a=1&c=&d", formPage("u", {{"b", "2"}, {"a", "1"}}), 0},
        {"a repeated name gives a row each", "OrvoUrl=u&a=1&a=2", formPage("u", {{"a", "1"}, {"a", "2"}}), 0},
        {"an empty name is an ordinary field", "OrvoUrl=u&=v", formPage("u", {{"", "v"}}), 0},
        {"a posted OrderHash is an ordinary field", "OrvoUrl=u&OrderHash=x",
         formPage("u", {{"OrderHash", "x"}}), 0},
        {"names compare case-sensitively", "OrvoUrl=u&orvourl=v&SubmitButton=w",
         formPage("u", {{"orvourl", "v"}, {"SubmitButton", "w"}}), 0},
        {"an encoded name is decoded before it is compared", "Orvo%55rl=u&a=1", formPage("u", {{"a", "1"}}), 0},
        {"the URL alone gives only the OrderHash row", "OrvoUrl=u", formPage("u", {}), 0},
        {"values and names are escaped on the page, hashed as posted",
         "OrvoUrl=%2Fpay%3Fa%3D%22%3C1%3E%22&b=%222%22&%3Cb%3E=%22x%22+%3C%3E",
         formPage("/pay?a=\"<1>\"", {{"b", "\"2\""}, {"<b>", "\"x\" <>"}}), 0},
        {"a value may hold equals signs", "OrvoUrl=u&k=a=b", formPage("u", {{"k", "a=b"}}), 0},
        {"bytes are passed through with no character set assumed", "OrvoUrl=u&name=Jos%C3%A9+M%FCller",
         formPage("u", {{"name", "Jos\xC3\xA9 M\xFCller"}}), 0},
    };
    // One site serves the whole table, so the cases also show that nothing from one post leaks
    // into the next.
    const TestSite site(SEALFORM);
    for (const Case &c : cases)
        expectPage(c, runSealForm(site, c));
}

// The whole post is decoded first and only then cut at ampersands and equals signs. So a+b%3Dc
// becomes "a b=c", a field "a b" with the value c, and x=1%262=3 becomes x=1&2=3, two fields.
// Splitting first would give other rows and another hash.
TEST(SealForm, DecodesBeforeItSplits)
{
    // The malformed escapes pin down exact bytes: %G1 gives 0x01, as if G counted 16 (16 * 16 + 1
    // = 257, low byte 1), and %-1 gives 0xD1, as if the minus sign counted -3 (-48 + 1 = -47). The
    // raw zero byte needs the explicit length 19, since a string built from the bare literal would
    // stop at that byte.
    const Case cases[] = {
        {"plus and an encoded equals sign", "OrvoUrl=u&a+b%3Dc", formPage("u", {{"a b", "c"}}), 0},
        {"an encoded ampersand splits", "OrvoUrl=u&x=1%262=3", formPage("u", {{"x", "1"}, {"2", "3"}}), 0},
        {"hex digits of either case", "OrvoUrl=u&v=%41%61%4a%4A", formPage("u", {{"v", "AaJJ"}}), 0},
        {"a malformed escape still gives one byte", "OrvoUrl=u&v=%G1%-1", formPage("u", {{"v", "\x01\xD1"}}), 0},
        {"an escape cut short by the end stays as it is", "OrvoUrl=u&v=1%4", formPage("u", {{"v", "1%4"}}), 0},
        {"a lone percent sign at the end stays", "OrvoUrl=u&v=%", formPage("u", {{"v", "%"}}), 0},
        {"%00 ends the post", "OrvoUrl=u&a=1%00&b=2", formPage("u", {{"a", "1"}}), 0},
        {"a raw zero byte ends the post", std::string("OrvoUrl=u&a=1\0&b=2", 19), formPage("u", {{"a", "1"}}), 0},
        {"runs of ampersands give no fields", "&&OrvoUrl=u&&&a=1&&", formPage("u", {{"a", "1"}}), 0},
    };
    const TestSite site(SEALFORM);
    for (const Case &c : cases)
        expectPage(c, runSealForm(site, c));
}

// The length decides where the post ends, even in the middle of a field. Twelve bytes of
// OrvoUrl=u&a=1&b=2 end after "a=", an empty value that gets no row; thirteen include the 1 and
// give the row a=1. In both, b=2 is never seen.
TEST(SealForm, ReadsExactlyContentLengthBytes)
{
    // Two kinds of failure are kept apart. A usable number larger than the post is a failed read:
    // 14 for a body of 13 bytes. A value that gives no number from 1 to 2147483647 counts as no
    // length, so 2147483648, one too many, gets the other message, which has no explanation lines.
    const Case cases[] = {
        {"digits up to the first other character", "OrvoUrl=u&a=1&b=2", formPage("u", {}), 0, "12abc"},
        {"leading white space and a plus sign", "OrvoUrl=u&a=1&b=2", formPage("u", {}), 0, " \t+12"},
        {"a shorter length uses only that many bytes", "OrvoUrl=u&a=1&b=2", formPage("u", {{"a", "1"}}), 0, "13"},
        {"a longer length than the post", "OrvoUrl=u&a=1", errorPage(READ_FAILED), 1, "14"},
        {"a lying length of two thousand million", "OrvoUrl=u&a=1", errorPage(READ_FAILED), 1, "2000000000"},
        {"no input at all", "", errorPage(READ_FAILED), 1, "5"},
        {"zero", "OrvoUrl=u&a=1", errorPage(NO_LENGTH), 1, "0"},
        {"no digits", "OrvoUrl=u&a=1", errorPage(NO_LENGTH), 1, "abc"},
        {"empty", "OrvoUrl=u&a=1", errorPage(NO_LENGTH), 1, ""},
        {"negative", "OrvoUrl=u&a=1", errorPage(NO_LENGTH), 1, "-12"},
        {"past the 32-bit range", "OrvoUrl=u&a=1", errorPage(NO_LENGTH), 1, "2147483648"},
        {"far past any range", "OrvoUrl=u&a=1", errorPage(NO_LENGTH), 1, "99999999999999999999999"},
    };
    const TestSite site(SEALFORM);
    for (const Case &c : cases)
        expectPage(c, runSealForm(site, c));

    // Cannot be a row of the table, where an unset contentLength means the body's length; the flag
    // passed below leaves the variable out.
    const Case unset{"CONTENT_LENGTH unset", "OrvoUrl=u&a=1", errorPage(NO_LENGTH), 1};
    expectPage(unset, runSealForm(site, unset, true));
}

// The URL is judged after decoding and by its scheme: http, https and relative addresses pass. The
// spelt-out script URL decodes to a space, a 0x01 byte, a tab inside the word and a line feed
// before the colon, which browsers drop when they read a scheme. In /pay:now the slash comes
// before the colon, so there is no scheme. Accepted URLs appear as posted, HTTP in capitals
// included.
TEST(SealForm, RefusesAPostWithoutAUsableUrl)
{
    const Case cases[] = {
        {"no OrvoUrl field", "a=1", errorPage(NO_URL), 1},
        {"only an empty OrvoUrl", "OrvoUrl=&a=1", errorPage(NO_URL), 1},
        {"only ampersands", "&&&", errorPage(NO_URL), 1},
        {"the URL check comes before the secret", "a=1", errorPage(NO_URL), 1, UNSET, UNSET},
        {"a script URL", "OrvoUrl=javascript:alert(1)&a=1", errorPage(NO_URL), 1},
        {"a script URL spelt as a browser still reads it", "OrvoUrl=+%01JaVa%09Script%0A:alert(1)&a=1",
         errorPage(NO_URL), 1},
        {"a data URL", "OrvoUrl=data:text/html,hi&a=1", errorPage(NO_URL), 1},
        {"a vbscript URL", "OrvoUrl=vbscript:msgbox&a=1", errorPage(NO_URL), 1},
        // Digits and '+' belong to a scheme as a browser reads one (after its
        // first letter): the URL is not a relative one that passes.
        {"a scheme with a plus sign", "OrvoUrl=a%2Bb:alert(1)&a=1", errorPage(NO_URL), 1},
        {"a scheme with a digit", "OrvoUrl=x1:alert(1)&a=1", errorPage(NO_URL), 1},
        {"the last URL decides", "OrvoUrl=https://ok/&OrvoUrl=javascript:x&a=1", errorPage(NO_URL), 1},
        {"http in capitals is http", "OrvoUrl=HTTP://orvo/&a=1", formPage("HTTP://orvo/", {{"a", "1"}}), 0},
        {"a path with a colon after a slash is relative", "OrvoUrl=/pay:now&a=1",
         formPage("/pay:now", {{"a", "1"}}), 0},
        {"a protocol-relative URL", "OrvoUrl=//orvo/pay&a=1", formPage("//orvo/pay", {{"a", "1"}}), 0},
    };
    const TestSite site(SEALFORM);
    for (const Case &c : cases)
        expectPage(c, runSealForm(site, c));
}

// Bytes after the 32nd are ignored, so a line end after the secret does no harm; the default
// secret of the other cases relies on this. The length is checked on the file and the key is then
// read as a C string: "abc", a zero byte and 28 times z make 32 bytes and pass, yet the key is
// only "abc".
TEST(SealForm, TakesTheFirst32BytesOfSsTxtAsTheSecret)
{
    // 26 letters and 6 digits; substr(1) makes the 31 bytes that are one too few, and with a blank
    // in front 32 again.
    const std::string thirtyTwo = "abcdefghijklmnopqrstuvwxyz012345";
    const std::string hundred(100, 'k');
    const Case cases[] = {
        {"exactly 32 bytes", "OrvoUrl=u&a=1", formPage("u", {{"a", "1"}}, thirtyTwo), 0, UNSET, thirtyTwo},
        {"32 bytes and a line end", "OrvoUrl=u&a=1", formPage("u", {{"a", "1"}}, thirtyTwo), 0, UNSET,
         thirtyTwo + "\r\n"},
        {"100 bytes", "OrvoUrl=u&a=1", formPage("u", {{"a", "1"}}, hundred.substr(0, 32)), 0, UNSET, hundred},
        {"blanks are kept", "OrvoUrl=u&a=1", formPage("u", {{"a", "1"}}, " " + thirtyTwo.substr(1)), 0, UNSET,
         " " + thirtyTwo.substr(1)},
        {"a zero byte ends the secret early", "OrvoUrl=u&a=1", formPage("u", {{"a", "1"}}, "abc"), 0, UNSET,
         std::string("abc\0", 4) + std::string(28, 'z')},
        {"31 bytes", "OrvoUrl=u&a=1", errorPage(NO_SECRET), 1, UNSET, thirtyTwo.substr(1)},
        {"an empty file", "OrvoUrl=u&a=1", errorPage(NO_SECRET), 1, UNSET, ""},
        {"no file", "OrvoUrl=u&a=1", errorPage(NO_SECRET), 1, UNSET, UNSET},
        {"a secret that starts with a zero byte gives no hash", "OrvoUrl=u&a=1", errorPage(NO_HASH), 1, UNSET,
         std::string(32, '\0')},
    };
    const TestSite site(SEALFORM);
    for (const Case &c : cases)
        expectPage(c, runSealForm(site, c));
}

TEST(SealForm, TreatsAFolderNamedSsTxtAsNoSecret)
{
    const TestSite site(SEALFORM);
    // Made by hand, and the request sent without runSealForm, because that would call setSecret,
    // which deals in file contents and not in folders.
    std::filesystem::create_directory(site.dir.path + "/ss.txt");
    const std::string body = "OrvoUrl=u&a=1";
    const ProcessResult result = site.post(requestOf(withLength(std::to_string(body.size())), body));
    expectPage({"ss.txt is a folder", body, errorPage(NO_SECRET), 1}, result);
}

// With ORVO_LOG_ERRORS=1 each error page of a fault on the server's side
// (no usable secret, no hash) also writes one line to the server's error log
// (standard error; a responder's error stream); with "all", so does each
// error page that a visitor caused (no length, a short post, no OrvoUrl),
// which "1" leaves out, since any crawler's GET is one. The page stays byte
// for byte what it was. The line names the secret's file and the system's
// reason, never the secret nor a posted value. Any other value of the setting
// leaves standard error empty, as it is without it.
TEST(SealForm, TellsTheServersErrorLogOfServerFaultsAndOfVisitorErrorsWhenAsked)
{
    // Apart from Case because here an unset length means no variable at all, and standard error
    // has an expected text. lineUnderLandlock starts as a copy of line, so it must stay declared
    // after it: members are initialised in the order of declaration.
    struct LogCase {
        const char *what;
        std::string setting; // ORVO_LOG_ERRORS; "-" for unset
        std::string body;
        std::optional<std::string> length; // unset: none at all
        std::optional<std::string> secret; // ss.txt; unset: no file; "/": a folder
        std::string page;
        std::string line;
        // A confined responder's Landlock lets it read files below its
        // folder, not open folders, so the kernel gives another reason.
        std::string lineUnderLandlock = line;
    };
    // The card number is in the post so that the exact comparison of standard error also proves
    // that no posted value gets into the log line.
    const std::string order = "OrvoUrl=u&Card=4111111111111111";
    const std::string size = std::to_string(order.size());
    const std::string secret = TEST_SECRET + "\n";
    const std::string scriptUrl = "OrvoUrl=javascript:alert(4111)&Card=4111111111111111";
    // The visitor's errors appear twice with the same post: silent under "1", one line each under
    // "all". The rows from "the setting unset" on repeat the missing ss.txt, a fault that "1" does
    // log, so their empty line can only come from the setting.
    const LogCase cases[] = {
        {"no CONTENT_LENGTH (a visitor's GET)", "1", order, std::nullopt, secret, errorPage(NO_LENGTH), ""},
        {"a post shorter than its length", "1", order, "1000", secret, errorPage(READ_FAILED), ""},
        {"a script URL", "1", scriptUrl, std::to_string(scriptUrl.size()), secret, errorPage(NO_URL), ""},
        {"no CONTENT_LENGTH, all asked for", "all", order, std::nullopt, secret, errorPage(NO_LENGTH),
         "SealForm: no Content-Length, or not one from 1 to 2147483647\n"},
        {"a post shorter than its length, all asked for", "all", order, "1000", secret, errorPage(READ_FAILED),
         "SealForm: failed to read the post: it ended or failed before its Content-Length, or memory ran out\n"},
        {"a script URL, all asked for", "all", scriptUrl, std::to_string(scriptUrl.size()), secret, errorPage(NO_URL),
         "SealForm: ORVO URL not found: no OrvoUrl field with an http, https or relative address\n"},
        {"no ss.txt, all asked for", "all", order, size, std::nullopt, errorPage(NO_SECRET),
         "SealForm: no shared secret: ss.txt: No such file or directory\n"},
        {"no ss.txt", "1", order, size, std::nullopt, errorPage(NO_SECRET),
         "SealForm: no shared secret: ss.txt: No such file or directory\n"},
        {"ss.txt a folder", "1", order, size, "/", errorPage(NO_SECRET),
         "SealForm: no shared secret: ss.txt: Is a directory\n",
         "SealForm: no shared secret: ss.txt: Permission denied\n"},
        {"ss.txt of 31 bytes", "1", order, size, TEST_SECRET.substr(1), errorPage(NO_SECRET),
         "SealForm: no shared secret: ss.txt: shorter than 32 bytes (31)\n"},
        {"an empty ss.txt", "1", order, size, "", errorPage(NO_SECRET),
         "SealForm: no shared secret: ss.txt: shorter than 32 bytes (0)\n"},
        {"ss.txt starting with a zero byte", "1", order, size, std::string(32, '\0'), errorPage(NO_HASH),
         "SealForm: unable to generate an OrderHash: ss.txt starts with a zero byte, an empty key\n"},
        {"a sealed form is no error", "1", order, size, secret,
         formPage("u", {{"Card", "4111111111111111"}}), ""},
        {"the setting unset", "-", order, size, std::nullopt, errorPage(NO_SECRET), ""},
        {"the setting 0", "0", order, size, std::nullopt, errorPage(NO_SECRET), ""},
        {"the setting empty", "", order, size, std::nullopt, errorPage(NO_SECRET), ""},
        {"the setting yes", "yes", order, size, std::nullopt, errorPage(NO_SECRET), ""},
        {"the setting 11", "11", order, size, std::nullopt, errorPage(NO_SECRET), ""},
        {"the setting ALL", "ALL", order, size, std::nullopt, errorPage(NO_SECRET), ""},
    };
    const TestSite site(SEALFORM);
    for (const LogCase &c : cases) {
        // The case before may have left a folder, which needs remove_all; it also accepts a file
        // or nothing at all.
        std::filesystem::remove_all(site.dir.path + "/ss.txt");
        // An unset optional is not equal to "/", so a case without a file goes on to setSecret.
        if (c.secret == "/")
            std::filesystem::create_directory(site.dir.path + "/ss.txt");
        else
            site.setSecret(c.secret);
        ProcessRun run = requestOf({}, c.body);
        if (c.length)
            run.env.push_back("CONTENT_LENGTH=" + *c.length);
        // An empty setting is passed on as a variable without a value, which is a different case
        // from no variable; hence the dash for unset.
        if (c.setting != "-")
            run.env.push_back("ORVO_LOG_ERRORS=" + c.setting);
        const ProcessResult result = site.post(run);
        EXPECT_EQ(result.out, c.page) << c.what;
        // The second wording is accepted only from a FastCGI responder, and the first one still
        // passes there. In rows that give no second wording both texts are equal, so nothing is
        // relaxed for them.
        const bool landlockReason = underFastCgi() && result.err == c.lineUnderLandlock;
        EXPECT_EQ(result.err, landlockReason ? c.lineUnderLandlock : c.line) << c.what;
        // The status is derived from the page: this one sealed form gives 0, every other page 1. A
        // new row with a different sealed form would be expected to end with 1 unless this
        // comparison is widened too.
        EXPECT_EQ(result.status, c.page == formPage("u", {{"Card", "4111111111111111"}}) ? 0 : 1) << c.what;
    }
}

TEST(SealForm, KeepsEveryFieldOfALargeOrder)
{
    // Past the item list's first capacities (50, 100, 150).
    std::string body = "OrvoUrl=u";
    std::vector<Row> rows;
    // With OrvoUrl the post holds 152 items, more than the 150 that the third capacity step has
    // room for. Each pass adds text such as &f1=v1 and the matching row, so a field lost or moved
    // while the list grows changes both table and hash.
    for (int i = 1; i <= 151; ++i) {
        const std::string n = std::to_string(i);
        body.append("&f").append(n).append("=v").append(n);
        rows.emplace_back(std::string("f").append(n), std::string("v").append(n));
    }
    const TestSite site(SEALFORM);
    expectPage({"151 fields", body, formPage("u", rows), 0}, runSealForm(site, {"", body, "", 0}));
}

TEST(SealForm, ReadsAPostThatArrivesInPieces)
{
    // A pipe delivers a large post in many short reads.
    std::string value(3 * 1024 * 1024, 'x');
    // The name part adds 14 bytes to the value's 3145728, so the length sent is 3145742. A reader
    // that took its first short read for the whole post would fail here.
    const std::string body = "OrvoUrl=u&big=" + value;
    const TestSite site(SEALFORM);
    expectPage({"3 MiB in one value", body, formPage("u", {{"big", value}}), 0},
               runSealForm(site, {"", body, "", 0}));
}

} // namespace

namespace {

// Where a page can fail to go: a full disk, and no standard output at all.
struct Sink {
    const char *what;
    std::string outputPath;
    bool closed;
};
// /dev/full accepts the open and refuses every write for lack of space; with the output closed
// there is no descriptor to write to.
const Sink UNWRITABLE[] = {{"standard output on /dev/full", "/dev/full", false},
                           {"standard output closed", "", true}};

// A small page waits in the buffer, so its failure shows only when the buffer is flushed at the
// end; the large one already fails on the way. Both must reach the exit status, since a server
// could otherwise take a cut or empty page for success.
TEST(SealForm, EndsWithStatusOneWhenThePageCannotBeWritten)
{
    // A page that fits the output buffer, one that passes through it in
    // pieces, and an error page: none of them may pass for a sealed form.
    const std::string large = "OrvoUrl=u&big=" + std::string(200 * 1024, 'x');
    // The page texts stay empty because no page can arrive; the loop looks only at status and
    // standard error.
    const Case pages[] = {
        {"an order", ORDER, "", 1},
        {"an order larger than the output buffer", large, "", 1},
        {"an error page", "a=1", "", 1},
    };
    for (const Sink &sink : UNWRITABLE) {
        for (const Case &c : pages) {
            TempDir dir;
            dir.write("ss.txt", TEST_SECRET);
            // Started directly and not through a TestSite, because the test replaces the program's
            // own standard output. The temporary folder is the working directory, where ss.txt is
            // looked up.
            ProcessRun run{{SEALFORM}, {"CONTENT_LENGTH=" + std::to_string(c.body.size())}, c.body, dir.path};
            run.outputPath = sink.outputPath;
            run.closeOutput = sink.closed;
            const ProcessResult result = runProcess(run);
            EXPECT_EQ(result.status, 1) << c.what << ", " << sink.what;
            EXPECT_EQ(result.err, "") << c.what << ", " << sink.what;
        }
    }
}

} // namespace
