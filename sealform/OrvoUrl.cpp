#include "OrvoUrl.h"

#include <cstring>

namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSchemeChar(char c)
{
    return isAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

bool isAllowedOrvoUrl(const char *url)
{
    // A browser first strips leading and trailing control characters and
    // blanks, then drops tabs and line breaks wherever they stand.
    const char *begin = url;
    const char *end = url + std::strlen(url);
    while (begin < end && static_cast<unsigned char>(*begin) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(end[-1]) <= 0x20)
        --end;

    // Then it reads a scheme: a letter, then letters, digits, '+', '-' or '.',
    // up to a colon. Anything else before a colon means there is no scheme.
    // Only "http" and "https" matter, so a longer scheme is kept as its
    // first six letters, which match neither.
    char scheme[6];
    std::size_t length = 0;
    for (const char *p = begin; p < end; ++p) {
        const char c = *p;
        if (c == '\t' || c == '\n' || c == '\r')
            continue;
        if (c == ':') {
            if (length == 0)
                return true; // no scheme: a relative address
            return (length == 4 && std::memcmp(scheme, "http", 4) == 0) ||
                   (length == 5 && std::memcmp(scheme, "https", 5) == 0);
        }
        if (length == 0 ? !isAsciiAlpha(c) : !isSchemeChar(c))
            return true; // no scheme: a relative address
        if (length < sizeof scheme)
            scheme[length] = toLower(c);
        if (length <= sizeof scheme)
            ++length;
    }
    return true; // no colon at all: a relative address
}
