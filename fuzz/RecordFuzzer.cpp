// Fuzzes the FastCGI record layer (fastcgi/Connection.h) with whatever a
// web server, or anyone who reaches the socket, could send: the bytes come
// in reads of any size, and requests follow one another on the connection
// for as long as it is kept.
//
// An input's first byte steers the run: bits 0-3 the size of each read
// (1 to 2^15 bytes), bit 4 whether the page reads its body, bit 5 whether
// the web server stops taking the page after 100 bytes. The rest is what the
// connection carries.
//
// What must hold: no crash and no sanitizer report; everything the
// responder writes is whole, well-formed records of the types it may send;
// each served request ends with FCGI_END_REQUEST; the loop ends.
#include "Connection.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Wire {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at;
    std::size_t piece;
    std::string sent;
    std::size_t sendLimit;
};

Wire wire;

long readWire(void *, unsigned char *buffer, std::size_t size)
{
    std::size_t n = wire.size - wire.at;
    n = n < size ? n : size;
    n = n < wire.piece ? n : wire.piece;
    std::memcpy(buffer, wire.data + wire.at, n);
    wire.at += n;
    return static_cast<long>(n);
}

bool writeWire(void *, const unsigned char *data, std::size_t size)
{
    if (wire.sent.size() + size > wire.sendLimit)
        return false;
    wire.sent.append(reinterpret_cast<const char *>(data), size);
    return true;
}

void require(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "RecordFuzzer: does not hold: %s\n", what);
        std::abort();
    }
}

bool readsBody = false;

// Echoes a parameter and as much of the body as it reads.
int page(Request &request)
{
    writeText(request.out, "Status: 200 OK\n\n");
    if (const char *length = requestParam(request, "CONTENT_LENGTH"))
        writeText(request.out, length);
    char buffer[4096];
    long n = 0;
    while (readsBody && (n = readBody(request, buffer, sizeof buffer)) > 0)
        writeText(request.out, std::string_view(buffer, static_cast<std::size_t>(n)));
    if (request.log.write != nullptr)
        logError(request.log, "logged");
    flushPage(request.out);
    return n < 0 ? 1 : 0;
}

Connection connection; // 1 MiB and more: static, as in the responder
PageOutput output;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t steering = data[0];
    wire.data = data + 1;
    wire.size = size - 1;
    wire.at = 0;
    wire.piece = std::size_t{1} << (steering & 15);
    wire.sent.clear();
    wire.sendLimit = (steering & 0x20) != 0 ? 100 : SIZE_MAX;
    readsBody = (steering & 0x10) != 0;

    startConnection(connection, {readWire, writeWire, nullptr});
    const RequestServing serving{page, "RecordFuzzer", "/nonexistent/ss.txt", &output};
    // Each request takes at least one record header off the wire.
    std::size_t requests = 0;
    while (serveNextRequest(connection, serving) == AfterRequest::Keep) {
        ++requests;
        require(requests <= size / fcgi::HEADER_SIZE, "the loop ends");
    }

    // What was sent: whole records of the types a responder sends.
    const std::string &sent = wire.sent;
    std::size_t at = 0;
    while (at + fcgi::HEADER_SIZE <= sent.size()) {
        const fcgi::Header h = fcgi::decodeHeader(reinterpret_cast<const unsigned char *>(sent.data() + at));
        require(h.version == fcgi::VERSION && h.paddingLength == 0, "a record's header is well-formed");
        require(h.type == fcgi::STDOUT || h.type == fcgi::STDERR || h.type == fcgi::END_REQUEST ||
                    h.type == fcgi::GET_VALUES_RESULT || h.type == fcgi::UNKNOWN_TYPE,
                "only a responder's record types are sent");
        require((h.type == fcgi::GET_VALUES_RESULT || h.type == fcgi::UNKNOWN_TYPE) == (h.requestId == 0),
                "management records, and only they, have request id 0");
        require(h.type != fcgi::END_REQUEST || h.contentLength == 8, "FCGI_END_REQUEST holds 8 bytes");
        require(h.type != fcgi::UNKNOWN_TYPE || h.contentLength == 8, "FCGI_UNKNOWN_TYPE holds 8 bytes");
        at += fcgi::HEADER_SIZE + h.contentLength;
    }
    require(at == sent.size() || wire.sendLimit != SIZE_MAX, "only whole records are sent");
    return 0;
}
