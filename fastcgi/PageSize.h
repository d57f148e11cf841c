// The kernel's page size, from the values it handed the process at its start
// (/proc/self/auxv). libc's getpagesize would be one more import for the
// loader to bind at every CGI start.
#ifndef FASTCGI_PAGE_SIZE_H
#define FASTCGI_PAGE_SIZE_H

#include <cstddef>

// 0 where it cannot be read.
std::size_t kernelPageSize();

#endif
