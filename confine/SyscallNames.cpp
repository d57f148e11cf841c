/*
 * Turns a system call's number into its name by a linear search through constant tables, one per
 * architecture. Two macro lists hold the bare names, and a small macro for each architecture
 * expands them into pairs of number and text, so that a name and its number cannot drift apart.
 * The caller's architecture picks the table. The search touches only constant data and the stack,
 * which lets a signal handler use it.
 */
#include "SyscallNames.h"

#include "SyscallNumbersAarch64.h"

#include <span>
#include <sys/syscall.h>

namespace {

// The name held in place, not pointed at: a table of pointers would cost
// the loader a relocation per entry at every CGI start.
struct CallName {
    int number;
    // Room for the longest name listed, landlock_create_ruleset: 23 characters and the closing
    // zero. A longer one does not compile until this grows.
    char name[24];
};

// The calls that both architectures have, then those that x86-64 alone has
// (aarch64 has only the newer forms: openat for open, ppoll for poll, ...).
#define WEB_CALLS_OF_BOTH(CALL)                                                                                     \
    CALL(read) CALL(write) CALL(close) CALL(fstat) CALL(lseek) CALL(mmap) CALL(mprotect) CALL(munmap) CALL(brk)     \
    CALL(rt_sigaction) CALL(rt_sigprocmask) CALL(rt_sigreturn) CALL(rt_sigtimedwait) CALL(sigaltstack) CALL(ioctl)  \
    CALL(pread64) CALL(pwrite64) CALL(readv) CALL(writev) CALL(sched_yield) CALL(mremap) CALL(msync) CALL(madvise)   \
    CALL(mincore) CALL(mlock) CALL(dup) CALL(dup3) CALL(nanosleep) CALL(getpid) CALL(sendfile) CALL(socket)        \
    CALL(connect) CALL(accept) CALL(accept4) CALL(sendto) CALL(recvfrom) CALL(sendmsg) CALL(recvmsg) CALL(shutdown) \
    CALL(bind) CALL(listen) CALL(getsockname) CALL(getpeername) CALL(socketpair) CALL(setsockopt)                   \
    CALL(getsockopt) CALL(clone) CALL(clone3) CALL(execve) CALL(execveat) CALL(exit) CALL(exit_group) CALL(wait4)  \
    CALL(kill) CALL(tkill) CALL(tgkill) CALL(uname) CALL(fcntl) CALL(flock) CALL(fsync) CALL(fdatasync)            \
    CALL(truncate) CALL(ftruncate) CALL(getdents64) CALL(getcwd) CALL(chdir) CALL(renameat2) CALL(mkdirat)         \
    CALL(unlinkat) CALL(readlinkat) CALL(fchmod) CALL(fchown) CALL(umask) CALL(gettimeofday) CALL(getrlimit)       \
    CALL(prlimit64) CALL(getrusage) CALL(sysinfo) CALL(ptrace) CALL(getuid) CALL(getgid) CALL(geteuid)             \
    CALL(getegid) CALL(setuid) CALL(setgid) CALL(getppid) CALL(gettid) CALL(prctl) CALL(futex)                     \
    CALL(sched_getaffinity) CALL(sched_setaffinity) CALL(set_tid_address) CALL(set_robust_list) CALL(rseq)         \
    CALL(clock_gettime) CALL(clock_nanosleep) CALL(epoll_pwait) CALL(epoll_ctl) CALL(epoll_create1) CALL(openat)   \
    CALL(newfstatat) CALL(statx) CALL(faccessat) CALL(faccessat2) CALL(pselect6) CALL(ppoll) CALL(eventfd2)        \
    CALL(pipe2) CALL(getrandom) CALL(memfd_create) CALL(membarrier) CALL(restart_syscall) CALL(io_uring_setup)     \
    CALL(bpf) CALL(perf_event_open) CALL(seccomp) CALL(landlock_create_ruleset) CALL(landlock_add_rule)            \
    CALL(landlock_restrict_self)

// A name belongs here rather than above when aarch64_nr has no constant for it, since the list
// above is expanded for both architectures.
#define WEB_CALLS_OF_X86_64(CALL)                                                                                   \
    CALL(open) CALL(stat) CALL(lstat) CALL(poll) CALL(access) CALL(pipe) CALL(select) CALL(dup2) CALL(fork)        \
    CALL(vfork) CALL(rename) CALL(mkdir) CALL(rmdir) CALL(unlink) CALL(readlink) CALL(chmod) CALL(chown)           \
    CALL(arch_prctl) CALL(time) CALL(epoll_wait)

// CALL(read) becomes {aarch64_nr::read, "read"}, with its own comma, so entries and whole lists
// can follow one another without a separator.
#define WEB_AARCH64_CALL(name) {aarch64_nr::name, #name},
constexpr CallName AARCH64_NAMES[] = {WEB_CALLS_OF_BOTH(WEB_AARCH64_CALL)};

#if defined(__x86_64__)
// These numbers come from the system's headers, which are x86-64's only in such a build, hence the
// guard.
#define WEB_X86_64_CALL(name) {__NR_##name, #name},
constexpr CallName X86_64_NAMES[] = {WEB_CALLS_OF_BOTH(WEB_X86_64_CALL) WEB_CALLS_OF_X86_64(WEB_X86_64_CALL)};
#endif

const char *find(std::span<const CallName> names, long number)
{
    // By reference, because the name lies inside the entry: a copy's name would be gone once the
    // function returned.
    for (const CallName &call : names)
        if (call.number == number)
            return call.name;
    return nullptr;
}

} // namespace

const char *systemCallName(FilterArchitecture architecture, long number)
{
    // The same number means different calls: 63 is read on aarch64 but uname on x86-64.
    if (architecture == FilterArchitecture::Aarch64)
        return find(AARCH64_NAMES, number);
#if defined(__x86_64__)
    return find(X86_64_NAMES, number);
#else
    // Without an x86-64 table the answer is the same as for an unlisted number.
    return nullptr;
#endif
}
