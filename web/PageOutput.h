// The page as it goes out: buffered, so that a page costs a few system calls,
// and streamed, so that a huge post does not make a huge page in memory.
#ifndef WEB_PAGE_OUTPUT_H
#define WEB_PAGE_OUTPUT_H

#include <cstddef>
#include <cstring>
#include <string_view>

// How a CGI page ends when confinement refuses a system call made in the
// step now running (web/RefusedCall.h), set by the page around a step that
// runs code not its own: the text that follows what is buffered (empty: the
// page cannot be ended well there), and who makes the calls then, for the
// log line.
struct RefusedCallEnding {
    std::string_view text;
    std::string_view caller = "the program";
};

// Who sends a CGI page: nobody yet, the page itself, or the SIGSYS handler
// that ends it after a refused call, which may run in a library's thread
// while the page goes on. The first to claim it sends it, alone.
enum class PageSender : int { Nobody, Page, RefusedCall };

// The page goes to fd (CGI's standard output) or, when writeStream is set, to
// stream through it (a FastCGI request's output).
struct PageOutput {
    int fd = -1;
    void *stream = nullptr;
    // Sends all of data, or returns false when the stream failed.
    bool (*writeStream)(void *stream, const char *data, std::size_t size) = nullptr;
    bool failed = false; // a write failed: the page did not get out whole
    std::size_t used = 0;
    // Claimed atomically (claimPage) at the first byte sent, yet a plain
    // member, so that the struct stays one that a responder reuses.
    PageSender sender = PageSender::Nobody;
    RefusedCallEnding ifCallRefused{};
    char buffer[64 * 1024];
};

// Claims the page's output for who, unless another sends it already: true
// when who may send it.
bool claimPage(PageOutput &out, PageSender who);

// Writes text that does not fit in what is left of the buffer.
void writeLongText(PageOutput &out, std::string_view text);

// Writes text as it stands. Inline: a page is many short pieces.
inline void writeText(PageOutput &out, std::string_view text)
{
    if (text.empty())
        return; // an empty view may have no data pointer at all, which memcpy must not see
    if (text.size() > sizeof out.buffer - out.used) {
        writeLongText(out, text);
        return;
    }
    std::memcpy(out.buffer + out.used, text.data(), text.size());
    out.used += text.size();
}

// Writes text with '&', '<', '>' and '"' as HTML character references, so a
// value can sit in an attribute or a cell and come back unchanged; a zero
// byte, which HTML cannot carry, as U+FFFD.
void writeEscaped(PageOutput &out, std::string_view text);

// The same for a zero-terminated text, which ends at its zero byte: found
// with strcspn, the fastest scan, for SealForm's every value.
void writeEscaped(PageOutput &out, const char *text);

// Sends what is buffered. Called once, at the end of the page; afterwards
// out.failed says whether the whole page went out.
void flushPage(PageOutput &out);

#endif
