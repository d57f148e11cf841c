// The kit's one way into the kernel: a system call made straight from the
// program, without libc in between. Each libc function a program calls is
// one more import that the loader binds at every start (with BIND_NOW, all
// of them), and a CGI program starts once per request: callgrind counts a
// few hundred instructions per import, as much as a system call itself.
// Elsewhere than on x86-64 and aarch64, libc's syscall() does the same job.
#ifndef BASE_KERNEL_H
#define BASE_KERNEL_H

#include <cerrno>
#include <climits>
#include <type_traits>
#include <unistd.h>

// Every argument and result travels in one register as a long: a 64-bit
// offset (lseek, ftruncate, fallocate, pwrite64) fits only where a long is
// 64 bits, as on the two architectures the kit is built for.
static_assert(sizeof(long) * CHAR_BIT == 64, "system call arguments are passed as 64-bit longs");

#if defined(__x86_64__)
#define BASE_HAS_DIRECT_SYSCALL 1

// The call as the kernel returns it: -errno on failure.
inline long directSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    long result;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    register long r9 asm("r9") = f;
    asm volatile("syscall"
                 : "=a"(result)
                 : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return result;
}

#elif defined(__aarch64__)
#define BASE_HAS_DIRECT_SYSCALL 1

// The same on aarch64: the number in x8, the arguments and the result in x0 to x5.
inline long directSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    register long x5 asm("x5") = f;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
}

#else
#define BASE_HAS_DIRECT_SYSCALL 0
#endif

// Each argument widened to the long that the kernel reads.
template <class Argument> long asArgument(Argument argument)
{
    if constexpr (std::is_integral_v<Argument> || std::is_enum_v<Argument>)
        return static_cast<long>(argument);
    else
        return reinterpret_cast<long>(argument); // a pointer, or nullptr
}

// A system call as libc's functions return it: -1 with errno on failure.
template <class... Arguments> long kernel(long number, Arguments... arguments)
{
    static_assert(sizeof...(Arguments) <= 6, "a system call takes at most six arguments");
#if BASE_HAS_DIRECT_SYSCALL
    const long result = directSyscall(number, asArgument(arguments)...);
    if (result < 0 && result > -4096) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return result;
#else
    return ::syscall(number, asArgument(arguments)...);
#endif
}

#endif
