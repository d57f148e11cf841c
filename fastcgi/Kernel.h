// FastCGI mode's calls to the kernel go through syscall(): each libc
// function more would be one more import that the loader binds at every CGI
// start, for code that a CGI run never reaches.
#ifndef FASTCGI_KERNEL_H
#define FASTCGI_KERNEL_H

#include <type_traits>
#include <unistd.h>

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
