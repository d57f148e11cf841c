#include "FormDecoding.h"

#include <cstring>

const std::size_t BUFFER_SIZE = 50;

namespace {

// The value of one escape character. Any byte gets one, so a malformed escape
// still decodes to a single byte rather than failing the whole post.
int digitValue(unsigned char c)
{
    if (c >= 'a' && c <= 'z')
        return c - 87;
    if (c >= 'A' && c <= 'Z')
        return c - 55;
    return c - 48;
}

} // namespace

char *urlDecode(char *text)
{
    const std::size_t length = std::strlen(text);
    std::size_t read = 0;
    std::size_t write = 0;
    while (read < length) {
        const char c = text[read];
        if (c == '+') {
            text[write++] = ' ';
            read += 1;
        } else if (c == '%' && length - read >= 3) {
            const int byte = digitValue(static_cast<unsigned char>(text[read + 1])) * 16 +
                             digitValue(static_cast<unsigned char>(text[read + 2]));
            text[write++] = static_cast<char>(static_cast<unsigned char>(byte & 0xff));
            read += 3;
        } else {
            text[write++] = c;
            read += 1;
        }
    }
    text[write] = '\0';
    return text;
}

ItemList splitFormItems(char *text)
{
    // Count the pieces first and reserve once: growing by BUFFER_SIZE a step
    // at a time, as the list's capacity rule reads, would copy the list over
    // and over on a large post. The capacity ends up the same multiple of
    // BUFFER_SIZE either way.
    const std::size_t length = std::strlen(text);
    char *const end = text + length;
    std::size_t pieces = 0;
    for (const char *p = text; p < end;) {
        const char *amp = static_cast<const char *>(std::memchr(p, '&', static_cast<std::size_t>(end - p)));
        const char *pieceEnd = amp ? amp : end;
        if (pieceEnd != p)
            ++pieces;
        p = pieceEnd + 1;
    }

    ItemList list;
    const std::size_t steps = pieces == 0 ? 1 : (pieces + BUFFER_SIZE - 1) / BUFFER_SIZE;
    list.items.reserve(steps * BUFFER_SIZE);

    for (char *p = text; p < end;) {
        char *amp = static_cast<char *>(std::memchr(p, '&', static_cast<std::size_t>(end - p)));
        char *pieceEnd = amp ? amp : end;
        *pieceEnd = '\0';
        if (pieceEnd != p) {
            char *equals = static_cast<char *>(std::memchr(p, '=', static_cast<std::size_t>(pieceEnd - p)));
            if (equals != nullptr)
                *equals = '\0';
            list.items.push_back(FormItem{p, equals ? equals + 1 : nullptr});
        }
        p = pieceEnd + 1;
    }
    return list;
}
