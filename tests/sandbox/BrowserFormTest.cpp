// parseBrowserForm against the rules by which browsers encode a form.
#include "BrowserForm.h"

#include <gtest/gtest.h>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields parsed(std::string body)
{
    Fields fields;
    for (const PostedField &field : parseBrowserForm(body))
        fields.emplace_back(field.name, field.value);
    return fields;
}

TEST(BrowserForm, ParsesAsBrowsersEncode)
{
    const struct {
        std::string body;
        Fields fields;
    } cases[] = {
        {"", {}},
        {"&&&", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"k", {{"k", ""}}},
        {"k=", {{"k", ""}}},
        {"=v", {{"", "v"}}},
        {"k=a=b", {{"k", "a=b"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        // Split first, decode after: encoded separators belong to the text.
        {"x=1%262", {{"x", "1&2"}}},
        {"%3D=%3d", {{"=", "="}}},
        {"v=%2B+%25", {{"v", "+ %"}}},
        {"v=%41%4a%6A", {{"v", "AJj"}}},
        {"v=Zo%C3%AB", {{"v", "Zo\xc3\xab"}}},
        {"v=%00x", {{"v", std::string("\0x", 2)}}},
        // A '%' without two hex digits after it is kept as it is.
        {"v=%", {{"v", "%"}}},
        {"v=%4", {{"v", "%4"}}},
        {"v=%4g", {{"v", "%4g"}}},
        {"v=%zz%41", {{"v", "%zzA"}}},
        {"v=100%", {{"v", "100%"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parsed(c.body), c.fields) << c.body;
}

} // namespace
