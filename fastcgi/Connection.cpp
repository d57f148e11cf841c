#include "Connection.h"

#include "ServeRequest.h"

#include <cstring>
#include <string_view>

namespace {

using namespace fcgi;

// ---- Bytes in -------------------------------------------------------------

// Called only when every byte read has been taken.
bool refill(Connection &c)
{
    if (c.broken)
        return false;
    c.inputAt = c.inputEnd = 0;
    const long n = c.transport.read(c.transport.self, c.input, sizeof c.input);
    if (n <= 0) {
        c.broken = true;
        return false;
    }
    c.inputEnd = static_cast<std::size_t>(n);
    return true;
}

// Takes exactly size bytes, into to, or skips them when to is null.
bool take(Connection &c, unsigned char *to, std::size_t size)
{
    while (size > 0) {
        if (c.inputAt == c.inputEnd && !refill(c))
            return false;
        const std::size_t piece = size < c.inputEnd - c.inputAt ? size : c.inputEnd - c.inputAt;
        if (to != nullptr) {
            std::memcpy(to, c.input + c.inputAt, piece);
            to += piece;
        }
        c.inputAt += piece;
        size -= piece;
    }
    return true;
}

bool skip(Connection &c, std::size_t size) { return take(c, nullptr, size); }

// Takes what is at hand, up to size (more than 0) bytes: a large read goes
// straight to the caller's buffer rather than through the connection's.
long takeSome(Connection &c, unsigned char *to, std::size_t size)
{
    if (c.inputAt == c.inputEnd) {
        if (c.broken)
            return -1;
        if (size >= sizeof c.input) {
            const long n = c.transport.read(c.transport.self, to, size);
            if (n <= 0)
                c.broken = true;
            return n > 0 ? n : -1;
        }
        if (!refill(c))
            return -1;
    }
    const std::size_t piece = size < c.inputEnd - c.inputAt ? size : c.inputEnd - c.inputAt;
    std::memcpy(to, c.input + c.inputAt, piece);
    c.inputAt += piece;
    return static_cast<long>(piece);
}

// ---- Records out ----------------------------------------------------------

// Sends the records queued. A request whose reading failed still gets its
// page, if the web server takes it: a stalled body gets the page for a
// failed read.
bool flush(Connection &c)
{
    const std::size_t size = c.outputUsed;
    c.outputUsed = 0;
    if (c.writeFailed)
        return false;
    if (size > 0 && !c.transport.write(c.transport.self, c.output, size)) {
        c.writeFailed = true;
        return false;
    }
    return true;
}

// Queues one record, after sending what is queued if it would not fit.
bool queue(Connection &c, unsigned char type, std::uint16_t requestId, const void *content, std::size_t size)
{
    if (c.outputUsed + HEADER_SIZE + size > sizeof c.output && !flush(c))
        return false;
    encodeHeader(c.output + c.outputUsed, type, requestId, size);
    if (size > 0)
        std::memcpy(c.output + c.outputUsed + HEADER_SIZE, content, size);
    c.outputUsed += HEADER_SIZE + size;
    return true;
}

bool queueEndRequest(Connection &c, std::uint16_t requestId, int appStatus, unsigned char protocolStatus)
{
    const auto status = static_cast<std::uint32_t>(appStatus);
    const unsigned char body[8] = {static_cast<unsigned char>(status >> 24), static_cast<unsigned char>(status >> 16),
                                   static_cast<unsigned char>(status >> 8), static_cast<unsigned char>(status),
                                   protocolStatus, 0, 0, 0};
    return queue(c, END_REQUEST, requestId, body, sizeof body);
}

bool endRequest(Connection &c, std::uint16_t requestId, int appStatus, unsigned char protocolStatus)
{
    return queueEndRequest(c, requestId, appStatus, protocolStatus) && flush(c);
}

// A stream's content, in records of at most 8184 bytes, sent in writes of at
// most one such record (and, at a request's end, its end), as libfcgi sends
// them: some clients read no other way (cgi-fcgi loses track of the records
// after a 32 KiB one).
constexpr std::size_t STREAM_RECORD = 8192 - HEADER_SIZE;

bool writeStreamRecords(Connection &c, unsigned char type, const char *data, std::size_t size)
{
    if (c.aborted)
        return false; // the web server no longer wants the page
    while (size > 0) {
        const std::size_t piece = size < STREAM_RECORD ? size : STREAM_RECORD;
        if (c.outputUsed > 0 && c.outputUsed + piece > STREAM_RECORD && !flush(c))
            return false;
        if (!queue(c, type, c.requestId, data, piece))
            return false;
        data += piece;
        size -= piece;
    }
    return !c.writeFailed;
}

bool writeStdout(void *connection, const char *data, std::size_t size)
{
    return writeStreamRecords(*static_cast<Connection *>(connection), STDOUT, data, size);
}

bool writeStderr(void *connection, const char *data, std::size_t size)
{
    auto &c = *static_cast<Connection *>(connection);
    c.stderrUsed = true;
    return writeStreamRecords(c, STDERR, data, size);
}

// ---- Records in -----------------------------------------------------------

// A name-value pair's length, one byte or four, from at most left bytes of
// a record's content.
bool takePairLength(Connection &c, std::size_t &left, std::uint32_t &length)
{
    unsigned char bytes[4];
    if (left < 1 || !take(c, bytes, 1))
        return false;
    --left;
    if (bytes[0] < 0x80) {
        length = bytes[0];
        return true;
    }
    if (left < 3 || !take(c, bytes + 1, 3))
        return false;
    left -= 3;
    length = static_cast<std::uint32_t>(bytes[0] & 0x7f) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
             static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    return true;
}

// What the responder says of itself: one connection at a time, one request
// on it at a time.
std::string_view valueOf(std::string_view name)
{
    if (name == "FCGI_MAX_CONNS" || name == "FCGI_MAX_REQS")
        return "1";
    if (name == "FCGI_MPXS_CONNS")
        return "0";
    return {};
}

// FCGI_GET_VALUES: the names asked for that the responder knows, with their
// values; the others left out.
bool answerGetValues(Connection &c, const Header &h)
{
    unsigned char reply[256];
    std::size_t used = 0;
    std::size_t left = h.contentLength;
    while (left > 0) {
        std::uint32_t nameLength = 0, valueLength = 0;
        if (!takePairLength(c, left, nameLength) || !takePairLength(c, left, valueLength) ||
            nameLength > left || valueLength > left - nameLength)
            break; // a malformed pair: the rest of the record is skipped below
        char name[32];
        const bool kept = nameLength <= sizeof name;
        if (!take(c, kept ? reinterpret_cast<unsigned char *>(name) : nullptr, nameLength) || !skip(c, valueLength))
            return false;
        left -= nameLength + valueLength;
        const std::string_view value = kept ? valueOf(std::string_view(name, nameLength)) : std::string_view{};
        if (value.empty() || used + 2 + nameLength + value.size() > sizeof reply)
            continue;
        reply[used++] = static_cast<unsigned char>(nameLength);
        reply[used++] = static_cast<unsigned char>(value.size());
        std::memcpy(reply + used, name, nameLength);
        used += nameLength;
        std::memcpy(reply + used, value.data(), value.size());
        used += value.size();
    }
    return skip(c, left + h.paddingLength) && queue(c, GET_VALUES_RESULT, 0, reply, used) && flush(c);
}

// The next record that is not a management record, whose content is then
// next on the connection; management records on the way are answered.
bool nextRecord(Connection &c, Header &h)
{
    for (;;) {
        unsigned char bytes[HEADER_SIZE];
        if (!take(c, bytes, sizeof bytes))
            return false;
        h = decodeHeader(bytes);
        if (h.version != VERSION) {
            c.broken = true; // no FastCGI, or lost track of the records
            c.refusal = Refusal::Protocol;
            return false;
        }
        if (h.requestId != 0)
            return true;
        if (h.type == GET_VALUES) {
            if (!answerGetValues(c, h))
                return false;
            continue;
        }
        const unsigned char body[8] = {h.type, 0, 0, 0, 0, 0, 0, 0};
        if (!skip(c, std::size_t{h.contentLength} + h.paddingLength) ||
            !queue(c, UNKNOWN_TYPE, 0, body, sizeof body) || !flush(c))
            return false;
    }
}

// The next record of stream s of the request in hand. Records of other
// requests are skipped, and a second request refused: this connection
// serves one at a time. False when the stream cannot go on: the connection
// failed, broke the protocol, or the web server aborted the request.
bool nextStreamRecord(Connection &c, InputStream &s)
{
    for (;;) {
        Header h;
        if (!nextRecord(c, h))
            return false;
        if (h.requestId != c.requestId) {
            if (!skip(c, std::size_t{h.contentLength} + h.paddingLength))
                return false;
            if (h.type == BEGIN_REQUEST && !endRequest(c, h.requestId, 0, CANT_MPX_CONN))
                return false;
            continue;
        }
        if (h.type == ABORT_REQUEST) {
            c.aborted = true;
            skip(c, std::size_t{h.contentLength} + h.paddingLength);
            return false;
        }
        if (h.type == PARAMS && c.params.ended && h.contentLength == 0) {
            // Its parameters' end once more, as some clients send it after
            // an empty first record: nothing to take.
            if (!skip(c, h.paddingLength))
                return false;
            continue;
        }
        if (h.type != s.type) {
            c.broken = true; // a record that has no place here: the streams come in order
            c.refusal = Refusal::Protocol;
            return false;
        }
        s.left = h.contentLength;
        s.padding = h.paddingLength;
        if (s.left == 0) {
            s.ended = true;
            return skip(c, s.padding);
        }
        return true;
    }
}

// Reads up to size bytes of stream s: how many, 0 at its end, -1 when it
// cannot go on.
long readStream(Connection &c, InputStream &s, unsigned char *to, std::size_t size)
{
    while (s.left == 0) {
        if (s.ended)
            return 0;
        if (s.padding > 0 && !skip(c, s.padding))
            return -1;
        s.padding = 0;
        if (!nextStreamRecord(c, s))
            return -1;
    }
    const long n = takeSome(c, to, size < s.left ? size : s.left);
    if (n > 0)
        s.left -= static_cast<std::size_t>(n);
    return n;
}

bool readExactly(Connection &c, InputStream &s, unsigned char *to, std::size_t size)
{
    while (size > 0) {
        const long n = readStream(c, s, to, size);
        if (n <= 0)
            return false;
        to += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Skips the rest of stream s, up to limit bytes of content.
bool skipStream(Connection &c, InputStream &s, std::size_t limit)
{
    std::size_t skipped = 0;
    for (;;) {
        if (s.left > 0) {
            if (s.left > limit - skipped || !skip(c, s.left))
                return false;
            skipped += s.left;
            s.left = 0;
        }
        if (s.ended)
            return true;
        if (s.padding > 0 && !skip(c, s.padding))
            return false;
        s.padding = 0;
        if (!nextStreamRecord(c, s))
            return false;
    }
}

// A length of the parameters' stream, wherever the records split it.
bool readParamLength(Connection &c, std::uint32_t &length)
{
    unsigned char bytes[4];
    if (!readExactly(c, c.params, bytes, 1))
        return false;
    if (bytes[0] < 0x80) {
        length = bytes[0];
        return true;
    }
    if (!readExactly(c, c.params, bytes + 1, 3))
        return false;
    length = static_cast<std::uint32_t>(bytes[0] & 0x7f) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
             static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    return true;
}

enum class Params { Complete, TooLarge, Malformed, Failed };

// Keeps the parameters, each checked against what is left of PARAMS_LIMIT
// before a byte of it is kept.
Params readParams(Connection &c)
{
    c.paramsUsed = 0;
    for (;;) {
        unsigned char first;
        const long n = readStream(c, c.params, &first, 1);
        if (n == 0)
            return Params::Complete;
        if (n < 0)
            return Params::Failed;
        std::uint32_t nameLength = first, valueLength = 0;
        if (first >= 0x80) {
            unsigned char rest[3];
            if (!readExactly(c, c.params, rest, 3))
                return c.broken || c.aborted ? Params::Failed : Params::Malformed;
            nameLength = static_cast<std::uint32_t>(first & 0x7f) << 24 | static_cast<std::uint32_t>(rest[0]) << 16 |
                         static_cast<std::uint32_t>(rest[1]) << 8 | rest[2];
        }
        if (!readParamLength(c, valueLength))
            return c.broken || c.aborted ? Params::Failed : Params::Malformed;
        const std::uint64_t needed = std::uint64_t{nameLength} + valueLength + 2;
        if (needed > PARAMS_LIMIT - c.paramsUsed)
            return Params::TooLarge;
        auto *at = reinterpret_cast<unsigned char *>(c.paramBytes + c.paramsUsed);
        if (!readExactly(c, c.params, at, nameLength) ||
            !readExactly(c, c.params, at + nameLength + 1, valueLength))
            return c.broken || c.aborted ? Params::Failed : Params::Malformed;
        // A zero byte would end a name or a value early and make what
        // follows it look like parameters of their own (a header's value
        // could name the request's SCRIPT_NAME): the web servers refuse such
        // a header, and so does the responder.
        if (std::memchr(at, '\0', nameLength) != nullptr || std::memchr(at + nameLength + 1, '\0', valueLength) != nullptr)
            return Params::Malformed;
        at[nameLength] = '\0';
        at[nameLength + 1 + valueLength] = '\0';
        c.paramsUsed += static_cast<std::size_t>(needed);
    }
}

long readBodyStream(void *connection, char *buffer, std::size_t size)
{
    auto &c = *static_cast<Connection *>(connection);
    return readStream(c, c.body, reinterpret_cast<unsigned char *>(buffer), size);
}

const char *findRequestParam(void *connection, const char *name)
{
    return findParam(*static_cast<const Connection *>(connection), name);
}

// The answer to a request whose parameters the responder would not keep.
constexpr std::string_view TOO_LARGE_PAGE =
    "Status: 431 Request Header Fields Too Large\nContent-Type: text/plain\n\n"
    "The request's headers are larger than this program accepts.\n";
constexpr std::string_view MALFORMED_PAGE =
    "Status: 400 Bad Request\nContent-Type: text/plain\n\nThe web server sent parameters that cannot be read.\n";

// The request's first record: FCGI_BEGIN_REQUEST for the responder role.
// Requests for another role are refused on the way.
bool beginRequest(Connection &c)
{
    for (;;) {
        Header h;
        if (!nextRecord(c, h))
            return false;
        if (h.type != BEGIN_REQUEST) {
            // What is left of a request that has ended (an aborted one's
            // records, say): skipped.
            if (!skip(c, std::size_t{h.contentLength} + h.paddingLength))
                return false;
            continue;
        }
        unsigned char body[8];
        if (h.contentLength != sizeof body) {
            c.broken = true;
            c.refusal = Refusal::Protocol;
            return false;
        }
        if (!take(c, body, sizeof body) || !skip(c, h.paddingLength))
            return false;
        const auto role = static_cast<std::uint16_t>(body[0] << 8 | body[1]);
        const bool keep = (body[2] & KEEP_CONN) != 0;
        if (role != RESPONDER) {
            if (!endRequest(c, h.requestId, 0, UNKNOWN_ROLE) || !keep)
                return false;
            continue;
        }
        c.active = true;
        c.requestId = h.requestId;
        c.keepConnection = keep;
        c.aborted = false;
        c.stderrUsed = false;
        c.params = InputStream{PARAMS};
        c.body = InputStream{STDIN};
        c.paramsUsed = 0;
        return true;
    }
}

// Runs the page, or answers a request whose parameters were refused.
int answer(Connection &c, Params params, const RequestServing &serving)
{
    PageOutput &out = *serving.out;
    out.writeStream = writeStdout;
    out.stream = &c;
    if (params != Params::Complete) {
        c.refusal = params == Params::TooLarge ? Refusal::OverBound : Refusal::Protocol;
        out.used = 0;
        out.failed = false;
        writeText(out, params == Params::TooLarge ? TOO_LARGE_PAGE : MALFORMED_PAGE);
        flushPage(out);
        return 1;
    }
    Request request{findParam(c, "CONTENT_LENGTH"), {readBodyStream, &c}, out, std::nullopt, {findRequestParam, &c}};
    request.log = errorLogFor(findParam(c, LOG_ERRORS_SETTING), serving.program, writeStderr, &c);
    request.sealer = serving.sealer;
    const int status = serveRequest(serving.page, request, serving.secretPath);
    c.outcome = request.outcome;
    return status;
}

// The end of the page's streams and of the request, in one write.
bool finishRequest(Connection &c, int status)
{
    return queue(c, STDOUT, c.requestId, nullptr, 0) && (!c.stderrUsed || queue(c, STDERR, c.requestId, nullptr, 0)) &&
           queueEndRequest(c, c.requestId, status, REQUEST_COMPLETE) && flush(c);
}

// Takes the end of the body when it is already at hand: a page reads
// CONTENT_LENGTH bytes and stops before the body's closing record, which
// has most often come with them. Nothing is waited for.
void takeBodyEndAtHand(Connection &c)
{
    if (c.body.ended || c.broken)
        return;
    const std::size_t at = c.inputAt + c.body.left + c.body.padding;
    if (at + HEADER_SIZE > c.inputEnd)
        return;
    const Header h = decodeHeader(c.input + at);
    if (h.version != VERSION || h.type != STDIN || h.requestId != c.requestId || h.contentLength != 0 ||
        at + HEADER_SIZE + h.paddingLength > c.inputEnd)
        return;
    c.inputAt = at + HEADER_SIZE + h.paddingLength;
    c.body.left = c.body.padding = 0;
    c.body.ended = true;
}

} // namespace

void startConnection(Connection &c, Transport transport)
{
    c.transport = transport;
    c.inputAt = c.inputEnd = 0;
    c.broken = false;
    c.writeFailed = false;
    c.active = false;
    c.outputUsed = 0;
}

AfterRequest serveNextRequest(Connection &c, const RequestServing &serving)
{
    c.active = false;
    c.outcome = Outcome::None;
    c.refusal = Refusal::None;
    const auto ended = [&] {
        if (serving.ended != nullptr)
            serving.ended(c);
    };
    if (!beginRequest(c)) {
        ended();
        return AfterRequest::Close;
    }
    Params params = readParams(c);
    if ((params == Params::TooLarge || params == Params::Malformed) && !skipStream(c, c.params, SIZE_MAX))
        params = Params::Failed;
    if (params == Params::Failed) {
        ended();
        // An aborted request is owed its end; a broken connection, nothing.
        if (c.aborted)
            endRequest(c, c.requestId, 1, REQUEST_COMPLETE);
        c.active = false;
        return c.aborted && c.keepConnection && !c.broken && !c.writeFailed ? AfterRequest::Keep : AfterRequest::Close;
    }
    const int status = answer(c, params, serving);
    ended();
    if (c.aborted) {
        c.outputUsed = 0; // what was left of the page, which the web server no longer wants
        endRequest(c, c.requestId, status, REQUEST_COMPLETE);
    }
    else
        finishRequest(c, status);
    takeBodyEndAtHand(c);
    // What of the body the page did not read is skipped here, within the
    // request's time, so that the next request starts at its first record.
    const bool kept = c.keepConnection && !c.broken && !c.writeFailed &&
                      (c.aborted || skipStream(c, c.body, LEFTOVER_LIMIT));
    c.active = false;
    return kept ? AfterRequest::Keep : AfterRequest::Close;
}

const char *findParam(const Connection &c, const char *name)
{
    if (!c.active)
        return nullptr;
    // Each entry is NAME '\0' VALUE '\0', with no zero byte inside either
    // (readParams refuses one); no scan passes the last entry's end.
    const std::size_t nameLength = std::strlen(name);
    const char *const end = c.paramBytes + c.paramsUsed;
    for (const char *entry = c.paramBytes; entry < end;) {
        const auto *entryEnd = static_cast<const char *>(std::memchr(entry, '\0', static_cast<std::size_t>(end - entry)));
        const char *value = entryEnd + 1;
        if (entryEnd == nullptr || value >= end)
            return nullptr;
        const auto *valueEnd = static_cast<const char *>(std::memchr(value, '\0', static_cast<std::size_t>(end - value)));
        if (valueEnd == nullptr)
            return nullptr;
        if (static_cast<std::size_t>(entryEnd - entry) == nameLength && std::memcmp(entry, name, nameLength) == 0)
            return value;
        entry = valueEnd + 1;
    }
    return nullptr;
}

bool readToTheEnd(const Connection &c) { return c.body.ended && c.inputAt == c.inputEnd; }
