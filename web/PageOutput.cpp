#include "PageOutput.h"

#include <atomic>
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
    if (size > 0 && out.sender != PageSender::Page && !claimPage(out, PageSender::Page)) {
        out.failed = true; // a refused call has ended the page already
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

// The character reference that a byte is written as, or none.
std::string_view referenceFor(char c)
{
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\0':
        return "&#xFFFD;";
    default:
        return {};
    }
}

} // namespace

bool claimPage(PageOutput &out, PageSender who)
{
    PageSender expected = PageSender::Nobody;
    return std::atomic_ref<PageSender>(out.sender).compare_exchange_strong(expected, who) || expected == who;
}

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

// No substr here: its range check would bring the C++ runtime's exceptions
// into SealForm, which starts once per request.
void writeEscaped(PageOutput &out, std::string_view text)
{
    const char *plain = text.data();
    const char *const end = text.data() + text.size();
    for (const char *c = plain; c != end; ++c) {
        const std::string_view reference = referenceFor(*c);
        if (reference.empty())
            continue;
        writeText(out, std::string_view(plain, static_cast<std::size_t>(c - plain)));
        writeText(out, reference);
        plain = c + 1;
    }
    writeText(out, std::string_view(plain, static_cast<std::size_t>(end - plain)));
}

void writeEscaped(PageOutput &out, const char *text)
{
    for (;;) {
        const std::size_t plain = std::strcspn(text, "&<>\"");
        writeText(out, std::string_view(text, plain));
        text += plain;
        if (*text == '\0')
            return;
        writeText(out, referenceFor(*text));
        ++text;
    }
}

void flushPage(PageOutput &out)
{
    writeAll(out, out.buffer, out.used);
    out.used = 0;
}
