// The sealer's protocol byte for byte: the requests that a client writes and
// the answers that the sealer writes, and what each parser makes of cut,
// oversized and malformed input.
#include "SealerProtocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// The size is given, so zero bytes inside the data are kept.
std::string bytesOf(const unsigned char *data, std::size_t size) { return {reinterpret_cast<const char *>(data), size}; }

std::string u32(std::uint32_t v)
{
    // This uses the writer under test, so the byte order rests on the tests that spell their bytes
    // out, such as \x14\0\0\0 for 20.
    unsigned char b[4];
    writeU32(b, v);
    return bytesOf(b, 4);
}

// A request's header as readRequestHeader sees it; the result, and the
// header when good.
HeaderCheck checkHeader(const std::string &bytes, RequestHeader &header)
{
    unsigned char h[REQUEST_HEADER_SIZE] = {};
    // Copies a full header whatever the string holds, so a caller must pass at least 12 bytes;
    // elementsOf checks that first.
    std::memcpy(h, bytes.data(), REQUEST_HEADER_SIZE);
    return readRequestHeader(h, header);
}

// A seal request's body read with its header; the elements, or none when refused.
std::optional<std::vector<std::string>> elementsOf(const std::string &request)
{
    RequestHeader header;
    // The size must match the header exactly. A case whose stated body length is wrong would be
    // refused here and never reach readSealElements, so the cases below keep the two in step.
    if (request.size() < REQUEST_HEADER_SIZE || checkHeader(request, header) != HeaderCheck::Good ||
        request.size() != REQUEST_HEADER_SIZE + header.bodyLength)
        return std::nullopt;
    const std::string body = request.substr(REQUEST_HEADER_SIZE);
    // One slot more than the count, for the closing null pointer. The filler text is not null, so
    // the check of the last slot proves that the reader wrote it, even when the count is 0.
    std::vector<const char *> elements(header.count + 1, "not set");
    if (!readSealElements(header, body.data(), elements.data()))
        return std::nullopt;
    EXPECT_EQ(elements.back(), nullptr);
    // The texts are copied out while body is still alive.
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < header.count; ++i)
        texts.emplace_back(elements[i]);
    return texts;
}

TEST(SealerProtocol, ASealRequestIsItsHeaderAndEachElementWithItsLengthAndAZeroByte)
{
    // The body is 2 × (4 + 5 + 1) = 20 bytes, 0x14: a length, the text and a zero byte for each
    // element. The s suffix keeps the zero bytes that a plain literal would end at. The last
    // literal is split because \0 followed by the digits 12 would be read as one octal escape.
    const std::string expected = "OR\x01\x01"s + "\x14\0\0\0"s + "\x02\0\0\0"s + "\x05\0\0\0A1001\0"s +
                                 "\x05\0\0\0" "12.50\0"s;
    const char *elements[] = {"A1001", "12.50", nullptr};
    std::size_t bodyLength = 0, count = 0;
    ASSERT_TRUE(sealRequestSize(elements, bodyLength, count));
    EXPECT_EQ(bodyLength, 20u);
    EXPECT_EQ(count, 2u);
    unsigned char header[REQUEST_HEADER_SIZE];
    writeRequestHeader(header, RequestKind::Seal, bodyLength, count);
    // Writer and reader are held to the same spelled-out bytes, so a mistake made alike in both
    // would still show.
    EXPECT_EQ(bytesOf(header, sizeof header), expected.substr(0, REQUEST_HEADER_SIZE));
    EXPECT_EQ(elementsOf(expected), (std::vector<std::string>{"A1001", "12.50"}));

    // The status query is its header alone.
    writeRequestHeader(header, RequestKind::Status, 0, 0);
    // The eight zero bytes are the body length and the count.
    EXPECT_EQ(bytesOf(header, sizeof header), "OR\x01\x02"s + std::string(8, '\0'));
}

TEST(SealerProtocol, RequestsReadAsWhatTheyAre)
{
    // 20 bytes and two elements, as in the well-formed request, so that the two cases built on it
    // differ from that one only in the first element's bytes.
    const std::string sealTwo = "OR\x01\x01"s + u32(20) + u32(2);
    struct Case {
        const char *what;
        std::string request;
        std::optional<std::vector<std::string>> elements; // none: refused
    };
    // Each body is as long as its header says, so the refusals come from the elements. A length of
    // 2 in a body of 6 needs 4 + 2 + 1 = 7 bytes. Ten bytes counted as two elements pass the
    // header, since an element takes at least 5, yet A1001 uses them all. 0xffffffff plus the 5
    // other bytes would wrap to 4 in 32 bits and seem to fit. A1\0001 must not pass as the shorter
    // text A1.
    const Case cases[] = {
        {"no elements", "OR\x01\x01"s + u32(0) + u32(0), std::vector<std::string>{}},
        {"one empty element", "OR\x01\x01"s + u32(5) + u32(1) + u32(0) + "\0"s, std::vector<std::string>{""}},
        {"a length beyond the body", "OR\x01\x01"s + u32(6) + u32(1) + u32(2) + "a\0"s, std::nullopt},
        {"no zero byte after an element", sealTwo + u32(5) + "A1001X" + u32(5) + "12.50\0"s, std::nullopt},
        {"a zero byte within an element", sealTwo + u32(5) + "A1\0" "01\0"s + u32(5) + "12.50\0"s, std::nullopt},
        {"bytes after the last element", "OR\x01\x01"s + u32(7) + u32(1) + u32(1) + "a\0\0"s, std::nullopt},
        {"fewer elements than counted", "OR\x01\x01"s + u32(10) + u32(2) + u32(5) + "A1001\0"s, std::nullopt},
        {"a length near 2^32", "OR\x01\x01"s + u32(10) + u32(2) + u32(0xffffffff) + "A1001\0"s, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(elementsOf(c.request), c.elements) << c.what;
}

TEST(SealerProtocol, AHeaderIsJudgedBeforeItsBodyIsRead)
{
    struct Case {
        const char *what;
        std::string header;
        HeaderCheck check;
    };
    // The limit covers the whole request, header included, so the largest body is 12 bytes less.
    const std::size_t largestBody = REQUEST_LIMIT - REQUEST_HEADER_SIZE;
    // An empty element takes 5 bytes, so a body of 10 holds two at most and a count of 3 is
    // malformed. That bound lets a reader size its list by the count before the body arrives. The
    // size cases expect TooLarge rather than Malformed, since a client is told the two apart.
    const Case cases[] = {
        {"the largest body", "OR\x01\x01"s + u32(largestBody) + u32(1), HeaderCheck::Good},
        {"one byte more", "OR\x01\x01"s + u32(largestBody + 1) + u32(1), HeaderCheck::TooLarge},
        {"4 GiB", "OR\x01\x01"s + u32(0xffffffff) + u32(0), HeaderCheck::TooLarge},
        {"as many elements as the body holds", "OR\x01\x01"s + u32(10) + u32(2), HeaderCheck::Good},
        {"more elements than the body holds", "OR\x01\x01"s + u32(10) + u32(3), HeaderCheck::Malformed},
        {"a status query", "OR\x01\x02"s + u32(0) + u32(0), HeaderCheck::Good},
        {"a status query with a body", "OR\x01\x02"s + u32(5) + u32(0), HeaderCheck::Malformed},
        {"another version", "OR\x02\x01"s + u32(0) + u32(0), HeaderCheck::Malformed},
        {"another kind", "OR\x01\x03"s + u32(0) + u32(0), HeaderCheck::Malformed},
        {"an answer's header", "OA\x01\x01"s + u32(0) + u32(0), HeaderCheck::Malformed},
        {"a FastCGI record", "\x01\x01\0\x01\0\x08\0\0\0\x01\0\0"s, HeaderCheck::Malformed},
    };
    // The strings hold the header alone, so the verdict cannot depend on a body.
    for (const Case &c : cases) {
        RequestHeader header;
        EXPECT_EQ(checkHeader(c.header, header), c.check) << c.what;
    }
}

TEST(SealerProtocol, TheClientCountsTheRequestAgainstTheBoundAsTheSealerDoes)
{
    // One element: 4 bytes of length and a zero byte besides its own.
    const std::size_t room = REQUEST_LIMIT - REQUEST_HEADER_SIZE - 5;
    // At room the request is exactly REQUEST_LIMIT bytes and must be accepted; with one more
    // character it must not. A client that counted differently would send what the sealer refuses,
    // or hold back what it would seal.
    for (const std::size_t size : {room, room + 1}) {
        const std::string element(size, 'x');
        const char *elements[] = {element.c_str(), nullptr};
        std::size_t bodyLength = 0, count = 0;
        EXPECT_EQ(sealRequestSize(elements, bodyLength, count), size == room) << size;
    }
}

TEST(SealerProtocol, SealAnswersByteForByte)
{
    struct Case {
        const char *what;
        SealerVerdict verdict;
        int error;
        std::size_t length;
        const char *hash;
        std::string bytes;
    };
    const std::string hash = "3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3";
    // The fixed part of a body is 12 bytes, so a refusal says 12 and a sealed answer with 64 hex
    // digits says 76. ENOENT travels as the number 2. The verdict bytes skip 5 and 6, which the
    // client alone says and the reader refuses.
    const Case cases[] = {
        {"sealed", SealerVerdict::Sealed, 0, 0, hash.c_str(), "OA\x01\x01"s + u32(76) + "\0\0\0\0"s + u32(0) + u32(0) + hash},
        {"no ss.txt", SealerVerdict::NoSecret, ENOENT, 0, "", "OA\x01\x01"s + u32(12) + "\x01\0\0\0"s + u32(2) + u32(0)},
        {"a short ss.txt", SealerVerdict::NoSecret, 0, 7, "", "OA\x01\x01"s + u32(12) + "\x01\0\0\0"s + u32(0) + u32(7)},
        {"no hash", SealerVerdict::NoHash, 0, 0, "", "OA\x01\x01"s + u32(12) + "\x02\0\0\0"s + u32(0) + u32(0)},
        {"no library", SealerVerdict::NoLibrary, 0, 0, "", "OA\x01\x01"s + u32(12) + "\x03\0\0\0"s + u32(0) + u32(0)},
        {"too large", SealerVerdict::TooLarge, 0, 0, "", "OA\x01\x01"s + u32(12) + "\x04\0\0\0"s + u32(0) + u32(0)},
        {"refused", SealerVerdict::Failed, 0, 0, "", "OA\x01\x01"s + u32(12) + "\x07\0\0\0"s + u32(0) + u32(0)},
    };
    for (const Case &c : cases) {
        SealerAnswer answer;
        answer.verdict = c.verdict;
        answer.secretError = c.error;
        answer.secretLength = c.length;
        std::strcpy(answer.hash, c.hash);
        // Reused without clearing, so a field that the writer skipped would keep the last case's
        // value: after ENOENT, the short ss.txt must write its error of 0 itself.
        static unsigned char bytes[ANSWER_LIMIT];
        const std::size_t size = writeSealAnswer(answer, bytes);
        EXPECT_EQ(bytesOf(bytes, size), c.bytes) << c.what;

        AnswerKind kind{};
        std::size_t bodyLength = 0;
        // The reader takes an array of exactly the header's size; the cast views the start of the
        // larger buffer as one.
        ASSERT_TRUE(readAnswerHeader(reinterpret_cast<const unsigned char(&)[ANSWER_HEADER_SIZE]>(bytes), kind, bodyLength));
        EXPECT_EQ(kind, AnswerKind::Seal);
        // Asserted, because the next read goes as far as bodyLength says.
        ASSERT_EQ(bodyLength, size - ANSWER_HEADER_SIZE);
        SealerAnswer read;
        ASSERT_TRUE(readSealAnswer(bytes + ANSWER_HEADER_SIZE, bodyLength, read)) << c.what;
        EXPECT_EQ(read.verdict, c.verdict) << c.what;
        EXPECT_EQ(read.secretError, c.error) << c.what;
        EXPECT_EQ(read.secretLength, c.length) << c.what;
        EXPECT_STREQ(read.hash, c.hash) << c.what;
    }
}

// A seal answer's body: verdict, three zero bytes, error, length, hash.
std::string sealBody(char verdict, std::uint32_t error, std::uint32_t length, const std::string &hash)
{
    // The hash is a std::string, so a case can put a zero byte inside it.
    return std::string(1, verdict) + "\0\0\0"s + u32(error) + u32(length) + hash;
}

TEST(SealerProtocol, SealAnswersThatTheClientRefuses)
{
    struct Case {
        const char *what;
        std::string body;
    };
    // Each body breaks one rule and is otherwise well formed, so a refusal has one cause. The
    // first is cut to 11 of the 12 fixed bytes. 33 is one more than the key's 32 bytes, and 4096
    // one more than the largest error number Linux returns.
    const Case cases[] = {
        {"cut within the fixed part", sealBody(0, 0, 0, "").substr(0, 11)},
        {"sealed with no hash", sealBody(0, 0, 0, "")},
        {"sealed with a hash beyond the limit", sealBody(0, 0, 0, std::string(HASH_TEXT_LIMIT + 1, 'a'))},
        {"a zero byte in the hash", sealBody(0, 0, 0, "ab\0cd"s)},
        {"no secret, with a hash", sealBody(1, 2, 0, "ab")},
        {"unreachable, which only the client says", sealBody(5, 0, 0, "")},
        {"timed out, which only the client says", sealBody(6, 0, 0, "")},
        {"a verdict beyond the list", sealBody(8, 0, 0, "")},
        {"a secret longer than 32 bytes", sealBody(1, 0, 33, "")},
        {"an error number beyond the kernel's", sealBody(1, 4096, 0, "")},
        {"padding not zero", "\x01\x01\0\0"s + u32(0) + u32(0)},
    };
    for (const Case &c : cases) {
        SealerAnswer answer;
        EXPECT_FALSE(readSealAnswer(reinterpret_cast<const unsigned char *>(c.body.data()), c.body.size(), answer))
            << c.what;
    }
    // The longest hash passes.
    const std::string longest = sealBody(0, 0, 0, std::string(HASH_TEXT_LIMIT, 'a'));
    SealerAnswer answer;
    // The limit is inclusive, and the answer's buffer must hold that many characters and a zero
    // byte.
    EXPECT_TRUE(readSealAnswer(reinterpret_cast<const unsigned char *>(longest.data()), longest.size(), answer));
    EXPECT_EQ(std::strlen(answer.hash), HASH_TEXT_LIMIT);
}

TEST(SealerProtocol, AnswerHeadersThatTheClientRefuses)
{
    struct Case {
        const char *what;
        std::string header;
        bool good;
    };
    // An answer's header is 8 bytes, four fewer than a request's, as it has no count. The limit
    // applies to the body alone: ANSWER_BODY_LIMIT passes and one more does not.
    const Case cases[] = {
        {"the longest status", "OA\x01\x02"s + u32(ANSWER_BODY_LIMIT), true},
        {"one byte more", "OA\x01\x02"s + u32(ANSWER_BODY_LIMIT + 1), false},
        {"a request's header", "OR\x01\x01"s + u32(12), false},
        {"another version", "OA\x02\x01"s + u32(12), false},
        {"another kind", "OA\x01\x03"s + u32(12), false},
    };
    for (const Case &c : cases) {
        unsigned char header[ANSWER_HEADER_SIZE];
        std::memcpy(header, c.header.data(), sizeof header);
        AnswerKind kind{};
        std::size_t bodyLength = 0;
        EXPECT_EQ(readAnswerHeader(header, kind, bodyLength), c.good) << c.what;
    }
}

SealerStatus loadedStatus()
{
    SealerStatus status;
    // A null problem means usable; otherwise it is the word for what is wrong.
    status.problem = nullptr;
    std::strcpy(status.fingerprint, "0123456789abcdef");
    status.libraryLoaded = true;
    std::strcpy(status.library.path, "/usr/lib/x/libOrvoTools.so.1.4.0");
    status.library.device = 0x0801;
    // Eight different bytes, so that a swapped or cut number shows in the comparison.
    status.library.inode = 0x0102030405060708;
    status.library.standIn = true;
    status.pid = 4242;
    return status;
}

TEST(SealerProtocol, StatusAnswersByteForByte)
{
    const std::string path = "/usr/lib/x/libOrvoTools.so.1.4.0";
    const std::string usable = "OA\x01\x02"s + u32(56 + 32) + "\0\x01\x01\0"s + u32(0) + u32(0) +
                               "\x01\x08\0\0\0\0\0\0"s + "\x08\x07\x06\x05\x04\x03\x02\x01"s +
                               "\x92\x10\0\0\0\0\0\0"s + "0123456789abcdef" + "\x20\0\0\0"s + path;
    static unsigned char bytes[ANSWER_LIMIT];
    SealerStatus status = loadedStatus();
    EXPECT_EQ(bytesOf(bytes, writeStatusAnswer(status, bytes)), usable);

    SealerStatus noLibrary;
    noLibrary.problem = "no-secret";
    noLibrary.secretError = ENOENT;
    std::strcpy(noLibrary.libraryProblem, "libOrvoTools.so.1: cannot open");
    noLibrary.pid = 7;
    // State 1 is no-secret. Device, inode and fingerprint stay zero, the path's length is 0 and
    // the problem's is 30 (0x1e), so the text after the fixed part is the problem.
    const std::string unusable = "OA\x01\x02"s + u32(56 + 30) + "\x01\0\0\0"s + u32(ENOENT) + u32(0) +
                                 std::string(16, '\0') + "\x07\0\0\0\0\0\0\0"s + std::string(16, '\0') +
                                 "\0\0\x1e\0"s + "libOrvoTools.so.1: cannot open";
    EXPECT_EQ(bytesOf(bytes, writeStatusAnswer(noLibrary, bytes)), unusable);

    // Both kinds are read back, so each field is checked once with a value and once empty.
    for (const SealerStatus *written : {&status, &noLibrary}) {
        const std::size_t size = writeStatusAnswer(*written, bytes);
        SealerStatus read;
        ASSERT_TRUE(readStatusAnswer(bytes + ANSWER_HEADER_SIZE, size - ANSWER_HEADER_SIZE, read));
        // Sealed here says only that an answer came; whether the sealer can seal is in problem.
        EXPECT_EQ(read.reached, SealerVerdict::Sealed);
        // EXPECT_STREQ takes null pointers and holds null equal to null alone, so a usable status
        // must not come back as an empty word.
        EXPECT_STREQ(read.problem, written->problem);
        EXPECT_EQ(read.secretError, written->secretError);
        EXPECT_STREQ(read.fingerprint, written->fingerprint);
        EXPECT_EQ(read.libraryLoaded, written->libraryLoaded);
        EXPECT_STREQ(read.library.path, written->library.path);
        EXPECT_EQ(read.library.device, written->library.device);
        EXPECT_EQ(read.library.inode, written->library.inode);
        EXPECT_EQ(read.library.standIn, written->library.standIn);
        EXPECT_STREQ(read.libraryProblem, written->libraryProblem);
        EXPECT_EQ(read.pid, written->pid);
    }
}

TEST(SealerProtocol, StatusAnswersThatTheClientRefuses)
{
    static unsigned char bytes[ANSWER_LIMIT];
    const SealerStatus status = loadedStatus();
    const std::size_t size = writeStatusAnswer(status, bytes);
    const std::string good = bytesOf(bytes + ANSWER_HEADER_SIZE, size - ANSWER_HEADER_SIZE);
    struct Case {
        const char *what;
        // An offset into the body, without the 8 bytes of the answer's header.
        std::size_t at;    // the byte changed
        char value;
        std::size_t cut = 0; // or, bytes cut from the end
    };
    // The good body is 56 + 32 = 88 bytes. Offset 36 is the first fingerprint digit, 52 the low
    // byte of the path's length and 60 the path's fifth character. State 5 is no-library, which
    // contradicts the loaded byte. The last case cuts 88 - 55 = 33 bytes and leaves 55, one short
    // of the fixed part.
    const Case cases[] = {
        {"a state beyond the list", 0, 6},
        {"no-library with the library loaded", 0, 5},
        {"loaded neither 0 nor 1", 1, 2},
        {"usable with a fingerprint that is not hex", 36, 'G'},
        {"a zero byte in the path", 60, '\0'},
        {"a path longer than its bytes", 52, 33},
        {"cut short", 0, 0, 1},
        {"cut within the fixed part", 0, 0, good.size() - 55},
    };
    for (const Case &c : cases) {
        std::string body = good;
        // A case with a cut ignores its offset and value.
        if (c.cut != 0)
            body.resize(body.size() - c.cut);
        else
            body[c.at] = c.value;
        SealerStatus read;
        EXPECT_FALSE(readStatusAnswer(reinterpret_cast<const unsigned char *>(body.data()), body.size(), read)) << c.what;
    }
    // Not loaded, yet usable: there would be no library to have made the fingerprint.
    SealerStatus unloaded = status;
    // The state and the fingerprint stay as they were, so only the contradiction can be the reason
    // for the refusal.
    unloaded.libraryLoaded = false;
    const std::size_t unloadedSize = writeStatusAnswer(unloaded, bytes);
    SealerStatus read;
    EXPECT_FALSE(readStatusAnswer(bytes + ANSWER_HEADER_SIZE, unloadedSize - ANSWER_HEADER_SIZE, read));
}

} // namespace
