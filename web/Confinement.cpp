// The allow-lists are static tables, one entry per system call with the
// reason it is needed, turned into BPF programs at compile time: installing
// one costs two system calls and no work in the process.
#include "Confinement.h"

#include "DirectSyscall.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#if defined(__x86_64__)
#define WEB_HAS_ALLOW_LIST 1
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <span>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <valgrind/valgrind.h>
#else
#define WEB_HAS_ALLOW_LIST 0
#endif

#if WEB_HAS_ALLOW_LIST
namespace {

// One allowed call: always, or only while none of forbiddenBits is set in
// the low 32 bits of one argument (the flags of openat, say).
struct Rule {
    int call;
    int argument = 0;
    std::uint32_t forbiddenBits = 0;
};

constexpr Rule allow(int call) { return {call}; }
constexpr Rule allowUnless(int call, int argument, std::uint32_t bits) { return {call, argument, bits}; }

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
    allow(__NR_mremap),  // realloc of a large block as the post grows
    allow(__NR_madvise), // huge pages for large posts (web/Memory.h)
    allow(__NR_getrandom), // malloc seeds its free-list guard on first use
    allow(__NR_exit_group), // the end of the program
    allow(__NR_exit),
};

// CGI mode: one request, read and answered; ss.txt was read before.
constexpr Rule CGI[] = {
    allow(__NR_close), // a closed stream at exit
};

// FastCGI mode: request after request on the socket that the web server
// handed over; ss.txt is opened read-only for each one (Landlock, where the
// kernel has it, keeps that to the secret's folder).
constexpr Rule FASTCGI[] = {
    allow(__NR_accept), // the next connection from the web server
    allow(__NR_close),
    allow(__NR_shutdown), // libfcgi ends a connection with a half close
    allow(__NR_poll),     // and waits for a record, or for the server to close its end
    allowUnless(__NR_openat, 2, O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY)), // ss.txt, to read
    allow(__NR_rt_sigreturn),   // the end of the SIGTERM handler
    allow(__NR_rt_sigprocmask), // SIGTERM let through only between requests
};

// A program with a database (OrvoSandbox's ledger): what SQLite does with
// its files, in a table of its own, so that SealForm's filters have none of
// it. Which files these calls can reach is Landlock's part: the database's
// folder only, where the kernel has it.
constexpr Rule DATABASE[] = {
    // The locks, many times a request: the database's, and WAL's in its -shm file.
    allow(__NR_fcntl),
    allow(__NR_pread64),  // pages of the database and of its -wal file
    allow(__NR_pwrite64), // and their writes; the -shm file grown a page at a time
    allow(__NR_newfstatat), // a file's size and owner, and whether a -wal or -journal file is there
    // The database and its -journal, -wal and -shm files, made where missing
    // (the -shm file is then mapped shared, read and write, never executable);
    // the folder opened to make a new file's name last.
    allow(__NR_openat),
    allow(__NR_fdatasync), // each commit made to last, and the folder with it
    allow(__NR_ftruncate), // a checkpoint that shrinks the -wal file or grows the database
    allow(__NR_unlink),    // the -journal file after the first commit; -wal and -shm at the last close
    allow(__NR_getpid),    // SQLite checks it has not been forked before it uses its locks
    // Run as root, SQLite gives a file it makes the database's owner.
    allow(__NR_geteuid),
    allow(__NR_fchown),
    allow(__NR_getcwd),   // a relative path made whole
    allow(__NR_readlink), // a symbolic link on the way to the database, followed
    allow(__NR_access),   // why a database could not be made: its folder's rights, for the error page
    allow(__NR_clock_nanosleep), // the waits of a request that finds another holding the write lock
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
};

// And valgrind's own calls when a program with a database runs on it.
constexpr Rule VALGRIND_DATABASE[] = {
    allow(__NR_statx), // the file behind a new shared mapping (the ledger's -shm file), noted
};

constexpr std::uint32_t KILL = SECCOMP_RET_KILL_PROCESS;

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t ifTrue, std::uint8_t ifFalse)
{
    return {code, ifTrue, ifFalse, k};
}

constexpr std::uint32_t argumentLow(int argument)
{
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * argument); // little-endian: low half first
}

constexpr std::size_t HEADER = 6;
constexpr std::size_t ruleLength(const Rule &rule) { return rule.forbiddenBits == 0 ? 2 : 5; }

constexpr std::size_t filterLength(std::initializer_list<std::span<const Rule>> tables)
{
    std::size_t length = HEADER + 1;
    for (const std::span<const Rule> table : tables)
        for (const Rule &rule : table)
            length += ruleLength(rule);
    return length;
}

// The program: the architecture checked (a call made under another ABI has
// other numbers), x32 calls refused, then each rule; anything else kills.
template <std::size_t LENGTH> constexpr std::array<sock_filter, LENGTH> buildFilter(std::initializer_list<std::span<const Rule>> tables)
{
    std::array<sock_filter, LENGTH> f{};
    std::size_t at = 0;
    f[at++] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    f[at++] = jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    f[at++] = statement(BPF_RET | BPF_K, KILL);
    f[at++] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    f[at++] = jump(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1);
    f[at++] = statement(BPF_RET | BPF_K, KILL);
    for (const std::span<const Rule> table : tables) {
        for (const Rule &rule : table) {
            const auto call = static_cast<std::uint32_t>(rule.call);
            if (rule.forbiddenBits == 0) {
                f[at++] = jump(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1);
                f[at++] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
            } else {
                f[at++] = jump(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 4);
                f[at++] = statement(BPF_LD | BPF_W | BPF_ABS, argumentLow(rule.argument));
                f[at++] = jump(BPF_JMP | BPF_JSET | BPF_K, rule.forbiddenBits, 1, 0);
                f[at++] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
                f[at++] = statement(BPF_RET | BPF_K, KILL);
            }
        }
    }
    f[at++] = statement(BPF_RET | BPF_K, KILL);
    return f;
}

#define WEB_FILTER(...) buildFilter<filterLength({__VA_ARGS__})>({__VA_ARGS__})
constexpr auto CGI_FILTER = WEB_FILTER(COMMON, CGI);
constexpr auto FASTCGI_FILTER = WEB_FILTER(COMMON, FASTCGI);
// valgrind's own needs come first, so that its wider mmap rule is the one that matches.
constexpr auto CGI_VALGRIND_FILTER = WEB_FILTER(VALGRIND, COMMON, CGI);
constexpr auto FASTCGI_VALGRIND_FILTER = WEB_FILTER(VALGRIND, COMMON, FASTCGI);
// A database's calls come before FastCGI mode's, so that its openat for
// writing is the one that matches.
constexpr auto CGI_DATABASE_FILTER = WEB_FILTER(COMMON, DATABASE, CGI);
constexpr auto FASTCGI_DATABASE_FILTER = WEB_FILTER(COMMON, DATABASE, FASTCGI);
constexpr auto CGI_DATABASE_VALGRIND_FILTER = WEB_FILTER(VALGRIND, VALGRIND_DATABASE, COMMON, DATABASE, CGI);
constexpr auto FASTCGI_DATABASE_VALGRIND_FILTER = WEB_FILTER(VALGRIND, VALGRIND_DATABASE, COMMON, DATABASE, FASTCGI);
#undef WEB_FILTER

template <std::size_t LENGTH> sock_fprog program(const std::array<sock_filter, LENGTH> &filter)
{
    return {static_cast<unsigned short>(LENGTH), const_cast<sock_filter *>(filter.data())};
}

// Rights that newer kernels know, where the system headers are older.
constexpr std::uint64_t FS_TRUNCATE = 1ULL << 14;  // ABI 3
constexpr std::uint64_t FS_IOCTL_DEV = 1ULL << 15; // ABI 5

// Every file-system right that the kernel's Landlock knows, so that none is
// left allowed by default.
std::uint64_t handledRights(long abi)
{
    std::uint64_t rights = (LANDLOCK_ACCESS_FS_REFER << 1) - 1; // ABI 1 and 2: bits 0 to 13
    if (abi < 2)
        rights &= ~LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        rights |= FS_TRUNCATE;
    if (abi >= 5)
        rights |= FS_IOCTL_DEV;
    return rights;
}

// prctl made straight to the kernel: through libc's prctl, whose first call
// the loader must bind, it cost every CGI request about 400 instructions
// more (callgrind), as much as the rest of confinement.
long directPrctl(long option, unsigned long a, unsigned long b)
{
    const long result = directSyscall(SYS_prctl, option, static_cast<long>(a), static_cast<long>(b));
    if (result < 0 && result > -4096) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return result;
}

struct FileDescriptor {
    int fd;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Lets the files below path (a folder, or one file with openFlags 0) be used
// with these rights, those the kernel knows. A path that cannot be opened
// gets no rule when optional: nothing below it can be used then, which the
// program reports in its turn.
bool allowBelow(int rules, const char *path, int openFlags, std::uint64_t rights, std::uint64_t handled, bool optional)
{
    const FileDescriptor parent{::open(path, O_PATH | O_CLOEXEC | openFlags)};
    if (parent.fd < 0)
        return optional;
    const landlock_path_beneath_attr rule{.allowed_access = rights & handled, .parent_fd = parent.fd};
    return ::syscall(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

// What a database's folder allows: SQLite's files made, read, written, cut
// short and removed, and the folder itself read (it is opened to make a new
// file's name last). No folder, link, device or program can be made in it.
constexpr std::uint64_t DATABASE_RIGHTS = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                          LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                          LANDLOCK_ACCESS_FS_REMOVE_FILE | FS_TRUNCATE;

// Files below the secret's folder may be read, and those below the
// database's folder used as above; nothing else may be read, written, made,
// removed or run. A kernel without Landlock (or with it turned off) leaves
// the job to seccomp alone and counts as success.
bool restrictFiles(const char *secretFolder, const DatabaseAccess *database)
{
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0)
        return errno == ENOSYS || errno == EOPNOTSUPP;
    const std::uint64_t handled = handledRights(abi);
    const landlock_ruleset_attr ruleset{.handled_access_fs = handled};
    const FileDescriptor rules{static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0))};
    if (rules.fd < 0)
        return false;
    if (secretFolder != nullptr && !allowBelow(rules.fd, secretFolder, O_DIRECTORY, LANDLOCK_ACCESS_FS_READ_FILE, handled, false))
        return false;
    if (database != nullptr) {
        // A folder missing now stays closed: the database then cannot be
        // opened, and the program says so for each request that needs it.
        if (database->folder != nullptr &&
            !allowBelow(rules.fd, database->folder, O_DIRECTORY, DATABASE_RIGHTS, handled, true))
            return false;
        // SQLite seeds its random numbers (a -wal file's salts) from here;
        // without it, from the time and the process id.
        if (!allowBelow(rules.fd, "/dev/urandom", 0, LANDLOCK_ACCESS_FS_READ_FILE, handled, true))
            return false;
    }
    return ::syscall(SYS_landlock_restrict_self, rules.fd, 0) == 0;
}

} // namespace

ConfinementResult confine(const ConfinementRules &rules)
{
    if (directPrctl(PR_SET_NO_NEW_PRIVS, 1, 0) != 0)
        return ConfinementResult::Failed;
    const bool fastCgi = rules.mode == ConfinedMode::FastCgi;
    const bool database = rules.database != nullptr;
    // SealForm in CGI mode opens no file once confined, so it needs no Landlock.
    if ((fastCgi || database) &&
        !restrictFiles(fastCgi ? (rules.secretFolder != nullptr ? rules.secretFolder : ".") : nullptr, rules.database))
        return ConfinementResult::Failed;

    const bool onValgrind = RUNNING_ON_VALGRIND != 0;
    sock_fprog filter;
    if (database)
        filter = fastCgi ? (onValgrind ? program(FASTCGI_DATABASE_VALGRIND_FILTER) : program(FASTCGI_DATABASE_FILTER))
                         : (onValgrind ? program(CGI_DATABASE_VALGRIND_FILTER) : program(CGI_DATABASE_FILTER));
    else
        filter = fastCgi ? (onValgrind ? program(FASTCGI_VALGRIND_FILTER) : program(FASTCGI_FILTER))
                         : (onValgrind ? program(CGI_VALGRIND_FILTER) : program(CGI_FILTER));
    if (directPrctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, reinterpret_cast<unsigned long>(&filter)) == 0)
        return ConfinementResult::Confined;
    // A kernel built without seccomp knows neither the request nor the query.
    const int error = errno;
    if (error == EINVAL && directPrctl(PR_GET_SECCOMP, 0, 0) < 0 && errno == EINVAL)
        return ConfinementResult::Unsupported;
    errno = error;
    return ConfinementResult::Failed;
}

#else

// No allow-list for this architecture: the program runs unconfined (the
// README says so).
ConfinementResult confine(const ConfinementRules &)
{
    return ConfinementResult::Unsupported;
}

#endif
