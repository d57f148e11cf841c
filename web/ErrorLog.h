// The line that an error page adds to the web server's error log when the
// server asks for it: ORVO_LOG_ERRORS=1 in the CGI environment, or among a
// FastCGI request's parameters. SealForm's error pages are HTTP 200 pages that
// browsers and peers rely on, so without this line no monitoring could see
// that every order fails (a lost ss.txt, say).
//
// The line is "PROGRAM: ERROR" or "PROGRAM: ERROR: DETAIL"; for the secret,
// DETAIL is "PATH: REASON". It never holds the secret nor a posted value.
#ifndef WEB_ERROR_LOG_H
#define WEB_ERROR_LOG_H

#include "SharedSecret.h"

#include <cstddef>
#include <string_view>

// The setting, and the one value that turns the log on.
inline constexpr const char *LOG_ERRORS_SETTING = "ORVO_LOG_ERRORS";

// Where the line goes: standard error in CGI, the request's error stream in
// FastCGI. Off (write null) unless the server asked for it.
struct ErrorLog {
    const char *program = nullptr; // the program's name, first on the line
    bool (*write)(void *sink, const char *data, std::size_t size) = nullptr;
    void *sink = nullptr;
};

// The log that the setting's value asks for: on for "1" alone.
inline ErrorLog errorLogFor(const char *setting, const char *program,
                            bool (*write)(void *sink, const char *data, std::size_t size), void *sink)
{
    if (setting == nullptr || setting[0] != '1' || setting[1] != '\0')
        return {};
    return {program, write, sink};
}

// A writer for CGI mode: the whole line in one write to standard error, so
// that the server's log never gets it in pieces.
bool writeStandardError(void *, const char *data, std::size_t size);

// Writes the line, its control characters shown as '?' so that it stays
// one line whatever a detail holds.
void writeLogLine(const ErrorLog &log, std::string_view error, std::string_view detail);

// "PROGRAM: ERROR" or, with a detail, "PROGRAM: ERROR: DETAIL". Does nothing
// when the log is off: the pages call it on every error path.
inline void logError(const ErrorLog &log, std::string_view error, std::string_view detail = {})
{
    if (log.write != nullptr)
        writeLogLine(log, error, detail);
}

// "PROGRAM: ERROR: PATH: REASON" for a secret that reading did not give:
// the system's reason for the failed open or read, or "shorter than 32
// bytes (N)".
void logSecretError(const ErrorLog &log, std::string_view error, const SecretReading &reading);

#endif
