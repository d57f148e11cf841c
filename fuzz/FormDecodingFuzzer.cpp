// Fuzzes urlDecode and splitFormItems on any bytes, as the page runs them: the
// text up to its first zero byte, in a buffer of exactly its size, so that
// AddressSanitizer sees any access past its end.
#include "FormDecoding.h"
#include "Reference.h"

#include <cstdint>
#include <cstring>
#include <memory>

using reference::require;

// Decoding and splitting run on one buffer, in the page's order, and each result is checked
// against the plain second reading in reference. The split works on decoded text, so an '&' or '='
// that came out of an escape separates items too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input = reference::untilZero({reinterpret_cast<const char *>(data), size});
    const std::unique_ptr<char[]> text(new char[input.size() + 1]);
    std::memcpy(text.get(), input.data(), input.size());
    text[input.size()] = '\0';

    require(urlDecode(text.get()) == text.get(), "urlDecode returns its argument");
    const std::size_t decodedLength = std::strlen(text.get());
    require(decodedLength <= input.size(), "decoding never grows the text");
    // Decoded from input, since the buffer has already been overwritten in place.
    const std::string expected = reference::decode(input);
    require(std::string_view(text.get(), decodedLength) == expected, "decoding follows the escape rules");

    const ItemList list = splitFormItems(text.get());
    // Split from expected, a separate string: splitFormItems must end names and values with zero
    // bytes inside text, or the whole-string comparisons below would fail.
    const std::vector<reference::Field> fields = reference::split(expected);
    require(list.items && list.count == fields.size(), "one item per non-empty piece");
    // Rounds up, with one step even for no fields: BUFFER_SIZE fields still take one step,
    // BUFFER_SIZE + 1 take two.
    const std::size_t steps = fields.empty() ? 1 : (fields.size() + BUFFER_SIZE - 1) / BUFFER_SIZE;
    require(list.capacity == steps * BUFFER_SIZE, "capacity grows BUFFER_SIZE at a time");

    const char *const begin = text.get();
    // The terminator's position, which a pointer may equal: in "a=" the empty value starts there.
    const char *const end = begin + decodedLength;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const FormItem &item = list.items[i];
        require(item.name >= begin && item.name <= end, "a name points into the text");
        require(item.name == fields[i].name, "names split at '&' and the first '='");
        // "a" must give a null value, "a=" an empty one.
        require((item.value != nullptr) == fields[i].value.has_value(), "a value is absent just without '='");
        if (item.value != nullptr) {
            require(item.value >= begin && item.value <= end, "a value points into the text");
            require(item.value == *fields[i].value, "values run from the first '=' to the next '&'");
        }
    }
    return 0;
}
