// What each web program may do once confined on aarch64: the same tables as
// confine/AllowLists.h (whose reasons are told at more length), in aarch64's calls. aarch64 has
// none of the old calls: glibc opens with openat, waits with ppoll, asks with
// faccessat, follows links with readlinkat and removes with unlinkat. The
// numbers and flags are written out as data (confine/SyscallNumbersAarch64.h),
// so that any machine builds these filters and the tests can check them.
// What glibc, the responder and SQLite call here was seen by running the programs
// under qemu-aarch64 -strace, on Debian 12's and Debian 13's libraries; where
// a library may pick one of several equivalent calls, the family is allowed
// alike, and a missing call is found as confine/AllowLists.h says.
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
constexpr std::uint32_t IPPROTO_TCP_ = 6, TCP_NODELAY_ = 1;
constexpr std::uint32_t EPERM_ = 1, ENOMEM_ = 12;
constexpr std::uint32_t MREMAP_LARGE_BLOCK = ~std::uint32_t{128 * 1024 - 1}; // an old size of 128 KiB or more
constexpr std::uint32_t F_GETLK_ = 5, F_SETLK_ = 6;
constexpr std::uint32_t SHUT_WR_ = 1;
constexpr std::uint32_t EACCES_ = 13;
constexpr std::uint32_t AF_UNIX_ = 1, SOCK_STREAM_ = 1, SOCK_NONBLOCK_ = 04000, SOCK_CLOEXEC_ = 02000000;
// The futex operations, the same on every architecture.
constexpr std::uint32_t FUTEX_WAIT_PRIVATE_ = 128, FUTEX_WAKE_PRIVATE_ = 129, FUTEX_WAIT_BITSET_PRIVATE_ = 137,
                        FUTEX_WAKE_BITSET_PRIVATE_ = 138, FUTEX_CLOCK_REALTIME_ = 256;

namespace nr = aarch64_nr;

// What both modes need once confined, the busiest calls first.
constexpr Rule COMMON[] = {
    allow(nr::read),  // the post (and, in FastCGI mode, ss.txt)
    allow(nr::write), // the page
    // malloc's heap and large blocks; nothing mapped executable.
    allow(nr::brk),
    allowUnless(nr::mmap, 2, PROT_EXEC_),
    allow(nr::munmap),
    // realloc of a large block (glibc's own mapping, 128 KiB or more) as the
    // post grows; a smaller mapping, as the responder's own counters page,
    // could reach the next slot. Refused: glibc's realloc then copies.
    allowWhenAny(nr::mremap, 1, MREMAP_LARGE_BLOCK),
    refuse(nr::mremap, ENOMEM_),
    allow(nr::madvise), // huge pages for large posts (web/Memory.h)
    allow(nr::getrandom), // malloc seeds its free-list guard on first use
    allow(nr::exit_group),
    allow(nr::exit),
    allow(nr::restart_syscall), // a timed wait cut short by a stop and continue, resumed
};

// CGI mode: one request, read and answered; ss.txt was read before.
constexpr Rule CGI[] = {
    allow(nr::close), // a closed stream at exit
    allow(nr::ppoll), // a run's wait for its sealer's answer, and its deadline's clock
    allow(nr::clock_gettime),
    // What the provider's library does in passing: its process and thread
    // ids, and the private waits and wakes of its locks, by operation.
    allow(nr::getpid),
    allow(nr::gettid),
    allowWhen(nr::futex, 1, FUTEX_WAIT_PRIVATE_),
    allowWhen(nr::futex, 1, FUTEX_WAKE_PRIVATE_),
    allowWhen(nr::futex, 1, FUTEX_WAIT_BITSET_PRIVATE_),
    allowWhen(nr::futex, 1, FUTEX_WAIT_BITSET_PRIVATE_ | FUTEX_CLOCK_REALTIME_),
    allowWhen(nr::futex, 1, FUTEX_WAKE_BITSET_PRIVATE_),
    allow(nr::rt_sigreturn), // the end of a library's signal handler
};

// FastCGI mode: request after request on the socket the web server handed over.
constexpr Rule FASTCGI[] = {
    allow(nr::ppoll),   // every wait: for a connection, a record, room to write; SIGTERM's one way in
    allow(nr::epoll_pwait), // and the wait for a connection that wakes one responder, not all
    allow(nr::accept4), // the next connection from the web server, non-blocking
    allow(nr::close),
    allowWhen(nr::shutdown, 1, SHUT_WR_), // a connection's end, the responder's half alone
    allowUnless(nr::openat, 2, O_ACCMODE_ | O_CREAT_ | O_TRUNC_ | O_APPEND_ | O_TMPFILE_ONLY_), // ss.txt, to read
    // On TCP, no delay for small writes; any other option kills.
    allowWhen(nr::setsockopt, 1, IPPROTO_TCP_, 2, TCP_NODELAY_),
    allow(nr::clock_gettime), // the deadlines' clock, where there is no vDSO (qemu-user)
    allow(nr::rt_sigreturn), // the end of the SIGTERM handler
};

// A FastCGI responder that asks a sealer: a Unix stream socket, connected to
// the sealer's path; every open refused, as Landlock refuses it.
constexpr Rule SEALER[] = {
    allowWhen(nr::socket, 0, AF_UNIX_, 1, SOCK_STREAM_),
    allowWhen(nr::socket, 0, AF_UNIX_, 1, SOCK_STREAM_ | SOCK_CLOEXEC_),
    allowWhen(nr::socket, 0, AF_UNIX_, 1, SOCK_STREAM_ | SOCK_NONBLOCK_),
    allowWhen(nr::socket, 0, AF_UNIX_, 1, SOCK_STREAM_ | SOCK_CLOEXEC_ | SOCK_NONBLOCK_),
    allow(nr::connect),
    refuse(nr::openat, EACCES_),
};

// A program with a database (OrvoSandbox's ledger): what SQLite does with its files.
constexpr Rule DATABASE[] = {
    // The locks, the database's and WAL's in its -shm file; no other command.
    allowWhen(nr::fcntl, 1, F_SETLK_),
    allowWhen(nr::fcntl, 1, F_GETLK_),
    allow(nr::pread64),  // pages of the database and of its -wal file
    allow(nr::pwrite64), // and their writes
    // A file's size and owner, whether a -wal file is there: stat and fstat
    // alike, by whichever of the family the release's glibc picks.
    allow(nr::fstat),
    allow(nr::newfstatat),
    allow(nr::statx),
    allow(nr::openat),   // the database and its -journal, -wal and -shm files, made where missing
    allow(nr::fdatasync), // each commit made to last
    allow(nr::ftruncate), // a checkpoint that shrinks the -wal file or grows the database
    // The -journal file after the first commit, -wal and -shm at the last
    // close; a folder, which unlinkat removes with AT_REMOVEDIR, stays, as
    // x86-64's unlink leaves it.
    allowUnless(nr::unlinkat, 2, AT_REMOVEDIR_),
    allow(nr::getpid),  // SQLite checks it has not been forked before it uses its locks
    allow(nr::geteuid), // run as root, SQLite gives a file it makes the database's owner
    refuse(nr::fchown, EPERM_), // and ignores a failure: the file stays root's
    refuse(nr::fchmod, EPERM_), // a new file's mode widened to the database's: ignored on failure
    allow(nr::getcwd),     // a relative path made whole
    allow(nr::readlinkat), // a symbolic link on the way to the database, followed
    allow(nr::faccessat),  // why a database could not be made, for the error page
    allow(nr::faccessat2),
    allow(nr::clock_nanosleep), // the waits for another's write lock
    allow(nr::nanosleep),
    // The time a seal arrived, and those waits' deadline: the vDSO answers
    // both without a call, but qemu-user has none.
    allow(nr::clock_gettime),
    allow(nr::gettimeofday),
};

// No valgrind tables: what valgrind calls on aarch64 was never measured, so
// a program on valgrind there runs unconfined (confine/Confinement.cpp).

} // namespace aarch64

#endif
