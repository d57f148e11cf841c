// One FastCGI connection from the web server, served a request at a time:
// the records read and written, the parameters kept, the body handed to the
// page as it arrives. What carries the bytes (a socket with deadlines, or a
// test's memory) is a Transport; this file knows nothing of sockets or time.
//
// Bounded and allocation-free: every buffer is part of the Connection, and
// every length that a record announces is checked against what is left of
// its buffer before a byte of it is kept.
#ifndef FASTCGI_CONNECTION_H
#define FASTCGI_CONNECTION_H

#include "Records.h"
#include "Request.h"

#include <cstddef>
#include <cstdint>

// What carries a connection's bytes.
struct Transport {
    // Reads up to size bytes: how many it read, 0 at the end of the
    // connection, -1 when it failed or its time ran out.
    long (*read)(void *self, unsigned char *buffer, std::size_t size);
    // Sends all of data, or returns false.
    bool (*write)(void *self, const unsigned char *data, std::size_t size);
    void *self;
};

// The most that all the parameters of one request may hold together, each
// name and value counted with one byte more. Apache httpd passes the most of
// the web servers with their defaults: up to 100 header lines of 8190 bytes
// (about 800 KiB) besides its own variables; nginx, lighttpd and h2o far
// less. A request over it is answered with status 431 and no page is run.
inline constexpr std::size_t PARAMS_LIMIT = 1024 * 1024;

// What of a body the page did not read may still be skipped on a kept
// connection before the next request; beyond, the connection is closed and
// the web server opens a new one.
inline constexpr std::size_t LEFTOVER_LIMIT = 16 * 1024 * 1024;

// One stream of a request (its parameters or its body): what is left of the
// record in hand, and whether its empty closing record has come.
struct InputStream {
    unsigned char type = 0;
    std::size_t left = 0;    // content bytes left in the current record
    std::size_t padding = 0; // and the padding after them
    bool ended = false;
};

// Why the last request was refused without its page, for the counters.
enum class Refusal : std::uint8_t {
    None,
    Protocol,  // records or parameters that cannot be read
    OverBound, // parameters over PARAMS_LIMIT
};

struct Connection {
    Transport transport{};

    // Bytes read and not yet taken.
    unsigned char input[16 * 1024];
    std::size_t inputAt = 0;
    std::size_t inputEnd = 0;
    bool broken = false;      // reading failed, ended, or found no FastCGI
    bool writeFailed = false; // the web server took no more: nothing more is sent

    // The request in hand.
    bool active = false;
    std::uint16_t requestId = 0;
    bool keepConnection = false;
    bool aborted = false;
    bool stderrUsed = false;
    InputStream params;
    InputStream body;
    // How the last request ended: its page's outcome, or why it had none.
    Outcome outcome = Outcome::None;
    Refusal refusal = Refusal::None;

    // The parameters, each as NAME '\0' VALUE '\0'.
    char paramBytes[PARAMS_LIMIT];
    std::size_t paramsUsed = 0;

    // Records on their way out, sent together: a short page and the end of
    // its request in one write.
    unsigned char output[fcgi::HEADER_SIZE + fcgi::MAX_CONTENT];
    std::size_t outputUsed = 0;
};

// How serving a request left the connection.
enum class AfterRequest {
    Keep,  // the web server asked to keep it, and it is ready for the next request
    Close, // to be closed: the web server did not ask to keep it, or it failed
};

// Everything that serving a request needs besides the connection.
struct RequestServing {
    PageFunction page;
    const char *program;    // for the error log's lines
    const char *secretPath; // ss.txt, read afresh for each request
    PageOutput *out;
    // Called once for each request begun or tried, when how it ended is
    // known (outcome and refusal) and before its last record is sent: a
    // client that has its whole page then finds it counted. Null: none.
    void (*ended)(const Connection &connection) = nullptr;
    // The sealer that makes the hashes; null: the responder makes them
    // itself, with secretPath.
    SealerConnection *sealer = nullptr;
};

// Makes the connection a new one over transport: nothing read, no request.
void startConnection(Connection &connection, Transport transport);

// Reads the next request (answering the web server's management records and
// refusing what the responder does not do on the way), runs the page for it
// and ends it. Returns Close when no request came (the connection ended or
// failed first) too.
AfterRequest serveNextRequest(Connection &connection, const RequestServing &serving);

// Whether the last request's body was read to its end, with nothing more
// from the web server waiting in the connection's buffer: closing the
// connection then loses nothing, and nothing more is expected.
bool readToTheEnd(const Connection &connection);

// The value of a parameter of the request in hand; null when it has none.
const char *findParam(const Connection &connection, const char *name);

#endif
