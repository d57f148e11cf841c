// Wiping secrets from memory that is about to be given up.
#ifndef BASE_WIPE_H
#define BASE_WIPE_H

#include <cstddef>
#include <cstring>

// Zeroes size bytes at data. The empty assembly statement, which may read all
// memory through data, keeps the compiler from dropping stores that nothing
// reads afterwards. It does what explicit_bzero does without importing it: a
// CGI program binds every libc call it makes at every start.
inline void wipe(void *data, std::size_t size)
{
    std::memset(data, 0, size);
    asm volatile("" : : "r"(data) : "memory");
}

#endif
