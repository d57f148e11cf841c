// A second, deliberately plain reading of the form rules, against which the
// fuzz harnesses compare the real code: written for clarity, not speed, and
// sharing nothing with it.
#ifndef FUZZ_REFERENCE_H
#define FUZZ_REFERENCE_H

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

// Stops the run as a finding when a property does not hold.
inline void require(bool holds, const char *property)
{
    if (!holds) {
        std::fprintf(stderr, "property violated: %s\n", property);
        std::abort();
    }
}

// The text as a C string sees it: up to its first zero byte.
inline std::string_view untilZero(std::string_view text) { return text.substr(0, text.find('\0')); }

inline int digitValue(unsigned char c)
{
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return c - '0';
}

// '+' is a blank, "%XY" the byte 16 * X + Y modulo 256 for any X and Y, and a
// '%' with fewer than two bytes after it stays as it is. The result ends at
// its first zero byte, decoded or raw.
inline std::string decode(std::string_view text)
{
    text = untilZero(text);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            const int byte = digitValue(static_cast<unsigned char>(text[i + 1])) * 16 +
                             digitValue(static_cast<unsigned char>(text[i + 2]));
            out += static_cast<char>(((byte % 256) + 256) % 256);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return std::string(untilZero(out));
}

struct Field {
    std::string name;
    std::optional<std::string> value; // none: the piece had no '='
};

// The non-empty pieces between ampersands, each cut at its first '='.
inline std::vector<Field> split(std::string_view text)
{
    std::vector<Field> fields;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t equals = piece.find('=');
            if (equals == std::string_view::npos)
                fields.push_back({std::string(piece), std::nullopt});
            else
                fields.push_back({std::string(piece.substr(0, equals)), std::string(piece.substr(equals + 1))});
        }
        start = end + 1;
    }
    return fields;
}

// The way browsers' form decoding reads a name or a value, used by the ORVO
// side: '+' is a blank, "%XY" with two hex digits that byte, and any other
// '%' stays as it is.
inline bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline std::string browserDecode(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace reference

#endif
