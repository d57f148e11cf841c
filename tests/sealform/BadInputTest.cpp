// SealForm as a process against hostile posts, lying lengths and broken secret
// files: each gets its defined page and status, whole, and nothing on standard
// error. Large posts also keep the program's memory near the post's size.
// The ".fastcgi" tests run the same cases through one FastCGI responder a test.
#include "ExpectedPage.h"
#include "TestSite.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sys/stat.h>

namespace {

const std::string KEY = "0123456789abcdef0123456789abcdef";

// Compares pages without printing megabytes when they differ.
::testing::AssertionResult samePage(const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    const std::size_t from = at < 80 ? 0 : at - 80;
    return ::testing::AssertionFailure()
           << "pages of " << actual.size() << " and " << expected.size() << " bytes differ at byte " << at
           << "\n  got:      " << ::testing::PrintToString(actual.substr(from, 160))
           << "\n  expected: " << ::testing::PrintToString(expected.substr(from, 160));
}

// A folder with SealForm's ss.txt (or none) in which the program runs.
struct Site : TestSite {
    Site() : TestSite(SEALFORM) {}

    ProcessResult post(const std::optional<std::string> &contentLength, const std::string &body,
                       const std::string &inputPath = "") const
    {
        ProcessRun run;
        run.input = body;
        run.inputPath = inputPath;
        if (contentLength)
            run.env.push_back("CONTENT_LENGTH=" + *contentLength);
        return TestSite::post(run);
    }
};

struct Case {
    const char *what;
    std::optional<std::string> contentLength; // none: unset; "=": the body's size
    std::string body;
    std::string page;
    int status;
};

void runCases(const Site &site, const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        const std::optional<std::string> length =
            c.contentLength == "=" ? std::to_string(c.body.size()) : c.contentLength;
        const ProcessResult result = site.post(length, c.body);
        EXPECT_TRUE(samePage(result.out, c.page)) << c.what;
        EXPECT_EQ(result.err, "") << c.what;
        EXPECT_EQ(result.status, c.status) << c.what;
    }
}

using namespace std::string_literals;

TEST(SealFormBadInput, BrokenEscapesAndZeroBytesInThePost)
{
    Site site;
    site.dir.write("ss.txt", KEY);
    runCases(site, {
        {"an escape cut short at the end stays as it is", "=", "OrvoUrl=u&a=1%4",
         formPage("u", {{"a", "1%4"}}, KEY), 0},
        {"a lone percent sign at the end", "=", "OrvoUrl=u&a=%", formPage("u", {{"a", "%"}}, KEY), 0},
        {"an escape cut short in the URL", "=", "a=1&OrvoUrl=u%2", formPage("u%2", {{"a", "1"}}, KEY), 0},
        {"a raw zero byte ends the post", "=", "OrvoUrl=u&a=1\0&b=2"s, formPage("u", {{"a", "1"}}, KEY), 0},
        {"a raw zero byte before the URL", "=", "a=1\0&OrvoUrl=u"s, errorPage(NO_URL), 1},
        {"a raw zero byte first", "=", "\0OrvoUrl=u"s, errorPage(NO_URL), 1},
        {"an escaped zero byte ends the post", "=", "OrvoUrl=u&a=1%00&b=2", formPage("u", {{"a", "1"}}, KEY), 0},
        {"an escaped zero byte before the URL", "=", "a=1%00&OrvoUrl=u", errorPage(NO_URL), 1},
        {"escapes of bytes that end names and values", "=", "OrvoUrl=u&a%3Db%26c=d",
         formPage("u", {{"a", "b"}, {"c", "d"}}, KEY), 0},
        {"non-hex escapes and bytes above 127", "=", "OrvoUrl=u&a=%G1%-1%zz\xff",
         formPage("u", {{"a", "\x01\xd1" "S\xff"}}, KEY), 0},
    });
}

TEST(SealFormBadInput, LyingAndMalformedContentLengths)
{
    Site site;
    site.dir.write("ss.txt", KEY);
    const std::string body = "OrvoUrl=u&a=1"; // 13 bytes
    const std::string sealed = formPage("u", {{"a", "1"}}, KEY);
    runCases(site, {
        {"unset", std::nullopt, body, errorPage(NO_LENGTH), 1},
        {"empty", "", body, errorPage(NO_LENGTH), 1},
        {"zero", "0", body, errorPage(NO_LENGTH), 1},
        {"negative", "-13", body, errorPage(NO_LENGTH), 1},
        {"minus one", "-1", body, errorPage(NO_LENGTH), 1},
        {"garbage", "abc", body, errorPage(NO_LENGTH), 1},
        {"two signs", "+-13", body, errorPage(NO_LENGTH), 1},
        {"a blank after the sign", "+ 13", body, errorPage(NO_LENGTH), 1},
        {"garbage after the digits", "13abc", body, sealed, 0},
        {"padded with white space and a plus sign", " \t\n\v\f\r+13", body, sealed, 0},
        {"a blank after the digits", "13 ", body, sealed, 0},
        {"leading zeros", "000000000000000000013", body, sealed, 0},
        {"shorter than the body: the rest is not read", "11", body, formPage("u", {}, KEY), 0},
        {"one more than the body", "14", body, errorPage(READ_FAILED), 1},
        {"two thousand million, with a short body", "2000000000", body, errorPage(READ_FAILED), 1},
        {"the largest 32-bit length", "2147483647", body, errorPage(READ_FAILED), 1},
        {"one past the largest 32-bit length", "2147483648", body, errorPage(NO_LENGTH), 1},
        {"a length that a 32-bit wrap would turn into 13", "4294967309", body, errorPage(NO_LENGTH), 1},
        {"far beyond any integer", "99999999999999999999999999999", body, errorPage(NO_LENGTH), 1},
        {"far below any integer", "-99999999999999999999999999999", body, errorPage(NO_LENGTH), 1},
        {"a length and no body", "13", "", errorPage(READ_FAILED), 1},
    });
}

TEST(SealFormBadInput, BrokenSecretFiles)
{
    const std::string body = "OrvoUrl=u&a=1";
    struct SecretCase {
        const char *what;
        std::optional<std::string> file; // none: ss.txt is a folder
        std::string page;
        int status;
    };
    const SecretCase cases[] = {
        {"a folder", std::nullopt, errorPage(NO_SECRET), 1},
        {"empty", "", errorPage(NO_SECRET), 1},
        {"31 bytes", KEY.substr(0, 31), errorPage(NO_SECRET), 1},
        {"31 bytes and a line end", KEY.substr(0, 31) + "\n", formPage("u", {{"a", "1"}}, KEY.substr(0, 31) + "\n"), 0},
        {"a zero byte first: an empty key", "\0"s + KEY.substr(1), errorPage(NO_HASH), 1},
        {"a zero byte inside ends the key", KEY.substr(0, 16) + "\0"s + KEY.substr(17),
         formPage("u", {{"a", "1"}}, KEY.substr(0, 16)), 0},
    };
    Site site;
    for (const SecretCase &c : cases) {
        site.setSecret(c.file);
        if (!c.file) {
            ASSERT_EQ(mkdir((site.dir.path + "/ss.txt").c_str(), 0700), 0);
        }
        const ProcessResult result = site.post(std::to_string(body.size()), body);
        EXPECT_TRUE(samePage(result.out, c.page)) << c.what;
        EXPECT_EQ(result.err, "") << c.what;
        EXPECT_EQ(result.status, c.status) << c.what;
    }
}

// Large posts go to the program from a file, so that the test's own memory
// stays out of the child's peak (see ProcessResult::peakMemoryKiB).
struct LargeCase {
    const char *name;
    std::string contentLength; // empty: the post's size
    std::string head;          // written once
    std::string unit;          // then written this many times
    std::size_t repeats;
    int status;
    long long memoryBound(long long postSize) const;
    std::string expectedPage() const;
};

// What a run may hold: the runtime's few MiB, the post twice over, and the
// bookkeeping of each field (about 24 bytes: its item and its hash element).
long long LargeCase::memoryBound(long long postSize) const
{
    const long long fields = std::string(name) == "MillionFields" ? static_cast<long long>(repeats) : 1;
    return 4 * 1024 * 1024 + 2 * postSize + 24 * fields;
}

std::string LargeCase::expectedPage() const
{
    const std::string what = name;
    if (what == "MillionFields")
        return formPage("u", std::vector<Row>(repeats, {"f", "1"}), KEY);
    if (what == "Value32MiB") {
        std::string value;
        value.reserve(repeats * 3);
        for (std::size_t i = 0; i < repeats; ++i)
            value += "x A";
        return formPage("u", {{"v", value}}, KEY);
    }
    return errorPage(READ_FAILED);
}

std::ostream &operator<<(std::ostream &out, const LargeCase &c) { return out << c.name; }

class SealFormLargePost : public ::testing::TestWithParam<LargeCase> {};

TEST_P(SealFormLargePost, GetsItsPageWithinASmallMultipleOfThePost)
{
    const LargeCase &c = GetParam();
    Site site;
    site.dir.write("ss.txt", KEY);
    const std::string postPath = site.dir.path + "/post";
    {
        std::ofstream post(postPath, std::ios::binary);
        post << c.head;
        for (std::size_t i = 0; i < c.repeats; ++i)
            post << c.unit;
        ASSERT_TRUE(post.good());
    }
    const long long postSize = static_cast<long long>(c.head.size() + c.unit.size() * c.repeats);

    const ProcessResult result =
        site.post(c.contentLength.empty() ? std::to_string(postSize) : c.contentLength, "", postPath);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(samePage(result.out, c.expectedPage()));

    // Sanitizers, valgrind and qemu-user have memory of their own; a FastCGI responder's
    // is measured by the responder tests.
#ifndef ORVO_SANITIZE
    if (!underMemcheck() && !underFastCgi() && !underEmulation()) {
        const long long peak = result.peakMemoryKiB * 1024LL;
        RecordProperty("peak_memory_bytes", std::to_string(peak));
        RecordProperty("post_bytes", std::to_string(postSize));
        EXPECT_LE(peak, c.memoryBound(postSize))
            << "peak " << peak << " bytes for a post of " << postSize << " bytes";
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Posts, SealFormLargePost,
    ::testing::Values(
        // 4 bytes a field: the item list, not the text, is what grows.
        LargeCase{"MillionFields", "", "OrvoUrl=u", "&f=1", 1000000, 0},
        LargeCase{"Value32MiB", "", "OrvoUrl=u&v=", "x+%41", 32 * 1024 * 1024 / 5, 0},
        // Memory follows the bytes that arrive, not the length claimed.
        LargeCase{"LyingLength2e9", "2000000000", "OrvoUrl=u&a=", "1", 1000, 1}),
    [](const ::testing::TestParamInfo<LargeCase> &test) { return std::string(test.param.name); });

} // namespace
