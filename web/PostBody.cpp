/*
 * Reads a post through the request's reader into a block that starts at 64 KiB at most and grows
 * only once full; fdBodyReader supplies such a reader, its descriptor carried in the source
 * pointer itself.
 */
#include "PostBody.h"

#include "Kernel.h"

#include <cerrno>
#include <cstdint>
#include <sys/syscall.h>

namespace {

long readFd(void *source, char *buffer, std::size_t size)
{
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(source));
    for (;;) {
        // Straight to the kernel: the read is a CGI run's only call of
        // libc's read, a first-call binding at every start (Kernel.h).
        const long n = kernel(SYS_read, fd, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

} // namespace

BodyReader fdBodyReader(int fd)
{
    return {readFd, reinterpret_cast<void *>(static_cast<std::intptr_t>(fd))};
}

HeapArray<char> readPost(const Request &request, std::size_t length)
{
    std::size_t capacity = length < 64 * 1024 ? length : 64 * 1024;
    // The extra byte leaves room for the final zero when capacity equals length.
    HeapArray<char> body = allocateArray<char>(capacity + 1);
    std::size_t got = 0;
    while (body && got < length) {
        if (got == capacity) {
            // Doubles without overflow and stops at length: for 150000, 65536 becomes 131072, then
            // 150000, since the 18928 left is less than 131072.
            capacity = length - capacity < capacity ? length : 2 * capacity;
            if (!growArray(body, capacity + 1))
                return nullptr;
        }
        const long n = readBody(request, body.get() + got, capacity - got);
        if (n <= 0)
            return nullptr;
        got += static_cast<std::size_t>(n);
    }
    if (body)
        body[length] = '\0';
    return body;
}
