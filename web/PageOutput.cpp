#include "PageOutput.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

void writeAll(const PageOutput &out, const char *data, std::size_t size)
{
    if (out.writeStream != nullptr) {
        out.writeStream(out.stream, data, size);
        return;
    }
    const int fd = out.fd;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // the reader has gone; there is nobody left to tell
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
