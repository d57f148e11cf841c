/*
 * Reads the auxiliary vector into a stack buffer by raw system calls and searches it for the
 * page-size entry.
 */
#include "PageSize.h"
#include "Kernel.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>

std::size_t kernelPageSize()
{
    const auto fd = static_cast<int>(kernel(SYS_openat, AT_FDCWD, "/proc/self/auxv", O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return 0;
    unsigned long pairs[2 * 64]{}; // a type and its value; Linux gives some 25
    std::size_t got = 0;
    // A read may return less than asked, so reading goes on.
    while (got < sizeof pairs) {
        const long n = kernel(SYS_read, fd, reinterpret_cast<char *>(pairs) + got, sizeof pairs - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    kernel(SYS_close, fd);
    // Looks at whole pairs only: with 5 words read, i stops after 2.
    for (std::size_t i = 0; i + 1 < got / sizeof pairs[0] && pairs[i] != AT_NULL; i += 2)
        if (pairs[i] == AT_PAGESZ)
            return pairs[i + 1];
    return 0;
}
