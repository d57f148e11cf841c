#include "FormDecoding.h"

#include <cstring>

const std::size_t BUFFER_SIZE = 50;

namespace {

// The value of each byte as an escape digit: a-z give 10 to 35, A-Z give 10
// to 35, any other byte c gives c - 48 (so the digits 0-9 give 0 to 9). Any
// byte has a value, so a malformed escape still decodes to a single byte
// rather than failing the whole post.
struct DigitTable {
    signed char value[256];
    constexpr DigitTable() : value()
    {
        for (int c = 0; c < 256; ++c) {
            if (c >= 'a' && c <= 'z')
                value[c] = static_cast<signed char>(c - 87);
            else if (c >= 'A' && c <= 'Z')
                value[c] = static_cast<signed char>(c - 55);
            else
                value[c] = static_cast<signed char>(c - 48);
        }
    }
};
constexpr DigitTable DIGITS;

} // namespace

char *urlDecode(char *text)
{
    // One pass; the write position never passes the read position.
    const unsigned char *read = reinterpret_cast<const unsigned char *>(text);
    unsigned char *write = reinterpret_cast<unsigned char *>(text);
    for (unsigned char c; (c = *read) != '\0'; ++read) {
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && read[1] != '\0' && read[2] != '\0') {
            // An escape cut short by the end of the text falls through and
            // is copied as it stands: nothing past the zero byte is read.
            c = static_cast<unsigned char>(DIGITS.value[read[1]] * 16 + DIGITS.value[read[2]]);
            read += 2;
        }
        *write++ = c;
    }
    *write = '\0';
    return text;
}

ItemList splitFormItems(char *text)
{
    // Count the pieces first and allocate once: growing by BUFFER_SIZE a step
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
    list.capacity = (pieces == 0 ? 1 : (pieces + BUFFER_SIZE - 1) / BUFFER_SIZE) * BUFFER_SIZE;
    list.items = allocateArray<FormItem>(list.capacity);
    if (!list.items)
        return list;

    for (char *p = text; p < end;) {
        char *amp = static_cast<char *>(std::memchr(p, '&', static_cast<std::size_t>(end - p)));
        char *pieceEnd = amp ? amp : end;
        *pieceEnd = '\0';
        if (pieceEnd != p) {
            char *equals = static_cast<char *>(std::memchr(p, '=', static_cast<std::size_t>(pieceEnd - p)));
            if (equals != nullptr)
                *equals = '\0';
            list.items[list.count++] = FormItem{p, equals ? equals + 1 : nullptr};
        }
        p = pieceEnd + 1;
    }
    return list;
}
