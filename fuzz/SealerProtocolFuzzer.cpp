// Fuzzes the sealer's protocol parsers (sealer/SealerProtocol.h) with what
// anyone who reaches the sealer's socket could send it, and what a sealer
// (or whatever listens at its path) could answer a client.
//
// The first byte steers: even, the rest is a request, as the sealer reads
// it (its header, then a body of exactly the length that the header gives);
// odd, an answer, as the client reads it. Each part is copied into memory of
// exactly its size, so that AddressSanitizer sees any read past it.
//
// What must hold: no crash and no sanitizer report; whatever is accepted
// reads back from what the writer makes of it byte for byte (one form for
// every request and answer); every element lies within the body and is
// zero-terminated there; an accepted hash or text holds no zero byte.
#include "SealerProtocol.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void require(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "SealerProtocolFuzzer: does not hold: %s\n", what);
        std::abort();
    }
}

void fuzzRequest(const std::uint8_t *data, std::size_t size)
{
    if (size < REQUEST_HEADER_SIZE)
        return;
    unsigned char bytes[REQUEST_HEADER_SIZE];
    std::memcpy(bytes, data, sizeof bytes);
    RequestHeader header;
    const HeaderCheck check = readRequestHeader(bytes, header);
    if (check != HeaderCheck::Good)
        return;
    require(header.bodyLength <= REQUEST_LIMIT - REQUEST_HEADER_SIZE, "the body is within the bound");
    if (size - REQUEST_HEADER_SIZE != header.bodyLength)
        return; // the sealer reads exactly the body's length
    const std::unique_ptr<char[]> body(new char[header.bodyLength + 1]);
    std::memcpy(body.get(), data + REQUEST_HEADER_SIZE, header.bodyLength);
    if (header.kind == RequestKind::Status)
        return;
    std::vector<const char *> elements(header.count + 1);
    if (!readSealElements(header, body.get(), elements.data()))
        return;
    require(elements[header.count] == nullptr, "the list ends with null");
    std::size_t bodyLength = 0, count = 0;
    require(sealRequestSize(elements.data(), bodyLength, count), "an accepted request is within the bound");
    require(bodyLength == header.bodyLength && count == header.count, "the elements fill the body");
    std::string written(REQUEST_HEADER_SIZE, '\0');
    writeRequestHeader(reinterpret_cast<unsigned char(&)[REQUEST_HEADER_SIZE]>(written[0]), RequestKind::Seal,
                       bodyLength, count);
    for (std::size_t i = 0; i < count; ++i) {
        require(elements[i] > body.get() && elements[i] < body.get() + header.bodyLength, "an element is in the body");
        const std::size_t length = std::strlen(elements[i]);
        unsigned char prefix[4];
        writeU32(prefix, static_cast<std::uint32_t>(length));
        written.append(reinterpret_cast<const char *>(prefix), 4);
        written.append(elements[i], length + 1);
    }
    require(written == std::string(reinterpret_cast<const char *>(data), size), "the request reads back");
}

void fuzzAnswer(const std::uint8_t *data, std::size_t size)
{
    if (size < ANSWER_HEADER_SIZE)
        return;
    unsigned char header[ANSWER_HEADER_SIZE];
    std::memcpy(header, data, sizeof header);
    AnswerKind kind{};
    std::size_t bodyLength = 0;
    if (!readAnswerHeader(header, kind, bodyLength))
        return;
    require(bodyLength <= ANSWER_BODY_LIMIT, "the answer is within the bound");
    if (size - ANSWER_HEADER_SIZE != bodyLength)
        return;
    const std::unique_ptr<unsigned char[]> body(new unsigned char[bodyLength]);
    std::memcpy(body.get(), data + ANSWER_HEADER_SIZE, bodyLength);
    static unsigned char written[ANSWER_LIMIT];
    std::size_t writtenSize = 0;
    if (kind == AnswerKind::Seal) {
        static SealerAnswer answer;
        if (!readSealAnswer(body.get(), bodyLength, answer))
            return;
        require(std::strlen(answer.hash) <= HASH_TEXT_LIMIT, "the hash is within the bound");
        require((answer.hash[0] != '\0') == (answer.verdict == SealerVerdict::Sealed), "a hash when sealed alone");
        writtenSize = writeSealAnswer(answer, written);
    } else {
        static SealerStatus status;
        if (!readStatusAnswer(body.get(), bodyLength, status))
            return;
        require(status.reached == SealerVerdict::Sealed, "an answered status says so");
        require((status.problem == nullptr) == (std::strlen(status.fingerprint) == FINGERPRINT_DIGITS),
                "a fingerprint when usable alone");
        writtenSize = writeStatusAnswer(status, written);
    }
    require(writtenSize == size && std::memcmp(written, data, size) == 0, "the answer reads back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    if ((data[0] & 1) == 0)
        fuzzRequest(data + 1, size - 1);
    else
        fuzzAnswer(data + 1, size - 1);
    return 0;
}
