// One request as a web program sees it, whether it came as a CGI run or as a
// FastCGI request: its CONTENT_LENGTH text, its body, its other parameters,
// the page it writes, the shared secret as read for it, and the server's
// error log.
#ifndef WEB_REQUEST_H
#define WEB_REQUEST_H

#include "ErrorLog.h"
#include "Outcome.h"
#include "PageOutput.h"
#include "SharedSecret.h"

#include <cstddef>
#include <optional>

// Where the body comes from: standard input in CGI, the request's input
// stream in FastCGI.
struct BodyReader {
    // Reads up to size bytes into buffer: how many it read, 0 at the end of
    // the body, -1 when reading failed. It may read fewer than asked.
    long (*read)(void *source, char *buffer, std::size_t size);
    void *source;
};

// The request's other parameters by name: the environment in CGI, the
// request's parameters in FastCGI.
struct ParamLookup {
    const char *(*find)(void *source, const char *name); // null when unset
    void *source;
};

struct SealerConnection; // sealer/SealerClient.h

struct Request {
    const char *contentLength; // null when unset
    BodyReader body;
    PageOutput &out;
    // ss.txt as read for this request, before the page runs; the page
    // consults it only at its own step.
    std::optional<SharedSecret> secret;
    ParamLookup params;
    SecretReading secretReading{}; // how reading it went, for the log
    ErrorLog log{};                // off unless the server asked for it
    Outcome outcome = Outcome::None; // what the page ended in, for the counters
    // The sealer that makes the hash, when the program was told of one;
    // null: this process makes it, with secret.
    SealerConnection *sealer = nullptr;
};

inline long readBody(const Request &request, char *buffer, std::size_t size)
{
    return request.body.read(request.body.source, buffer, size);
}

inline const char *requestParam(const Request &request, const char *name)
{
    return request.params.find(request.params.source, name);
}

// A page: writes its whole answer to request.out and returns the exit status
// a CGI run ends with (0 after the page it was asked for, 1 after an error).
using PageFunction = int (*)(Request &request);

#endif
