#include "PageOutput.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// After a failure nothing more is sent: the rest of the page would only
// follow a gap.
void writeAll(PageOutput &out, const char *data, std::size_t size)
{
    if (out.failed)
        return;
    if (out.writeStream != nullptr) {
        out.failed = !out.writeStream(out.stream, data, size);
        return;
    }
    while (size > 0) {
        const ssize_t n = ::write(out.fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            out.failed = true; // a full disk, a closed output: the run must not end as a success
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

void writeLongText(PageOutput &out, std::string_view text)
{
    flushPage(out);
    if (text.size() > sizeof out.buffer) {
        writeAll(out, text.data(), text.size());
        return;
    }
    std::memcpy(out.buffer + out.used, text.data(), text.size());
    out.used += text.size();
}

void writeEscaped(PageOutput &out, const char *text)
{
    for (;;) {
        const std::size_t plain = std::strcspn(text, "&<>\"");
        writeText(out, std::string_view(text, plain));
        text += plain;
        switch (*text) {
        case '\0':
            return;
        case '&':
            writeText(out, "&amp;");
            break;
        case '<':
            writeText(out, "&lt;");
            break;
        case '>':
            writeText(out, "&gt;");
            break;
        default:
            writeText(out, "&quot;");
            break;
        }
        ++text;
    }
}

void flushPage(PageOutput &out)
{
    writeAll(out, out.buffer, out.used);
    out.used = 0;
}
