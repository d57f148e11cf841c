// The order-hash library against the published vectors and against Python's
// own HMAC over the same framing.
#include "OrvoTools.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// All the published vectors below are hashes under this one key, so changing it invalidates every
// expected value in the tests that use it.
const char *const KEY = "0123456789abcdef0123456789abcdef";

// The hash has to go back through the library's own DestroyHash, not delete, which is unique_ptr's
// default. unique_ptr skips the deleter for a null pointer.
struct HashDeleter {
    void operator()(char *hash) const { DestroyHash(hash); }
};
using Hash = std::unique_ptr<char, HashDeleter>;

// The list only borrows the strings' buffers, so elements must outlive the call. Being passed as C
// strings, an element or key with a zero byte inside would be cut short there. A null result comes
// back as "(null)", which can't be mistaken for a hex hash.
std::string hashOf(const std::vector<std::string> &elements, const std::string &key)
{
    std::vector<const char *> list;
    for (const std::string &e : elements)
        list.push_back(e.c_str());
    // The null pointer ends the list. With no elements it is the only entry, which is the empty
    // list, not a null list.
    list.push_back(nullptr);
    Hash hash(GenerateHash(list.data(), key.c_str()));
    return hash ? hash.get() : "(null)";
}

// An empty string becomes "-", since a blank between two spaces would be lost when the line is
// split into words.
std::string hex(const std::string &bytes)
{
    if (bytes.empty())
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a byte from 0x80 up held in a signed char would give a negative index. For
    // 0xC3 the digits are 12 and 3, "c3".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct Vector {
    std::vector<std::string> elements;
    const char *hash;
};

TEST(OrvoTools, MatchesThePublishedVectors)
{
    // {} against {""}, and {"ab", "c"} against {"a", "bc"}, join to the same text yet must hash
    // differently.
    const Vector vectors[] = {
        {{"A1001", "12.50"}, "3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3"},
        {{}, "796cd3078af14636753d26b3b5555422ff55a3e261cf847b48e95371b9bd0aa2"},
        {{""}, "8a2ff90d899794d4150bde58107fb62992d66cdb6ca12f5fa231a25f58714281"},
        {{"ab", "c"}, "f707c64a98ee21a9a0d852151c74a908e3830f90c9e22eeaaac845d237a028ce"},
        {{"a", "bc"}, "6494c3837eec2abd9fe4f8e487b3a3e72d35a753f526e95d8824e91f569058c8"},
    };
    for (const Vector &v : vectors)
        EXPECT_EQ(hashOf(v.elements, KEY), v.hash) << ::testing::PrintToString(v.elements);
}

TEST(OrvoTools, GivesNullForNullOrEmptyInputs)
{
    const char *elements[] = {"A1001", nullptr};
    EXPECT_EQ(GenerateHash(nullptr, KEY), nullptr);
    EXPECT_EQ(GenerateHash(elements, nullptr), nullptr);
    EXPECT_EQ(GenerateHash(elements, ""), nullptr);
    DestroyHash(nullptr); // accepted, does nothing
}

TEST(OrvoTools, TakesArgvAndLiteralsWithoutCasts)
{
    // Writable arrays, so that argv has the type main receives. The call compiling without a cast
    // is half of the test.
    char a[] = "A1001", b[] = "12.50";
    char *argv[] = {a, b, nullptr};
    Hash fromArgv(GenerateHash(argv, KEY));
    ASSERT_TRUE(fromArgv);
    EXPECT_STREQ(fromArgv.get(), "3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3");
}

// Framing is what makes element boundaries part of the hash; compare with an
// implementation that shares no code, over lists chosen to trip it: empty
// elements, digits, colons and commas inside elements, every byte value,
// long elements and keys longer than a SHA-256 block.
TEST(OrvoTools, AgreesWithAnIndependentHmac)
{
    // A fixed seed and plain remainders give the same cases on every run, so a failure can be
    // repeated.
    std::mt19937 random(20261216);
    std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {KEY, {"1:a,", "b"}},
        {KEY, {"1:a,b"}},
        {KEY, {"", "", ""}},
        {"k", {"10", ":", ","}},
        {std::string(200, 'K'), {std::string(1000, 'x')}},
    };
    for (int i = 0; i < 60; ++i) {
        // Lengths run from 1 to 80, on both sides of the 64-byte block. Zero is left out because
        // an empty key gives null, not a hash.
        std::string key(1 + random() % 80, '\0');
        for (char &c : key)
            c = static_cast<char>(1 + random() % 255);
        // From 0 to 7 elements, so the empty list comes up too.
        std::vector<std::string> elements(random() % 8);
        for (std::string &e : elements) {
            e.resize(random() % 3 == 0 ? 0 : random() % 300);
            for (char &c : e)
                c = static_cast<char>(1 + random() % 255);
        }
        cases.emplace_back(key, elements);
    }

    // One line for each case, the key first: key "k" with "10", ":" and "," is written as "6b 3130
    // 3a 2c".
    std::ostringstream input;
    for (const auto &[key, elements] : cases) {
        input << hex(key);
        for (const std::string &e : elements)
            input << ' ' << hex(e);
        input << '\n';
    }
    const ProcessResult python =
        runProcess({{PYTHON_EXECUTABLE, REFERENCE_HMAC}, {"PATH=/usr/bin:/bin"}, input.str(), ""});
    ASSERT_EQ(python.status, 0) << python.err;

    std::istringstream expected(python.out);
    // Answers are matched to cases by order alone. If the script printed too few lines, want stays
    // empty and the comparison fails.
    for (const auto &[key, elements] : cases) {
        std::string want;
        std::getline(expected, want);
        EXPECT_EQ(hashOf(elements, key), want) << "key " << hex(key);
    }
}

} // namespace
