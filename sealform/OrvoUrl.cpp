#include "OrvoUrl.h"

#include <cstring>
#include <string>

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
    std::string scheme;
    for (const char *p = begin; p < end; ++p) {
        const char c = *p;
        if (c == '\t' || c == '\n' || c == '\r')
            continue;
        if (c == ':') {
            if (scheme.empty())
                return true; // no scheme: a relative address
            return scheme == "http" || scheme == "https";
        }
        if (scheme.empty() ? !isAsciiAlpha(c) : !isSchemeChar(c))
            return true; // no scheme: a relative address
        scheme.push_back(toLower(c));
    }
    return true; // no colon at all: a relative address
}
