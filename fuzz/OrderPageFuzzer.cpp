// Fuzzes a whole page run in-process: post and CONTENT_LENGTH in, page out,
// with a fixed secret in a temporary ss.txt.
//
// An input is a CONTENT_LENGTH line and the post: "LENGTH\nPOST". An empty
// first line, or none at all, stands for the post's own size, so that most
// runs get as far as the form.
//
// Every page must be the head, then exactly one of the defined endings, and
// must equal the page that a plain second reading of the rules expects. The
// secret holds a '"' and a '<', which the page escapes in every value it
// echoes, so it can never appear in a page, not even from a post that holds it.
#include "OrderPage.h"
#include "OrderPageReference.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Fixture fixture;

    auto [lengthText, post] = splitInput(data, size);
    if (!lengthText)
        lengthText = std::to_string(post.size());

    prepareRun(fixture, post);

    const int status = runPage(fixture, runOrderPage, *lengthText);
    const std::string page = readAll(fixture.page);
    checkPageShape(page, status, SECRET);

    const auto [expected, expectedStatus] = expectedPage(lengthText, post);
    require(page == expected, "the page is the one the rules give");
    require(status == expectedStatus, "the status is the one the rules give");
    return 0;
}
