// The line that an error page adds to the web server's error log when the
// server asks for it: ORVO_LOG_ERRORS in the CGI environment, or among a
// FastCGI request's parameters. SealForm's error pages are HTTP 200 pages that
// browsers and peers rely on, so without this line no monitoring could see
// that every order fails (a lost ss.txt, say).
//
// "1" logs the faults that an operator must act on, on the server's side (no
// usable secret, no hash, a ledger that failed); "all" logs as well what a
// visitor causes (no length, a short post, no OrvoUrl), which any crawler's GET
// does, and which would otherwise fill the log.
//
// The line is "PROGRAM: ERROR" or "PROGRAM: ERROR: DETAIL"; for the secret,
// DETAIL is "PATH: REASON". It never holds the secret nor a posted value.
#ifndef WEB_ERROR_LOG_H
#define WEB_ERROR_LOG_H

#include "SharedSecret.h"

#include <cstddef>
#include <string_view>

// The setting, and its two values that turn the log on.
inline constexpr const char *LOG_ERRORS_SETTING = "ORVO_LOG_ERRORS";
inline constexpr std::string_view LOG_SERVER_FAULTS = "1";
inline constexpr std::string_view LOG_ALL_ERRORS = "all";

// Where the line goes: standard error in CGI, the request's error stream in
// FastCGI. Off (write null) unless the server asked for it.
struct ErrorLog {
    const char *program = nullptr; // the program's name, first on the line
    bool (*write)(void *sink, const char *data, std::size_t size) = nullptr;
    void *sink = nullptr;
    bool visitors = false; // what a visitor causes is logged too
};

// The log that the setting's value asks for: server-side faults for "1",
// those and what visitors cause for "all", nothing for any other value.
inline ErrorLog errorLogFor(const char *setting, const char *program,
                            bool (*write)(void *sink, const char *data, std::size_t size), void *sink)
{
    if (setting == nullptr)
        return {};
    if (setting == LOG_SERVER_FAULTS)
        return {program, write, sink, false};
    if (setting == LOG_ALL_ERRORS)
        return {program, write, sink, true};
    return {};
}

// A writer for CGI mode: the whole line in one write to standard error, so
// that the server's log never gets it in pieces.
bool writeStandardError(void *, const char *data, std::size_t size);

// Writes the line, its control characters shown as '?' so that it stays
// one line whatever a detail holds.
void writeLogLine(const ErrorLog &log, std::string_view error, std::string_view detail);

// "PROGRAM: ERROR" or, with a detail, "PROGRAM: ERROR: DETAIL", for a fault
// on the server's side. Does nothing when the log is off: the pages call it on
// every such path.
inline void logError(const ErrorLog &log, std::string_view error, std::string_view detail = {})
{
    if (log.write != nullptr)
        writeLogLine(log, error, detail);
}

// The same for what a visitor caused: only when the log takes those too.
inline void logVisitorError(const ErrorLog &log, std::string_view error, std::string_view detail = {})
{
    if (log.visitors)
        logError(log, error, detail);
}

// "PROGRAM: ERROR: PATH: REASON" for a secret that reading did not give:
// the system's reason for the failed open or read, or "shorter than 32
// bytes (N)".
void logSecretError(const ErrorLog &log, std::string_view error, const SecretReading &reading);

#endif
