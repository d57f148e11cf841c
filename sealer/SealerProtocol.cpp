/*
 * Encodes and decodes the byte format spoken between client and sealer. A request is sized and
 * given its header on one side; on the other its header is checked first, and its body is parsed
 * in place against the length and count that header gave. Answers go back the same way: a body is
 * laid down behind the space for its header, and the reader checks the header before the body.
 * Writers and readers share fixed byte offsets, so a change to one needs the same change in the
 * other.
 */
#include "SealerProtocol.h"

#include <cstring>

namespace {

// Sent as the third byte of every header; both header readers refuse any other value.
constexpr unsigned char VERSION = 1;

// The status answer's secret states, in their code's order.
constexpr const char *SECRET_PROBLEMS[] = {nullptr, "no-secret", "unreadable", "malformed", "no-hash", "no-library"};
// These are indexes into SECRET_PROBLEMS and also the codes on the wire, so reordering that table
// changes the protocol. NO_LIBRARY is the last index and serves as the upper bound for a received
// code.
constexpr std::uint8_t USABLE = 0, NO_LIBRARY = 5;

std::uint32_t u32(const unsigned char *b)
{
    // Each byte is widened before its shift, so that a high bit in b[3] never lands in a signed
    // int. The bytes 1, 2, 0, 0 give 1 + 2 * 256 = 513 on any host byte order.
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}
std::uint16_t u16(const unsigned char *b) { return static_cast<std::uint16_t>(b[0] | b[1] << 8); }
std::uint64_t u64(const unsigned char *b) { return std::uint64_t{u32(b)} | std::uint64_t{u32(b + 4)} << 32; }

void writeU16(unsigned char *b, std::uint16_t value)
{
    b[0] = static_cast<unsigned char>(value);
    b[1] = static_cast<unsigned char>(value >> 8);
}
void writeU64(unsigned char *b, std::uint64_t value)
{
    writeU32(b, static_cast<std::uint32_t>(value));
    writeU32(b + 4, static_cast<std::uint32_t>(value >> 32));
}

// A text that a C string can hold: no zero byte among its bytes.
bool plainText(const unsigned char *text, std::size_t size) { return std::memchr(text, 0, size) == nullptr; }

// Lower case only: a fingerprint with "A" to "F" is refused.
bool hexDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An errno as a sealer may report it; the kernel's end at 4095.
bool errorNumber(std::uint32_t value) { return value < 4096; }

// Expects the body to be in place already, and returns the size of header and body together, the
// number of bytes to send.
std::size_t writeAnswerHeader(unsigned char (&bytes)[ANSWER_LIMIT], AnswerKind kind, std::size_t bodyLength)
{
    bytes[0] = 'O';
    bytes[1] = 'A';
    bytes[2] = VERSION;
    bytes[3] = static_cast<unsigned char>(kind);
    writeU32(bytes + 4, static_cast<std::uint32_t>(bodyLength));
    return ANSWER_HEADER_SIZE + bodyLength;
}

} // namespace

void writeU32(unsigned char *b, std::uint32_t value)
{
    // Lowest byte first: 300 becomes 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<unsigned char>(value >> (8 * i));
}

HeaderCheck readRequestHeader(const unsigned char (&bytes)[REQUEST_HEADER_SIZE], RequestHeader &header)
{
    if (bytes[0] != 'O' || bytes[1] != 'R' || bytes[2] != VERSION ||
        (bytes[3] != static_cast<unsigned char>(RequestKind::Seal) &&
         bytes[3] != static_cast<unsigned char>(RequestKind::Status)))
        return HeaderCheck::Malformed;
    const std::size_t bodyLength = u32(bytes + 4);
    const std::size_t count = u32(bytes + 8);
    // The limit counts the header too, so the largest body is 16777216 - 12 = 16777204 bytes.
    if (bodyLength > REQUEST_LIMIT - REQUEST_HEADER_SIZE)
        return HeaderCheck::TooLarge;
    // Byte 3 was matched against both kinds above, so the cast yields a named value. Below, a body
    // of 12 bytes may announce at most 12 / 5 = 2 elements; this bounds the count, and dividing
    // the length avoids a product that could overflow.
    const auto kind = static_cast<RequestKind>(bytes[3]);
    // Each element takes at least its length and its zero byte.
    if (kind == RequestKind::Status ? bodyLength != 0 || count != 0 : count > bodyLength / 5)
        return HeaderCheck::Malformed;
    header = {kind, bodyLength, count};
    return HeaderCheck::Good;
}

bool readSealElements(const RequestHeader &header, const char *body, const char **elements)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(body);
    std::size_t at = 0;
    for (std::size_t i = 0; i < header.count; ++i) {
        // at never passes bodyLength, so the subtraction cannot wrap. Five bytes are the least an
        // element needs, which leaves at least one after its length is read.
        if (header.bodyLength - at < 5)
            return false;
        const std::size_t length = u32(bytes + at);
        at += 4;
        // The length is compared first, because the two later tests read that many bytes. In a
        // body of 8 bytes with at now 4, a length of 3 fits (8 - 4 - 1) and 4 is refused.
        if (length > header.bodyLength - at - 1 || !plainText(bytes + at, length) || bytes[at + length] != 0)
            return false;
        elements[i] = body + at;
        at += length + 1;
    }
    elements[header.count] = nullptr;
    // Bytes left over after the last element make the request malformed.
    return at == header.bodyLength;
}

bool sealRequestSize(const char *const *elements, std::size_t &bodyLength, std::size_t &count)
{
    bodyLength = 0;
    count = 0;
    for (const char *const *element = elements; *element != nullptr; ++element) {
        // "abc" takes 4 + 3 + 1 = 8 bytes, the same layout that readSealElements walks.
        bodyLength += 4 + std::strlen(*element) + 1;
        ++count;
        // Checked after each element, so an oversized list is given up early, with the sums only
        // partly made. A total that passes fits the header's 32-bit field.
        if (bodyLength > REQUEST_LIMIT - REQUEST_HEADER_SIZE)
            return false;
    }
    return true;
}

void writeRequestHeader(unsigned char (&bytes)[REQUEST_HEADER_SIZE], RequestKind kind, std::size_t bodyLength,
                        std::size_t count)
{
    bytes[0] = 'O';
    bytes[1] = 'R';
    bytes[2] = VERSION;
    bytes[3] = static_cast<unsigned char>(kind);
    writeU32(bytes + 4, static_cast<std::uint32_t>(bodyLength));
    writeU32(bytes + 8, static_cast<std::uint32_t>(count));
}

std::size_t writeSealAnswer(const SealerAnswer &answer, unsigned char (&bytes)[ANSWER_LIMIT])
{
    unsigned char *body = bytes + ANSWER_HEADER_SIZE;
    // Only a Sealed answer carries text; for other verdicts the length is 0 and whatever hash
    // holds stays behind.
    const std::size_t hashLength = answer.verdict == SealerVerdict::Sealed ? ::strnlen(answer.hash, HASH_TEXT_LIMIT) : 0;
    body[0] = static_cast<unsigned char>(answer.verdict);
    body[1] = body[2] = body[3] = 0;
    writeU32(body + 4, static_cast<std::uint32_t>(answer.secretError));
    writeU32(body + 8, static_cast<std::uint32_t>(answer.secretLength));
    std::memcpy(body + 12, answer.hash, hashLength);
    return writeAnswerHeader(bytes, AnswerKind::Seal, 12 + hashLength);
}

std::size_t writeStatusAnswer(const SealerStatus &status, unsigned char (&bytes)[ANSWER_LIMIT])
{
    unsigned char *body = bytes + ANSWER_HEADER_SIZE;
    const std::uint8_t state = secretStateCode(status.problem);
    // Either the path or the loader's words are sent, not both: the other's length is 0, as
    // readStatusAnswer demands.
    const std::size_t pathLength = status.libraryLoaded ? ::strnlen(status.library.path, PATH_MAX - 1) : 0;
    const std::size_t problemLength =
        status.libraryLoaded ? 0 : ::strnlen(status.libraryProblem, sizeof status.libraryProblem - 1);
    // Fields skipped below, such as device and inode without a library or the fingerprint of an
    // unusable secret, must arrive as zero or the reader refuses the answer.
    std::memset(body, 0, STATUS_FIXED_SIZE);
    body[0] = state;
    body[1] = status.libraryLoaded;
    body[2] = status.libraryLoaded && status.library.standIn;
    writeU32(body + 4, static_cast<std::uint32_t>(status.secretError));
    writeU32(body + 8, static_cast<std::uint32_t>(status.secretLength));
    if (status.libraryLoaded) {
        writeU64(body + 12, status.library.device);
        writeU64(body + 20, status.library.inode);
    }
    writeU64(body + 28, static_cast<std::uint64_t>(status.pid));
    if (state == USABLE)
        std::memcpy(body + 36, status.fingerprint, FINGERPRINT_DIGITS);
    writeU16(body + 52, static_cast<std::uint16_t>(pathLength));
    writeU16(body + 54, static_cast<std::uint16_t>(problemLength));
    // The two texts follow each other with no separator or zero byte; the lengths at 52 and 54
    // tell them apart.
    std::memcpy(body + STATUS_FIXED_SIZE, status.library.path, pathLength);
    std::memcpy(body + STATUS_FIXED_SIZE + pathLength, status.libraryProblem, problemLength);
    return writeAnswerHeader(bytes, AnswerKind::Status, STATUS_FIXED_SIZE + pathLength + problemLength);
}

bool readAnswerHeader(const unsigned char (&bytes)[ANSWER_HEADER_SIZE], AnswerKind &kind, std::size_t &bodyLength)
{
    if (bytes[0] != 'O' || bytes[1] != 'A' || bytes[2] != VERSION ||
        (bytes[3] != static_cast<unsigned char>(AnswerKind::Seal) &&
         bytes[3] != static_cast<unsigned char>(AnswerKind::Status)))
        return false;
    kind = static_cast<AnswerKind>(bytes[3]);
    bodyLength = u32(bytes + 4);
    // This bound is what lets a caller read the body into a fixed buffer of ANSWER_BODY_LIMIT
    // bytes. Both outputs are already set even when it fails.
    return bodyLength <= ANSWER_BODY_LIMIT;
}

bool readSealAnswer(const unsigned char *body, std::size_t size, SealerAnswer &answer)
{
    if (size < 12 || body[1] != 0 || body[2] != 0 || body[3] != 0)
        return false;
    // The enum has a fixed underlying type, so any byte may be cast to it; unknown values fall to
    // the default below.
    const auto verdict = static_cast<SealerVerdict>(body[0]);
    // Only the sealer's own verdicts: the others are the client's to say.
    switch (verdict) {
    case SealerVerdict::Sealed:
    case SealerVerdict::NoSecret:
    case SealerVerdict::NoHash:
    case SealerVerdict::NoLibrary:
    case SealerVerdict::TooLarge:
    case SealerVerdict::Failed:
        break;
    default:
        return false;
    }
    const std::uint32_t error = u32(body + 4);
    const std::uint32_t length = u32(body + 8);
    const std::size_t hashLength = size - 12;
    if (!errorNumber(error) || length > 32)
        return false;
    // A Sealed answer needs a text, and any other verdict must have none. The upper bound leaves
    // room in answer.hash for the terminator.
    if (verdict == SealerVerdict::Sealed ? hashLength == 0 || hashLength > HASH_TEXT_LIMIT || !plainText(body + 12, hashLength)
                                         : hashLength != 0)
        return false;
    answer.verdict = verdict;
    answer.secretError = static_cast<int>(error);
    answer.secretLength = length;
    std::memcpy(answer.hash, body + 12, hashLength);
    answer.hash[hashLength] = '\0';
    return true;
}

bool readStatusAnswer(const unsigned char *body, std::size_t size, SealerStatus &status)
{
    if (size < STATUS_FIXED_SIZE)
        return false;
    const std::uint8_t state = body[0];
    const bool loaded = body[1] == 1;
    const std::uint32_t error = u32(body + 4);
    const std::uint32_t length = u32(body + 8);
    const std::size_t pathLength = u16(body + 52);
    const std::size_t problemLength = u16(body + 54);
    // The state is bounded here because it later indexes SECRET_PROBLEMS. The exact size match
    // keeps both texts, found by their lengths, within the body.
    if (state > NO_LIBRARY || body[1] > 1 || body[2] > 1 || body[3] != 0 || !errorNumber(error) || length > 32 ||
        size != STATUS_FIXED_SIZE + pathLength + problemLength)
        return false;
    // A library loaded has a file and no problem; one not loaded, the reverse.
    if (loaded ? pathLength == 0 || pathLength >= PATH_MAX || problemLength != 0
               : pathLength != 0 || problemLength >= sizeof status.libraryProblem || body[2] != 0 || u64(body + 12) != 0 ||
                     u64(body + 20) != 0)
        return false;
    // The secret's state and the library flag must agree: a usable secret implies a loaded
    // library, and "no-library" implies none.
    if ((state == USABLE && !loaded) || (state == NO_LIBRARY && loaded))
        return false;
    const unsigned char *fingerprint = body + 36;
    for (std::size_t i = 0; i < FINGERPRINT_DIGITS; ++i)
        if (state == USABLE ? !hexDigit(fingerprint[i]) : fingerprint[i] != 0)
            return false;
    const unsigned char *path = body + STATUS_FIXED_SIZE;
    const unsigned char *problem = path + pathLength;
    if (!plainText(path, pathLength) || !plainText(problem, problemLength))
        return false;

    // Status is first written here, after every check has passed. Sealed only means that the
    // sealer answered; problem tells whether the secret is usable.
    status.reached = SealerVerdict::Sealed;
    // Points at a constant string, or null for usable, so it outlives the received body.
    status.problem = SECRET_PROBLEMS[state];
    status.secretError = static_cast<int>(error);
    status.secretLength = length;
    std::memcpy(status.fingerprint, fingerprint, state == USABLE ? FINGERPRINT_DIGITS : 0);
    status.fingerprint[state == USABLE ? FINGERPRINT_DIGITS : 0] = '\0';
    status.libraryLoaded = loaded;
    status.library = LibraryIdentity{};
    if (loaded) {
        std::memcpy(status.library.path, path, pathLength);
        status.library.path[pathLength] = '\0';
        status.library.device = u64(body + 12);
        status.library.inode = u64(body + 20);
        status.library.standIn = body[2] == 1;
    }
    std::memcpy(status.libraryProblem, problem, problemLength);
    status.libraryProblem[problemLength] = '\0';
    status.pid = static_cast<std::int64_t>(u64(body + 28));
    return true;
}

std::uint8_t secretStateCode(const char *problem)
{
    // Starts at 1 because entry 0 is null and cannot be compared. "no-hash" gives 4.
    for (std::uint8_t code = 1; code <= NO_LIBRARY; ++code)
        if (problem != nullptr && std::strcmp(problem, SECRET_PROBLEMS[code]) == 0)
            return code;
    return problem == nullptr ? USABLE : 3; // an unknown word: the secret is not usable
}
