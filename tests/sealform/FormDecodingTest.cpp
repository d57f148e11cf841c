// What the page cannot show: the item list's capacity steps, and that
// decoding never reads past the end of the text.
#include "FormDecoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

TEST(FormDecoding, ListCapacityGrowsInStepsOfBufferSize)
{
    const struct {
        int fields;
        std::size_t capacity;
    } cases[] = {{0, 50}, {1, 50}, {50, 50}, {51, 100}, {100, 100}, {101, 150}};
    for (const auto &c : cases) {
        std::string text;
        for (int i = 0; i < c.fields; ++i)
            text += "&f" + std::to_string(i);
        const ItemList list = splitFormItems(text.data());
        EXPECT_EQ(list.count, static_cast<std::size_t>(c.fields));
        EXPECT_EQ(list.capacity, c.capacity) << c.fields << " fields";
    }
}

TEST(FormDecoding, TruncatedEscapeStopsAtTheTerminator)
{
    // Exactly sized heap copies, so that a read past the zero byte would be
    // seen by the address sanitizer build.
    for (const char *text : {"%", "%4", "a%", "ab%4"}) {
        const std::size_t size = std::strlen(text) + 1;
        std::unique_ptr<char[]> copy(new char[size]);
        std::memcpy(copy.get(), text, size);
        EXPECT_STREQ(urlDecode(copy.get()), text);
    }
}

} // namespace
