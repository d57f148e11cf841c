// The page as it goes out: buffered, so that a page costs a few system calls,
// and streamed, so that a huge post does not make a huge page in memory.
#ifndef SEALFORM_PAGE_OUTPUT_H
#define SEALFORM_PAGE_OUTPUT_H

#include <cstddef>
#include <string_view>

struct PageOutput {
    int fd = -1;
    std::size_t used = 0;
    char buffer[64 * 1024];
};

// Writes text as it stands.
void writeText(PageOutput &out, std::string_view text);

// Writes text with '&', '<', '>' and '"' as HTML character references, so a
// value can sit in an attribute or a cell and come back unchanged.
void writeEscaped(PageOutput &out, const char *text);

// Sends what is buffered. Called once, at the end of the page.
void flushPage(PageOutput &out);

#endif
