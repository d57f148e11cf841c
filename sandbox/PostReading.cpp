/*
 * Turns the declared length into a byte count, then gathers the body chunk by chunk; a post comes
 * back whole, or with an empty body and the status saying why.
 */
#include "PostReading.h"

#include <climits>

namespace {

// 0 when the text is not a length this program takes.
long long parseLength(const char *text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    long long value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return 0;
        value = value * 10 + (*text - '0');
        // Tested after each digit, so the next multiplication starts from at most 2147483647 and
        // cannot overflow, however long the text.
        if (value > INT_MAX)
            return 0;
    }
    return value;
}

} // namespace

Post readSandboxPost(const Request &request)
{
    Post post;
    const long long length = parseLength(request.contentLength);
    // The status is still NoLength, the default of Post.
    if (length == 0)
        return post;

    const std::size_t wanted = static_cast<std::size_t>(length);
    char chunk[64 * 1024];
    while (post.body.size() < wanted) {
        const std::size_t room = wanted - post.body.size();
        // Capped at what is missing: for 70000 bytes, a full first chunk of 65536 leaves 4464 to
        // ask for.
        const long n = readBody(request, chunk, room < sizeof chunk ? room : sizeof chunk);
        if (n <= 0) {
            post.status = PostStatus::ReadFailed;
            post.body.clear();
            return post;
        }
        post.body.append(chunk, static_cast<std::size_t>(n));
    }
    post.status = PostStatus::Read;
    return post;
}
