// Fuzzes the sandbox's parseBrowserForm on any bytes, zero bytes included: the
// post is decoded in place, in a string of exactly its size, so that
// AddressSanitizer sees any access past its end and its terminator.
//
// The fields must be what a plain second reading of the browser's rules gives:
// pieces between '&'s, each cut at its first '=', and only then '+' and "%XY"
// with two hex digits decoded; any other '%' is kept.
#include "BrowserForm.h"
#include "Reference.h"

#include <cstdint>
#include <optional>

using reference::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::string body = input;
    body.shrink_to_fit();
    const std::vector<PostedField> fields = parseBrowserForm(body);

    // Split first, on the raw text, then decode each part.
    const std::vector<reference::Field> pieces = reference::split(input);
    require(fields.size() == pieces.size(), "one field per non-empty piece between '&'s");

    const char *const begin = body.data();
    const char *const end = begin + body.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const PostedField &field = fields[i];
        const reference::Field &piece = pieces[i];
        for (const std::string_view text : {field.name, field.value}) {
            require(text.data() >= begin && text.data() + text.size() <= end, "a field points into the post");
            require(text.data()[text.size()] == '\0', "a field is followed by a zero byte");
        }
        require(field.name.size() <= piece.name.size(), "decoding never grows a name");
        require(field.value.size() <= piece.value.value_or("").size(), "decoding never grows a value");
        require(field.name == reference::browserDecode(piece.name), "a name is its piece up to the first '=', decoded");
        require(field.value == reference::browserDecode(piece.value.value_or("")),
                "a value is its piece after the first '=', decoded");
    }
    for (std::size_t i = 1; i < fields.size(); ++i)
        require(fields[i].name.data() > fields[i - 1].value.data() + fields[i - 1].value.size(),
                "fields follow one another in the post without overlapping");
    return 0;
}
