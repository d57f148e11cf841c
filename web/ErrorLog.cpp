#include "ErrorLog.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// A line, built in place: no allocation on a path that may be out of memory.
// A longer one (a ledger's long path, say) is cut, and says so.
struct Line {
    static constexpr std::size_t ROOM = 2048;
    static constexpr std::string_view CUT = "...";
    char text[ROOM];
    std::size_t used = 0;

    void add(std::string_view part)
    {
        for (const char c : part) {
            if (used == ROOM - CUT.size() - 1)
                return;
            const unsigned char byte = static_cast<unsigned char>(c);
            text[used++] = byte < 0x20 || byte == 0x7f ? '?' : c;
        }
    }

    void addNumber(std::size_t number)
    {
        char digits[20];
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        while (count > 0)
            add(std::string_view(&digits[--count], 1));
    }

    // Ends the line, and sends it whole in one write.
    void send(const ErrorLog &log)
    {
        if (used == ROOM - CUT.size() - 1) {
            std::memcpy(text + used, CUT.data(), CUT.size());
            used += CUT.size();
        }
        text[used++] = '\n';
        log.write(log.sink, text, used);
    }
};

void begin(Line &line, const ErrorLog &log, std::string_view error)
{
    line.add(log.program);
    line.add(": ");
    line.add(error);
}

} // namespace

bool writeStandardError(void *, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // no log to write to: the page goes out all the same
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void writeLogLine(const ErrorLog &log, std::string_view error, std::string_view detail)
{
    Line line;
    begin(line, log, error);
    if (!detail.empty()) {
        line.add(": ");
        line.add(detail);
    }
    line.send(log);
}

void logSecretError(const ErrorLog &log, std::string_view error, const SecretReading &reading)
{
    if (log.write == nullptr)
        return;
    Line line;
    begin(line, log, error);
    line.add(": ");
    line.add(reading.path != nullptr ? reading.path : "ss.txt");
    line.add(": ");
    if (reading.error != 0) {
        line.add(std::strerror(reading.error));
    } else {
        line.add("shorter than 32 bytes (");
        line.addNumber(reading.length);
        line.add(")");
    }
    line.send(log);
}
