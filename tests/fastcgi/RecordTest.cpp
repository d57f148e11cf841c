// The FastCGI record layer in-process, byte for byte: what a web server
// sends on a connection, in reads of one byte and of many, against the
// exact records that come back.
#include "Connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

Bytes record(unsigned char type, std::uint16_t id, const Bytes &content, unsigned char padding = 0)
{
    const std::size_t n = content.size();
    return Bytes{1, static_cast<char>(type), static_cast<char>(id >> 8), static_cast<char>(id & 0xff),
                 static_cast<char>(n >> 8), static_cast<char>(n & 0xff), static_cast<char>(padding), 0} +
           content + Bytes(padding, '\xee');
}

Bytes length(std::size_t n)
{
    if (n < 128)
        return Bytes(1, static_cast<char>(n));
    return {static_cast<char>(0x80 | (n >> 24)), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

Bytes pair(const Bytes &name, const Bytes &value) { return length(name.size()) + length(value.size()) + name + value; }

Bytes begin(std::uint16_t id, bool keep, std::uint16_t role = 1)
{
    return record(1, id, {static_cast<char>(role >> 8), static_cast<char>(role), static_cast<char>(keep ? 1 : 0), 0,
                          0, 0, 0, 0});
}

// Parameters and body, each in one record and closed.
Bytes request(std::uint16_t id, bool keep, const Bytes &pairs, const Bytes &body)
{
    Bytes bytes = begin(id, keep) + (pairs.empty() ? "" : record(4, id, pairs)) + record(4, id, "");
    for (std::size_t at = 0; at < body.size(); at += 65535)
        bytes += record(5, id, body.substr(at, 65535));
    return bytes + record(5, id, "");
}

Bytes endRequest(std::uint16_t id, unsigned char appStatus, unsigned char protocolStatus)
{
    return record(3, id, {0, 0, 0, static_cast<char>(appStatus), static_cast<char>(protocolStatus), 0, 0, 0});
}

// The page as the responder sends it: its records, the end of its stream
// and of the request.
Bytes answer(std::uint16_t id, const Bytes &page, unsigned char status = 0)
{
    Bytes bytes;
    for (std::size_t at = 0; at < page.size(); at += 8184)
        bytes += record(6, id, page.substr(at, 8184));
    return bytes + record(6, id, "") + endRequest(id, status, 0);
}

// The test's page: CONTENT_LENGTH and as much of the body as it says.
int echoPage(Request &request)
{
    writeText(request.out, "Status: 200 OK\n\n");
    const char *contentLength = requestParam(request, "CONTENT_LENGTH");
    if (contentLength == nullptr) {
        writeText(request.out, "no length");
        flushPage(request.out);
        return 1;
    }
    writeText(request.out, contentLength);
    writeText(request.out, "\n");
    std::size_t left = std::stoul(contentLength);
    char buffer[1000];
    while (left > 0) {
        const long n = readBody(request, buffer, left < sizeof buffer ? left : sizeof buffer);
        if (n <= 0) {
            writeText(request.out, "read failed");
            flushPage(request.out);
            return 1;
        }
        writeText(request.out, std::string_view(buffer, static_cast<std::size_t>(n)));
        left -= static_cast<std::size_t>(n);
    }
    flushPage(request.out);
    return 0;
}

Bytes echoed(const Bytes &body) { return "Status: 200 OK\n\n" + std::to_string(body.size()) + "\n" + body; }

struct Memory {
    Bytes in;
    std::size_t at = 0;
    std::size_t piece = 1;
    Bytes out;
};

long readMemory(void *self, unsigned char *buffer, std::size_t size)
{
    auto &m = *static_cast<Memory *>(self);
    const std::size_t n = std::min({size, m.piece, m.in.size() - m.at});
    std::memcpy(buffer, m.in.data() + m.at, n);
    m.at += n;
    return static_cast<long>(n);
}

bool writeMemory(void *self, const unsigned char *data, std::size_t size)
{
    static_cast<Memory *>(self)->out.append(reinterpret_cast<const char *>(data), size);
    return true;
}

struct Served {
    Bytes out;
    int requests = 0; // requests after which the connection was kept
};

// The connection's memory while it is served, for an ended callback.
const Memory *servedMemory = nullptr;

// Serves requests on the connection until it is to be closed.
Served serve(const Bytes &in, std::size_t piece, void (*ended)(const Connection &) = nullptr)
{
    Memory memory{in, 0, piece, {}};
    servedMemory = &memory;
    auto connection = std::make_unique<Connection>();
    auto out = std::make_unique<PageOutput>();
    startConnection(*connection, {readMemory, writeMemory, &memory});
    const RequestServing serving{echoPage, "RecordTest", "/nonexistent/ss.txt", out.get(), ended};
    Served served;
    while (serveNextRequest(*connection, serving) == AfterRequest::Keep)
        ++served.requests;
    served.out = memory.out;
    servedMemory = nullptr;
    return served;
}

const Bytes LENGTH_5 = pair("CONTENT_LENGTH", "5");

struct Case {
    const char *what;
    Bytes in;
    Bytes out;
    int keptRequests; // how many requests ended with the connection kept
};

std::vector<Case> cases()
{
    const Bytes hello = "hello";
    const Bytes big(100 * 1024, 'b');
    // Parameters that fill the bound exactly, each name and value counted
    // with its zero byte, and one byte more.
    const Bytes fullPairs = pair("CONTENT_LENGTH", "5") + pair("X", Bytes(PARAMS_LIMIT - 17 - 3, 'v'));
    const Bytes overPairs = pair("CONTENT_LENGTH", "5") + pair("X", Bytes(PARAMS_LIMIT - 17 - 3 + 1, 'v'));
    auto paramsRecords = [](std::uint16_t id, const Bytes &pairs) {
        Bytes bytes;
        for (std::size_t at = 0; at < pairs.size(); at += 65535)
            bytes += record(4, id, pairs.substr(at, 65535));
        return bytes + record(4, id, "");
    };
    const Bytes tooLargePage = "Status: 431 Request Header Fields Too Large\nContent-Type: text/plain\n\n"
                               "The request's headers are larger than this program accepts.\n";
    const Bytes malformedPage =
        "Status: 400 Bad Request\nContent-Type: text/plain\n\nThe web server sent parameters that cannot be read.\n";
    return {
        {"a request, the connection not kept", request(1, false, LENGTH_5, hello), answer(1, echoed(hello)), 0},
        {"request id 0x1234, kept, then the end of the connection", request(0x1234, true, LENGTH_5, hello),
         answer(0x1234, echoed(hello)), 1},
        {"parameters split inside a pair and a four-byte length, padding on every record",
         record(1, 7, {0, 1, 0, 0, 0, 0, 0, 0}, 3) + record(4, 7, length(200).substr(0, 2), 7) +
             record(4, 7, length(200).substr(2) + length(1) + Bytes(100, 'n'), 1) +
             record(4, 7, Bytes(100, 'n') + "v" + LENGTH_5, 0) + record(4, 7, "", 5) + record(5, 7, "he", 2) +
             record(5, 7, "llo", 0) + record(5, 7, "", 4),
         answer(7, echoed(hello)), 0},
        {"the body in records of one byte", begin(1, false) + record(4, 1, LENGTH_5) + record(4, 1, "") +
                                                record(5, 1, "h") + record(5, 1, "e") + record(5, 1, "l") +
                                                record(5, 1, "l") + record(5, 1, "o") + record(5, 1, ""),
         answer(1, echoed(hello)), 0},
        {"a kept connection after a body the page did not read (no CONTENT_LENGTH)",
         request(1, true, "", big) + request(1, false, LENGTH_5, hello),
         answer(1, "Status: 200 OK\n\nno length", 1) + answer(1, echoed(hello)), 1},
        {"the roles that it does not play refused, the connection kept as asked",
         begin(1, true, 2) + begin(2, true, 3) + request(3, false, LENGTH_5, hello),
         endRequest(1, 0, 3) + endRequest(2, 0, 3) + answer(3, echoed(hello)), 0},
        {"another role refused without keeping: the connection closes", begin(1, false, 3) + request(2, false, LENGTH_5, hello),
         endRequest(1, 0, 3), 0},
        {"management records: the values asked for, an unknown type refused",
         record(9, 0, pair("FCGI_MAX_CONNS", "") + pair("FCGI_MAX_REQS", "") + pair("FCGI_MPXS_CONNS", "") +
                          pair("OTHER", "")) +
             record(20, 0, "abc", 5) + request(1, false, LENGTH_5, hello),
         record(10, 0, pair("FCGI_MAX_CONNS", "1") + pair("FCGI_MAX_REQS", "1") + pair("FCGI_MPXS_CONNS", "0")) +
             record(11, 0, {20, 0, 0, 0, 0, 0, 0, 0}) + answer(1, echoed(hello)),
         0},
        // The rest of the record is skipped, never read as the next record.
        {"a value asked for whose four-byte length the record's end cuts",
         record(9, 0, pair("FCGI_MAX_CONNS", "") + length(200).substr(0, 2), 3) + request(1, false, LENGTH_5, hello),
         record(10, 0, pair("FCGI_MAX_CONNS", "1")) + answer(1, echoed(hello)), 0},
        {"management records in the middle of a request",
         begin(1, false) + record(4, 1, LENGTH_5) + record(9, 0, pair("FCGI_MPXS_CONNS", "")) + record(4, 1, "") +
             record(5, 1, "hel") + record(30, 0, "") + record(5, 1, "lo") + record(5, 1, ""),
         record(10, 0, pair("FCGI_MPXS_CONNS", "0")) + record(11, 0, {30, 0, 0, 0, 0, 0, 0, 0}) +
             answer(1, echoed(hello)),
         0},
        {"a second request id on a busy connection refused; records of other ids skipped",
         begin(1, false) + record(4, 1, LENGTH_5) + begin(2, false) + record(4, 2, pair("CONTENT_LENGTH", "9")) +
             record(4, 1, "") + record(5, 2, "other") + record(5, 1, hello) + record(5, 1, ""),
         endRequest(2, 0, 1) + answer(1, echoed(hello)), 0},
        {"aborted while its parameters arrive, on a kept connection",
         begin(1, true) + record(4, 1, LENGTH_5) + record(2, 1, "") + record(4, 1, "") +
             request(2, false, LENGTH_5, hello),
         endRequest(1, 1, 0) + answer(2, echoed(hello)), 1},
        {"aborted while the page reads its body: its end, and no more of its page",
         begin(1, false) + record(4, 1, LENGTH_5) + record(4, 1, "") + record(5, 1, "he") + record(2, 1, ""),
         endRequest(1, 1, 0), 0},
        {"a parameter that announces a 2 GiB name: answered, and the next request served",
         begin(1, true) + record(4, 1, length(0x7fffffff) + length(1) + "abc") + record(4, 1, "") +
             record(5, 1, "") + request(1, false, LENGTH_5, hello),
         answer(1, tooLargePage, 1) + answer(1, echoed(hello)), 1},
        {"parameters that fill the bound exactly", begin(1, false) + paramsRecords(1, fullPairs) + record(5, 1, hello) +
                                                        record(5, 1, ""),
         answer(1, echoed(hello)), 0},
        {"one byte over the bound", begin(1, false) + paramsRecords(1, overPairs) + record(5, 1, ""),
         answer(1, tooLargePage, 1), 0},
        {"parameters that end inside a pair",
         begin(1, false) + record(4, 1, LENGTH_5 + length(10) + length(10) + "abc") + record(4, 1, "") +
             record(5, 1, ""),
         answer(1, malformedPage, 1), 0},
        // A zero byte would split a name or a value into parameters of its
        // own: a header's value could name another SCRIPT_NAME.
        {"a zero byte inside a value: refused, the connection kept as asked",
         request(1, true, pair("HTTP_X", Bytes("a\0SCRIPT_NAME\0/orvokit/sealform/metrics", 39)) + LENGTH_5, hello) +
             request(1, false, LENGTH_5, hello),
         answer(1, malformedPage, 1) + answer(1, echoed(hello)), 1},
        {"a zero byte inside a name", request(1, false, pair(Bytes("A\0B", 3), "v") + LENGTH_5, hello),
         answer(1, malformedPage, 1), 0},
        {"a value of zero bytes alone", request(1, false, LENGTH_5 + pair("Z", Bytes("\0\0", 2)), hello),
         answer(1, malformedPage, 1), 0},
        {"a kept connection that ends while the body the page did not read is skipped",
         begin(1, true) + record(4, 1, "") + record(5, 1, "abc"), answer(1, "Status: 200 OK\n\nno length", 1), 0},
        {"a kept connection that ends inside its parameters is closed",
         begin(1, true) + record(4, 1, LENGTH_5.substr(0, 6)), "", 0},
        {"aborted while its parameters arrive, the connection not kept: closed",
         begin(1, false) + record(4, 1, LENGTH_5) + record(2, 1, "") + request(2, false, LENGTH_5, hello),
         endRequest(1, 1, 0), 0},
        {"a body that ends short of CONTENT_LENGTH", request(1, false, LENGTH_5, "hel"),
         answer(1, "Status: 200 OK\n\n5\nhelread failed", 1), 0},
        {"no FastCGI at all", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", 0},
        {"the parameters' end once more, before the body", begin(1, false) + record(4, 1, "") + record(4, 1, "") +
                                                                 record(5, 1, ""),
         answer(1, "Status: 200 OK\n\nno length", 1), 0},
        {"a body record before the parameters end", begin(1, false) + record(4, 1, LENGTH_5) + record(5, 1, hello),
         "", 0},
        {"a second FCGI_BEGIN_REQUEST for the request in hand",
         begin(1, false) + record(4, 1, LENGTH_5) + begin(1, false), "", 0},
        {"an FCGI_BEGIN_REQUEST of the wrong size", record(1, 1, Bytes(9, '\1')), "", 0},
    };
}

TEST(Records, EachCaseGetsItsExactRecordsInReadsOfAnySize)
{
    for (const Case &c : cases()) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
            const Served served = serve(c.in, piece);
            EXPECT_EQ(served.out, c.out) << c.what << ", reads of " << piece;
            EXPECT_EQ(served.requests, c.keptRequests) << c.what << ", reads of " << piece;
        }
    }
}

// The parameters of one request never reach the next.
TEST(Records, ForgetsTheParametersOfTheRequestBefore)
{
    const Bytes in = request(1, true, LENGTH_5, "hello") + request(1, false, "", "");
    EXPECT_EQ(serve(in, 1 << 20).out,
              answer(1, echoed("hello")) + answer(1, "Status: 200 OK\n\nno length", 1));
}

// How each request ended, as the responder counts it, and how much had been
// sent by then.
struct Ending {
    std::size_t sent;
    Refusal refusal;
    bool operator==(const Ending &) const = default;
};
std::vector<Ending> endings;

std::ostream &operator<<(std::ostream &out, const Ending &ending)
{
    return out << "{" << ending.sent << " bytes sent, refusal " << static_cast<int>(ending.refusal) << "}";
}

void recordEnding(const Connection &connection) { endings.push_back({servedMemory->out.size(), connection.refusal}); }

// A client may have its whole page, and the responder be killed, as soon as
// the last record is sent: each request is told ended before that.
TEST(Records, TellsHowEachRequestEndedBeforeItsLastRecordGoes)
{
    const Bytes malformedPage =
        "Status: 400 Bad Request\nContent-Type: text/plain\n\nThe web server sent parameters that cannot be read.\n";
    const Bytes in = request(1, true, LENGTH_5, "hello") + request(2, true, pair(Bytes("A\0B", 3), "v"), "") +
                     begin(3, false) + record(4, 3, LENGTH_5.substr(0, 3));
    endings.clear();
    const Served served = serve(in, 1 << 20, recordEnding);
    const std::size_t first = answer(1, echoed("hello")).size();
    EXPECT_EQ(served.out, answer(1, echoed("hello")) + answer(2, malformedPage, 1));
    // The pages are short: each goes with its end, in one write after the telling.
    const std::vector<Ending> expected = {{0, Refusal::None}, {first, Refusal::Protocol}, {served.out.size(), Refusal::None}};
    EXPECT_EQ(endings, expected);
}

} // namespace
