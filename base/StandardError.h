// A web program's messages to its operator: one line on standard error,
// which a web server puts in its error log and systemd in the journal.
#ifndef BASE_STANDARD_ERROR_H
#define BASE_STANDARD_ERROR_H

#include <cstring>
#include <initializer_list>
#include <string_view>
#include <unistd.h>

// Writes the parts and a line end as one line, with one write: lines of
// processes that share the log do not interleave, and a confined program is
// allowed write but not writev. A line longer than 1 KiB is cut short.
inline void sayOnStandardError(std::initializer_list<std::string_view> parts)
{
    char line[1024];
    std::size_t used = 0;
    for (const std::string_view part : parts) {
        const std::size_t room = sizeof line - 1 - used;
        const std::size_t size = part.size() < room ? part.size() : room;
        if (size > 0)
            std::memcpy(line + used, part.data(), size);
        used += size;
    }
    line[used++] = '\n';
    // A line that cannot be written has nowhere else to go; the test only
    // keeps fortified builds from warning about the result.
    if (::write(STDERR_FILENO, line, used) < 0) {
    }
}

#endif
