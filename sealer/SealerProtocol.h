// What a web program and the sealer say to each other on the sealer's Unix
// socket: one request, then its one answer, as often as the connection is
// kept. Every number is little-endian; every length is checked against its
// bound before anything is allocated for it.
//
// Request: a header of 12 bytes, then its body.
//   'O' 'R' 1 kind          kind 1: seal the elements, 2: the sealer's status
//   u32 body length         the whole request at most REQUEST_LIMIT bytes
//   u32 element count       0 for a status query, whose body is empty
//   per element: u32 length, its bytes (none of them zero), a zero byte;
//   the elements fill the body exactly.
// The zero byte after each element lets the sealer hand the elements to the
// library where they lie, with no copy.
//
// Answer: a header of 8 bytes, then its body.
//   'O' 'A' 1 kind          kind 1: to a seal (or to a request refused), 2: status
//   u32 body length         at most ANSWER_BODY_LIMIT
// kind 1: u8 verdict, 3 zero bytes, u32 secret error, u32 secret length, the
//   hash text (Sealed alone has one: 1 to HASH_TEXT_LIMIT bytes, none zero)
// kind 2: u8 secret state (0 usable, 1 no-secret, 2 unreadable, 3 malformed,
//   4 no-hash, 5 no-library), u8 library loaded, u8 stand-in, 1 zero byte,
//   u32 secret error, u32 secret length, u64 device, u64 inode, u64 pid,
//   16 bytes of fingerprint (hex digits when usable, else zero bytes),
//   u16 path length, u16 library problem length, the path, the problem.
#ifndef SEALER_SEALER_PROTOCOL_H
#define SEALER_SEALER_PROTOCOL_H

#include "Fingerprint.h"
#include "HashLibrary.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t HASH_TEXT_LIMIT = 1024; // the longest hash text carried back

enum class SealerVerdict : std::uint8_t {
    Sealed,      // hash holds the library's text
    NoSecret,    // ss.txt gave no secret: secretError (errno of open/read; 0: fewer than 32 bytes) and secretLength
    NoHash,      // the library returned null (an empty key, no memory, its own refusal)
    NoLibrary,   // the library could not be loaded (file missing, ...)
    TooLarge,    // the order is beyond the protocol's bound
    Unreachable, // nothing accepts at the path (connect failed)
    TimedOut,    // no whole answer before the deadline
    Failed,      // the connection broke, or the answer was malformed
};

struct SealerAnswer {
    SealerVerdict verdict = SealerVerdict::Failed;
    int secretError = 0;
    std::size_t secretLength = 0;
    char hash[HASH_TEXT_LIMIT + 1] = {};
};

// What the health answer and the status line show, said by the sealer itself.
struct SealerStatus {
    SealerVerdict reached = SealerVerdict::Failed; // Sealed when the sealer answered; else why not
    // The secret, as the health answer words it: null when usable (a
    // fingerprint was made), otherwise "no-secret" (no ss.txt),
    // "unreadable", "malformed" (shorter than 32 bytes or an empty key),
    // "no-hash" (the library refused to hash), "no-library" (it could not be
    // loaded).
    const char *problem = nullptr;
    int secretError = 0;
    std::size_t secretLength = 0;
    char fingerprint[FINGERPRINT_DIGITS + 1] = {}; // web/Fingerprint.h's, made in the sealer
    bool libraryLoaded = false;
    LibraryIdentity library;        // when loaded
    char libraryProblem[256] = {}; // when not: the loader's words
    std::int64_t pid = 0;          // the sealer process, so two sealers can be told apart
};

inline constexpr std::size_t REQUEST_HEADER_SIZE = 12;
inline constexpr std::size_t REQUEST_LIMIT = std::size_t{16} << 20; // header and body
inline constexpr std::size_t ANSWER_HEADER_SIZE = 8;
inline constexpr std::size_t STATUS_FIXED_SIZE = 56;
inline constexpr std::size_t ANSWER_BODY_LIMIT =
    STATUS_FIXED_SIZE + (PATH_MAX - 1) + (sizeof SealerStatus::libraryProblem - 1);
inline constexpr std::size_t ANSWER_LIMIT = ANSWER_HEADER_SIZE + ANSWER_BODY_LIMIT;

enum class RequestKind : std::uint8_t { Seal = 1, Status = 2 };
enum class AnswerKind : std::uint8_t { Seal = 1, Status = 2 };

struct RequestHeader {
    RequestKind kind = RequestKind::Seal;
    std::size_t bodyLength = 0;
    std::size_t count = 0;
};

enum class HeaderCheck : std::uint8_t { Good, TooLarge, Malformed };

// The request's header: Good (and header filled in) when the body that it
// announces may be read; TooLarge beyond REQUEST_LIMIT; Malformed for
// anything else that is wrong, as far as the header alone tells (an element
// count that its body could not hold, a status query with a body).
HeaderCheck readRequestHeader(const unsigned char (&bytes)[REQUEST_HEADER_SIZE], RequestHeader &header);

// A seal request's body of header.bodyLength bytes, whole: true when it holds
// exactly header.count well-formed elements, which then lie in elements (room
// for count + 1 entries, the last set to null), pointing into body.
bool readSealElements(const RequestHeader &header, const char *body, const char **elements);

// The size of a seal request's body for these elements (null-terminated
// list), and their count; false when the request would exceed REQUEST_LIMIT.
bool sealRequestSize(const char *const *elements, std::size_t &bodyLength, std::size_t &count);

void writeRequestHeader(unsigned char (&bytes)[REQUEST_HEADER_SIZE], RequestKind kind, std::size_t bodyLength,
                        std::size_t count);
void writeU32(unsigned char *bytes, std::uint32_t value);

// The answers, as the sealer writes them: their size in bytes.
std::size_t writeSealAnswer(const SealerAnswer &answer, unsigned char (&bytes)[ANSWER_LIMIT]);
std::size_t writeStatusAnswer(const SealerStatus &status, unsigned char (&bytes)[ANSWER_LIMIT]);

// The answer's header: false when it is not one.
bool readAnswerHeader(const unsigned char (&bytes)[ANSWER_HEADER_SIZE], AnswerKind &kind, std::size_t &bodyLength);
// The body of a kind 1 or kind 2 answer: false when malformed (answer and
// status are then left as they may be, half-filled).
bool readSealAnswer(const unsigned char *body, std::size_t size, SealerAnswer &answer);
bool readStatusAnswer(const unsigned char *body, std::size_t size, SealerStatus &status);

// The secret's state as a status answer carries it (0 to 5), and its word.
std::uint8_t secretStateCode(const char *problem);

#endif
