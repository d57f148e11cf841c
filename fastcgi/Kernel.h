// FastCGI mode's calls to the kernel go through syscall(): each libc
// function more would be one more import that the loader binds at every CGI
// start, for code that a CGI run never reaches.
#ifndef FASTCGI_KERNEL_H
#define FASTCGI_KERNEL_H

#include <type_traits>
#include <unistd.h>

// Each argument goes to the kernel in one register, a 64-bit file offset or
// size too: so it does where a long has 64 bits (x86-64, arm64). A 32-bit
// system splits such values over two registers, which these calls would not
// do, so the code stops building there rather than pass half an offset.
static_assert(sizeof(long) == 8, "kernel() passes 64-bit offsets in one register: 64-bit systems only");

// Each argument widened to the long that syscall() reads.
template <class Argument> long asArgument(Argument argument)
{
    if constexpr (std::is_integral_v<Argument> || std::is_enum_v<Argument>)
        return static_cast<long>(argument);
    else
        return reinterpret_cast<long>(argument); // a pointer, or nullptr
}

// Returns what syscall() returns: -1 with errno on failure.
template <class... Arguments> long kernel(long number, Arguments... arguments)
{
    return ::syscall(number, asArgument(arguments)...);
}

#endif
