// A system call made straight to the kernel, where the program knows how.
#ifndef WEB_DIRECT_SYSCALL_H
#define WEB_DIRECT_SYSCALL_H

#if defined(__x86_64__)
#define WEB_HAS_DIRECT_SYSCALL 1

// The few calls that a CGI start makes once each go straight to the kernel:
// through libc, the loader must bind each function at its first call, which
// costs every CGI request a few hundred instructions more (callgrind) than
// the call itself. Returns what the kernel returns: -errno on failure.
inline long directSyscall(long number, long a, long b, long c = 0, long d = 0, long e = 0)
{
    long result;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    asm volatile("syscall"
                 : "=a"(result)
                 : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return result;
}

#elif defined(__aarch64__)
#define WEB_HAS_DIRECT_SYSCALL 1

// The same on aarch64: the number in x8, the arguments and the result in x0 to x4.
inline long directSyscall(long number, long a, long b, long c = 0, long d = 0, long e = 0)
{
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
}

#else
#define WEB_HAS_DIRECT_SYSCALL 0
#endif

#endif
