#include "BrowserForm.h"

#include <algorithm>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes [begin, end) in place and ends it with a zero byte. Decoding never
// lengthens the text, so the zero byte falls at end at the latest, where the
// '=' or '&' that ended the text, or the body's own terminator, was.
std::string_view decodeInPlace(char *begin, char *end)
{
    char *out = begin;
    for (const char *in = begin; in < end; ++in) {
        if (*in == '+') {
            *out++ = ' ';
        } else if (*in == '%' && end - in > 2 && hexValue(in[1]) >= 0 && hexValue(in[2]) >= 0) {
            *out++ = static_cast<char>(hexValue(in[1]) * 16 + hexValue(in[2]));
            in += 2;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
    return std::string_view(begin, static_cast<std::size_t>(out - begin));
}

// The non-empty pieces between ampersands: each starts with a byte other than
// '&', at the start of the body or after an '&'.
std::size_t countPieces(std::string_view body)
{
    std::size_t pieces = 0;
    for (std::size_t i = 0; i < body.size(); ++i)
        pieces += body[i] != '&' && (i == 0 || body[i - 1] == '&');
    return pieces;
}

} // namespace

std::vector<PostedField> parseBrowserForm(std::string &body)
{
    // Sized once: a list grown by doubling leaves its smaller copies behind in
    // the heap, which on a post of a million fields is more than the post.
    std::vector<PostedField> fields;
    fields.reserve(countPieces(body));
    char *piece = body.data();
    char *const end = piece + body.size();
    while (piece < end) {
        char *const pieceEnd = std::find(piece, end, '&');
        if (pieceEnd > piece) {
            char *const equals = std::find(piece, pieceEnd, '=');
            PostedField field;
            field.name = decodeInPlace(piece, equals);
            // Without an '=', the empty value sits on the name's zero byte.
            field.value = equals == pieceEnd ? std::string_view(field.name.data() + field.name.size(), 0)
                                             : decodeInPlace(equals + 1, pieceEnd);
            fields.push_back(field);
        }
        if (pieceEnd == end)
            break;
        piece = pieceEnd + 1;
    }
    return fields;
}
