// What each web program may do once confined: the system calls of each mode,
// one rule per call with the reason it is needed (confine/SeccompFilter.h turns
// them into filters). x86-64's: aarch64's are in confine/AllowListsAarch64.h,
// and tests/confinement/FilterSimulationTest.cpp holds both to a table of
// its own, call number by call number. Every call that is not here kills a
// FastCGI responder, and ends a CGI run through its SIGSYS handler (the page
// ended as an error page where none of it has gone out, the call named on
// standard error: web/RefusedCall.h); the few that are refused with an error
// are calls whose caller shrugs the error off.
//
// The tables hold what the supported releases' glibc, SQLite and valgrind
// call (Debian 12 and 13). Where a library may pick any of several
// equivalent calls for one thing (fstat, newfstatat or statx for a file's
// size), the whole family is allowed under the same rule, so that an update
// that switches between them kills nothing. A call missing here shows as the
// program killed by SIGSYS (status 159 from a shell, -31 from ctest), and the
// kernel names it in its audit line ("audit: type=1326 ... syscall=5", in
// dmesg or journalctl -k); `strace -f` shows it too. Add it with its reason,
// to aarch64's table if that architecture makes it, and to the simulation's.
#ifndef WEB_ALLOW_LISTS_H
#define WEB_ALLOW_LISTS_H

#include "SeccompFilter.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>

// An old size of 128 KiB or more has one of these bits set: glibc's
// smallest block of its own mapping, and more than the largest page (64
// KiB) that a counters slot takes.
constexpr std::uint32_t MREMAP_LARGE_BLOCK = ~std::uint32_t{128 * 1024 - 1};

// What both modes need once confined, the busiest calls first: the filter
// runs at every system call, top to bottom.
constexpr Rule COMMON[] = {
    allow(__NR_read),  // the post (and, in FastCGI mode, ss.txt)
    allow(__NR_write), // the page
    // Memory: malloc's heap and large blocks. Nothing may be mapped or made
    // executable, so injected code cannot be given a place to run.
    allow(__NR_brk),
    allowUnless(__NR_mmap, 2, PROT_EXEC),
    allow(__NR_munmap),
    // realloc of a large block as the post grows: glibc maps a block of 128
    // KiB or more by itself, and grows or moves it with this call. Not a
    // smaller mapping: the FastCGI responder's own page of the counters file
    // (fastcgi/Counters.h), grown or copied larger, would reach the next
    // instance's slot, writable. Refused rather than killed: glibc's realloc
    // then copies the block instead.
    allowWhenAny(__NR_mremap, 1, MREMAP_LARGE_BLOCK),
    refuse(__NR_mremap, ENOMEM),
    allow(__NR_madvise), // huge pages for large posts (web/Memory.h)
    allow(__NR_getrandom), // malloc seeds its free-list guard on first use
    allow(__NR_exit_group), // the end of the program
    allow(__NR_exit),
    // A timed wait (the responder's ppoll, SQLite's sleep between tries of a lock)
    // that a stop and continue (SIGSTOP, a debugger) cut short is resumed
    // by the kernel through this call; it resumes nothing but that wait.
    allow(__NR_restart_syscall),
};

// CGI mode: one request, read and answered; ss.txt was read before.
constexpr Rule CGI[] = {
    allow(__NR_close), // a closed stream at exit
    // A run that asks a sealer waits for its answer on the connection made
    // before confinement, within the order's deadline (sealer/SealerClient.h),
    // on the clock that the vDSO answers without a system call, but valgrind
    // has none.
    allow(__NR_ppoll),
    allow(__NR_clock_gettime),
    // What the provider's library does in passing, as libraries are written:
    // its own process and thread ids (a random generator's check that it was
    // not forked, a log line's id), and the locks between its own threads.
    allow(__NR_getpid),
    allow(__NR_gettid),
    // The locks' waits and wakes, private ones only (a lock within this
    // process), told apart by the operation: never a shared futex, whose word
    // may be in memory that another process maps, nor a requeue or a
    // priority-inheriting lock. The bitset waits are glibc's condition
    // variables and timed waits, on either clock.
    allowWhen(__NR_futex, 1, FUTEX_WAIT_PRIVATE),
    allowWhen(__NR_futex, 1, FUTEX_WAKE_PRIVATE),
    allowWhen(__NR_futex, 1, FUTEX_WAIT_BITSET_PRIVATE),
    allowWhen(__NR_futex, 1, FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME),
    allowWhen(__NR_futex, 1, FUTEX_WAKE_BITSET_PRIVATE),
    // The end of a signal handler that a library installs (the run's own
    // SIGSYS handler never returns).
    allow(__NR_rt_sigreturn),
};

// FastCGI mode: request after request on the socket that the web server
// handed over; ss.txt is opened read-only for each one (Landlock, where the
// kernel has it, keeps that to the secret's folder).
constexpr Rule FASTCGI[] = {
    allow(__NR_ppoll),   // every wait: for a connection, a record, room to write; SIGTERM's one way in
    allow(__NR_epoll_pwait), // and the wait for a connection that wakes one responder, not all
    allow(__NR_accept4), // the next connection from the web server, non-blocking
    allow(__NR_close),
    // A connection's end: the responder's half closed first. Only that half:
    // closing the other on the listening socket that every responder shares
    // would refuse every later connection, and this does nothing to it.
    allowWhen(__NR_shutdown, 1, SHUT_WR),
    allowUnless(__NR_openat, 2, O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY)), // ss.txt, to read
    // On TCP, no delay for small writes (Nagle's); any other option kills.
    allowWhen(__NR_setsockopt, 1, IPPROTO_TCP, 2, TCP_NODELAY),
    // The deadlines' clock. The vDSO answers it without a system call, but
    // valgrind has none.
    allow(__NR_clock_gettime),
    allow(__NR_rt_sigreturn), // the end of the SIGTERM handler
};

// A FastCGI responder that asks a sealer (a process of its own that holds
// the secret and the order-hash library) for each hash: a Unix stream
// socket, no other family or type, connected to the sealer's path. connect
// cannot tell one path from another; the sockets it can reach are those
// that its user may write. The responder reads no file: every open is
// refused as Landlock refuses it, on a kernel without Landlock too, so that
// ss.txt beside it stays closed (a database's table, before this one,
// still allows its own).
constexpr Rule SEALER[] = {
    allowWhen(__NR_socket, 0, AF_UNIX, 1, SOCK_STREAM),
    allowWhen(__NR_socket, 0, AF_UNIX, 1, SOCK_STREAM | SOCK_CLOEXEC),
    allowWhen(__NR_socket, 0, AF_UNIX, 1, SOCK_STREAM | SOCK_NONBLOCK),
    allowWhen(__NR_socket, 0, AF_UNIX, 1, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK),
    allow(__NR_connect),
    refuse(__NR_openat, EACCES),
};

// A program with a database (OrvoSandbox's ledger): what SQLite does with
// its files, in a table of its own, so that SealForm's filters have none of
// it. Which files these calls can reach is Landlock's part: the database's
// folder only, where the kernel has it.
constexpr Rule DATABASE[] = {
    // The locks, many times a request: the database's, and WAL's in its -shm
    // file. No other command: one could clear O_NONBLOCK on the listening
    // socket that every responder shares, and hold them all in accept.
    allowWhen(__NR_fcntl, 1, F_SETLK),
    allowWhen(__NR_fcntl, 1, F_GETLK),
    allow(__NR_pread64),  // pages of the database and of its -wal file
    allow(__NR_pwrite64), // and their writes; the -shm file grown a page at a time
    // A file's size and owner, and whether a -wal or -journal file is there:
    // fstat() is newfstatat on Debian 12's glibc and fstat on Debian 13's;
    // the family alike (see the top of this file).
    allow(__NR_fstat),
    allow(__NR_newfstatat),
    allow(__NR_statx),
    allow(__NR_stat),
    allow(__NR_lstat),
    // The database and its -journal, -wal and -shm files, made where missing
    // (the -shm file is then mapped shared, read and write, never executable);
    // the folder opened to make a new file's name last.
    allow(__NR_openat),
    allow(__NR_fdatasync), // each commit made to last, and the folder with it
    allow(__NR_ftruncate), // a checkpoint that shrinks the -wal file or grows the database
    allow(__NR_unlink),    // the -journal file after the first commit; -wal and -shm at the last close
    allow(__NR_getpid),    // SQLite checks it has not been forked before it uses its locks
    // Run as root, SQLite gives a file it makes the database's owner, and
    // ignores a failure, as for fchmod below: the file stays root's. Refused,
    // so that hijacked code can give nothing away.
    allow(__NR_geteuid),
    refuse(__NR_fchown, EPERM),
    // SQLite gives a new -wal, -shm or -journal file the database's mode
    // where the umask took bits of it away (a 0664 ledger under umask 022),
    // and ignores a failure: the file keeps the umask's mode, and no set-id
    // bit can be set on anything.
    refuse(__NR_fchmod, EPERM),
    allow(__NR_getcwd),   // a relative path made whole
    allow(__NR_readlink), // a symbolic link on the way to the database, followed
    allow(__NR_readlinkat),
    // Why a database could not be made: its folder's rights, for the error
    // page; access() is one of these three by release.
    allow(__NR_access),
    allow(__NR_faccessat),
    allow(__NR_faccessat2),
    // The waits of a request that finds another holding the write lock.
    allow(__NR_clock_nanosleep),
    allow(__NR_nanosleep),
    // The time a seal arrived, and the deadline of those waits. The vDSO
    // answers both without a system call, but valgrind has none.
    allow(__NR_clock_gettime),
    allow(__NR_gettimeofday),
};

// valgrind runs in the same process as the program it watches, so the
// filter sees its calls too: its translations of newly reached code (mapped
// executable), its signal handling around each of the program's calls, and
// its leak report at exit. Used only when the program runs on valgrind's
// synthetic CPU, which nothing outside the program can fake.
constexpr Rule VALGRIND[] = {
    allow(__NR_mmap), // code caches for newly reached code, mapped executable
    allow(__NR_rt_sigprocmask), // signals blocked around each of the program's calls
    allow(__NR_rt_sigtimedwait), // polls for pending signals now and then
    allow(__NR_rt_sigreturn), // the end of its handler that grows the program's stack
    allow(__NR_gettid),
    allow(__NR_getpid),
    allow(__NR_futex), // its thread-exit handshake
    // Its own output files (callgrind's profile at each dump). valgrind
    // opens with open, glibc with openat, which stays refused here.
    allow(__NR_open),
    allow(__NR_close),  // and at exit: the debugger fifos it made at start, closed
    allow(__NR_unlink), // and removed
    // valgrind 3.24 (Debian 13) reads a library's debugging information
    // when first needed, which may be after the filter is in place: it asks
    // how the file was opened and reads it.
    allowWhen(__NR_fcntl, 1, F_GETFL),
    allow(__NR_pread64),
    // The file behind a new mapping (the ledger's -shm file), and on
    // valgrind 3.24 (Debian 13) its own files at start and exit: the family.
    allow(__NR_fstat),
    allow(__NR_newfstatat),
    allow(__NR_statx),
    allow(__NR_stat),
    allow(__NR_lstat),
};

#endif
