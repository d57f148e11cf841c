// What each web program may do once confined on aarch64: the same tables as
// web/AllowLists.h (read the reasons there), in aarch64's calls. aarch64 has
// none of the old calls: glibc opens with openat, waits with ppoll, asks with
// faccessat, follows links with readlinkat and removes with unlinkat. The
// numbers and flags are written out as data (web/SyscallNumbersAarch64.h),
// so that any machine builds these filters and the tests can check them.
// What glibc, libfcgi and SQLite call here was seen by running the programs
// under qemu-aarch64 -strace.
#ifndef WEB_ALLOW_LISTS_AARCH64_H
#define WEB_ALLOW_LISTS_AARCH64_H

#include "SeccompFilter.h"
#include "SyscallNumbersAarch64.h"

#include <linux/audit.h>

namespace aarch64 {

constexpr Architecture ARCHITECTURE{AUDIT_ARCH_AARCH64};

// aarch64's values (the kernel's generic ones), not the building machine's.
constexpr std::uint32_t PROT_EXEC_ = 0x4;
constexpr std::uint32_t O_ACCMODE_ = 03, O_CREAT_ = 0100, O_TRUNC_ = 01000, O_APPEND_ = 02000;
constexpr std::uint32_t O_TMPFILE_ONLY_ = 020000000; // O_TMPFILE without its O_DIRECTORY
constexpr std::uint32_t AT_REMOVEDIR_ = 0x200;
constexpr std::uint32_t SOL_SOCKET_ = 1, SO_RCVTIMEO_ = 20, SO_SNDTIMEO_ = 21;
constexpr std::uint32_t EPERM_ = 1;

namespace nr = aarch64_nr;

constexpr Rule COMMON[] = {
    allow(nr::read),
    allow(nr::write),
    allow(nr::brk),
    allowUnless(nr::mmap, 2, PROT_EXEC_),
    allow(nr::munmap),
    allow(nr::mremap),
    allow(nr::madvise),
    allow(nr::getrandom),
    allow(nr::exit_group),
    allow(nr::exit),
    allow(nr::restart_syscall),
};

constexpr Rule CGI[] = {
    allow(nr::close),
};

constexpr Rule FASTCGI[] = {
    allow(nr::ppoll), // the wait for a connection, and libfcgi's poll, which is ppoll here
    allow(nr::accept),
    allow(nr::close),
    allow(nr::shutdown),
    allowUnless(nr::openat, 2, O_ACCMODE_ | O_CREAT_ | O_TRUNC_ | O_APPEND_ | O_TMPFILE_ONLY_),
    allowWhen(nr::setsockopt, 1, SOL_SOCKET_, 2, SO_RCVTIMEO_),
    allowWhen(nr::setsockopt, 1, SOL_SOCKET_, 2, SO_SNDTIMEO_),
    refuse(nr::setsockopt, EPERM_),
    allow(nr::rt_sigreturn),
};

constexpr Rule DATABASE[] = {
    allow(nr::fcntl),
    allow(nr::pread64),
    allow(nr::pwrite64),
    allow(nr::newfstatat), // stat and fstat too: glibc makes both with it
    allow(nr::openat),
    allow(nr::fdatasync),
    allow(nr::ftruncate),
    // unlink; a folder, which unlinkat removes with AT_REMOVEDIR, stays as
    // x86-64's unlink leaves it.
    allowUnless(nr::unlinkat, 2, AT_REMOVEDIR_),
    allow(nr::getpid),
    allow(nr::geteuid),
    allow(nr::fchown),
    refuse(nr::fchmod, EPERM_),
    allow(nr::getcwd),
    allow(nr::readlinkat),
    allow(nr::faccessat),
    allow(nr::clock_nanosleep),
    allow(nr::clock_gettime),
    allow(nr::gettimeofday),
};

// No valgrind tables: what valgrind calls on aarch64 was never measured, so
// a program on valgrind there runs unconfined (web/Confinement.cpp).

} // namespace aarch64

#endif
