// Every seccomp filter of the web programs, run without a kernel: a small
// classic-BPF interpreter takes each one over every system call number of
// its architecture (and numbers past the highest), with argument cases for
// the calls whose arguments decide, under the right and wrong architecture
// values, and each decision is compared with the table below of what each
// mode may do. The table is a second reading of the allow-lists, kept here
// on purpose: a change to confine/AllowLists.h or confine/AllowListsAarch64.h that
// this table does not also make fails. Where the machine can install the
// filters, a confined child then shows that the kernel decides as the
// interpreter does.
#include "Confinement.h"
#include "SeccompFilters.h"
#include "SyscallNames.h"
#include "SyscallNumbersAarch64.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdint>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <span>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// What a filter answers for one call.
struct Decision {
    enum Kind { Allow, Error, Kill, Trap, Invalid } kind;
    int error = 0; // the errno of Error; what was wrong, for Invalid

    bool operator==(const Decision &) const = default;
};

const Decision ALLOW{Decision::Allow};
const Decision KILL{Decision::Kill};
const Decision TRAP{Decision::Trap};
Decision refused(int error) { return {Decision::Error, error}; }

std::string describe(const Decision &d)
{
    switch (d.kind) {
    case Decision::Allow:
        return "allow";
    case Decision::Error:
        return "errno " + std::to_string(d.error);
    case Decision::Kill:
        return "kill";
    case Decision::Trap:
        return "trap";
    default:
        return "invalid program (" + std::to_string(d.error) + ")";
    }
}

// The interpreter: only the instructions that confine/SeccompFilter.h emits (a
// word loaded from seccomp_data, equal / at-least / any-bit jumps on a
// constant, a constant return), and only the four actions the programs
// use. Anything else, a jump out of the program or a fall off its end, is
// an invalid program, which no comparison accepts.
Decision run(std::span<const sock_filter> program, const seccomp_data &data)
{
    if (program.empty() || program.size() > BPF_MAXINSNS)
        return {Decision::Invalid, 1};
    std::uint32_t a = 0;
    for (std::size_t pc = 0; pc < program.size();) {
        const sock_filter &i = program[pc];
        std::size_t next = pc + 1;
        switch (i.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            if (i.k % 4 != 0 || i.k + 4 > sizeof data)
                return {Decision::Invalid, 2};
            std::memcpy(&a, reinterpret_cast<const char *>(&data) + i.k, 4);
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
            next += a == i.k ? i.jt : i.jf;
            break;
        case BPF_JMP | BPF_JGE | BPF_K:
            next += a >= i.k ? i.jt : i.jf;
            break;
        case BPF_JMP | BPF_JSET | BPF_K:
            next += (a & i.k) != 0 ? i.jt : i.jf;
            break;
        case BPF_RET | BPF_K:
            switch (i.k & SECCOMP_RET_ACTION_FULL) {
            case SECCOMP_RET_ALLOW:
                return ALLOW;
            case SECCOMP_RET_ERRNO:
                return refused(static_cast<int>(i.k & SECCOMP_RET_DATA));
            case SECCOMP_RET_KILL_PROCESS:
                return KILL;
            case SECCOMP_RET_TRAP:
                return TRAP;
            default:
                return {Decision::Invalid, 3};
            }
        default:
            return {Decision::Invalid, 4};
        }
        pc = next;
    }
    return {Decision::Invalid, 5};
}

// The facts of an architecture that the table and the cases need, written
// out for each (aarch64's are the kernel's generic values).
struct Machine {
    const char *name;
    FilterArchitecture architecture;
    std::uint32_t audit;
    std::uint32_t secondAbiBit; // x32's numbers on x86-64
    std::vector<std::uint32_t> otherAudits;
    std::uint32_t oDirectory, oTmpfile;
};

constexpr std::uint32_t O_WRONLY_ = 01, O_RDWR_ = 02, O_CREAT_ = 0100, O_TRUNC_ = 01000, O_APPEND_ = 02000,
                        O_CLOEXEC_ = 02000000, O_TMPFILE_ONLY_ = 020000000;
constexpr std::uint32_t PROT_READ_ = 1, PROT_WRITE_ = 2, PROT_EXEC_ = 4;
constexpr std::uint32_t SOL_SOCKET_ = 1, SO_REUSEADDR_ = 2, SO_RCVTIMEO_ = 20, SO_SNDTIMEO_ = 21;
constexpr std::uint32_t IPPROTO_TCP_ = 6, TCP_NODELAY_ = 1;
constexpr std::uint32_t AT_REMOVEDIR_ = 0x200;
constexpr int EPERM_ = 1, ENOMEM_ = 12;
constexpr std::uint32_t SHUT_RD_ = 0, SHUT_WR_ = 1, SHUT_RDWR_ = 2;
constexpr std::uint32_t F_GETFL_ = 3, F_SETFL_ = 4, F_GETLK_ = 5, F_SETLK_ = 6, F_SETLKW_ = 7;
constexpr int EACCES_ = 13;
constexpr std::uint32_t AF_UNIX_ = 1, AF_INET_ = 2, SOCK_STREAM_ = 1, SOCK_DGRAM_ = 2, SOCK_SEQPACKET_ = 5,
                        SOCK_NONBLOCK_ = 04000, SOCK_CLOEXEC_ = 02000000;
constexpr std::uint32_t FUTEX_WAIT_ = 0, FUTEX_WAKE_ = 1, FUTEX_REQUEUE_ = 3, FUTEX_LOCK_PI_ = 6,
                        FUTEX_WAIT_BITSET_ = 9, FUTEX_WAKE_BITSET_ = 10, FUTEX_PRIVATE_ = 128,
                        FUTEX_CLOCK_REALTIME_ = 256;

const Machine X86_64_MACHINE{"x86-64", FilterArchitecture::X86_64, AUDIT_ARCH_X86_64, 0x40000000,
                             {AUDIT_ARCH_I386, AUDIT_ARCH_AARCH64, 0}, 0200000, 020200000};
const Machine AARCH64_MACHINE{"aarch64", FilterArchitecture::Aarch64, AUDIT_ARCH_AARCH64, 0,
                              {AUDIT_ARCH_ARM, AUDIT_ARCH_X86_64, 0}, 040000, 020040000};

std::uint32_t low(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// When a call is allowed, by its arguments. A call that several of a mode's
// tables name is allowed when any of them allows it.
using Policy = Decision (*)(const seccomp_data &);
Decision always(const seccomp_data &) { return ALLOW; }
Decision notExecutable(const seccomp_data &d) { return (low(d.args[2]) & PROT_EXEC_) != 0 ? KILL : ALLOW; }
Decision readOnly(const seccomp_data &d)
{
    return (low(d.args[2]) & (O_WRONLY_ | O_RDWR_ | O_CREAT_ | O_TRUNC_ | O_APPEND_ | O_TMPFILE_ONLY_)) != 0 ? KILL
                                                                                                          : ALLOW;
}
// TCP_NODELAY on TCP; any other option kills.
Decision connectionOptions(const seccomp_data &d)
{
    const std::uint32_t level = low(d.args[1]), name = low(d.args[2]);
    const bool allowed = level == IPPROTO_TCP_ && name == TCP_NODELAY_;
    return allowed ? ALLOW : KILL;
}
Decision eperm(const seccomp_data &) { return refused(EPERM_); }
// mremap of 128 KiB or more (glibc's own blocks); a smaller mapping, such as
// a responder's counters page, is refused.
Decision largeBlocks(const seccomp_data &d) { return low(d.args[1]) >= 128 * 1024 ? ALLOW : refused(ENOMEM_); }
Decision getFlags(const seccomp_data &d) { return low(d.args[1]) == F_GETFL ? ALLOW : KILL; }
// The responder's half of a connection closed, never the other half.
Decision writeHalf(const seccomp_data &d) { return low(d.args[1]) == SHUT_WR_ ? ALLOW : KILL; }
// SQLite's locks alone; any other command (F_SETFL on the shared listening socket) kills.
Decision lockCommands(const seccomp_data &d) { return low(d.args[1]) == F_GETLK_ || low(d.args[1]) == F_SETLK_ ? ALLOW : KILL; }
Decision notAFolder(const seccomp_data &d) { return (low(d.args[2]) & AT_REMOVEDIR_) != 0 ? KILL : ALLOW; }
Decision eacces(const seccomp_data &) { return refused(EACCES_); }
// A lock's wait or wake within the process: the private forms alone, the
// bitset wait on either clock.
Decision privateLocks(const seccomp_data &d)
{
    const std::uint32_t op = low(d.args[1]);
    for (const std::uint32_t allowed : {FUTEX_WAIT_ | FUTEX_PRIVATE_, FUTEX_WAKE_ | FUTEX_PRIVATE_,
                                        FUTEX_WAIT_BITSET_ | FUTEX_PRIVATE_,
                                        FUTEX_WAIT_BITSET_ | FUTEX_PRIVATE_ | FUTEX_CLOCK_REALTIME_,
                                        FUTEX_WAKE_BITSET_ | FUTEX_PRIVATE_})
        if (op == allowed)
            return ALLOW;
    return KILL;
}
// A Unix stream socket, with or without close-on-exec and non-blocking.
Decision unixStream(const seccomp_data &d)
{
    const std::uint32_t type = low(d.args[1]);
    return low(d.args[0]) == AF_UNIX_ && (type & ~(SOCK_CLOEXEC_ | SOCK_NONBLOCK_)) == SOCK_STREAM_ ? ALLOW : KILL;
}

using Table = std::multimap<int, Policy>;

// What each mode may call, by architecture: the second reading.
Table expectedCalls(FilterArchitecture architecture, FilterChoice c)
{
    Table t;
    const auto add = [&](std::initializer_list<std::pair<int, Policy>> calls) { t.insert(calls.begin(), calls.end()); };
    if (architecture == FilterArchitecture::Aarch64) {
        namespace nr = aarch64_nr;
        add({{nr::read, always}, {nr::write, always}, {nr::brk, always}, {nr::mmap, notExecutable},
             {nr::munmap, always}, {nr::mremap, largeBlocks}, {nr::madvise, always}, {nr::getrandom, always},
             {nr::exit_group, always}, {nr::exit, always}, {nr::restart_syscall, always}, {nr::close, always}});
        if (!c.fastCgi)
            add({{nr::getpid, always}, {nr::gettid, always}, {nr::futex, privateLocks}, {nr::rt_sigreturn, always},
                 {nr::ppoll, always}, {nr::clock_gettime, always}});
        // Asking a sealer, a responder opens nothing: openat is refused
        // whatever its flags (a database's own rule still allows it).
        if (c.fastCgi && c.sealer)
            add({{nr::socket, unixStream}, {nr::connect, always}});
        if (c.fastCgi)
            add({{nr::ppoll, always}, {nr::epoll_pwait, always}, {nr::accept4, always}, {nr::shutdown, writeHalf},
                 {nr::openat, c.sealer ? eacces : readOnly}, {nr::setsockopt, connectionOptions},
                 {nr::clock_gettime, always}, {nr::rt_sigreturn, always}});
        if (c.database)
            add({{nr::fcntl, lockCommands}, {nr::pread64, always}, {nr::pwrite64, always}, {nr::fstat, always},
                 {nr::newfstatat, always}, {nr::statx, always}, {nr::openat, always}, {nr::fdatasync, always}, {nr::ftruncate, always}, {nr::unlinkat, notAFolder},
                 {nr::getpid, always}, {nr::geteuid, always}, {nr::fchown, eperm}, {nr::fchmod, eperm},
                 {nr::getcwd, always}, {nr::readlinkat, always}, {nr::faccessat, always},
                 {nr::faccessat2, always}, {nr::clock_nanosleep, always}, {nr::nanosleep, always}, {nr::clock_gettime, always}, {nr::gettimeofday, always}});
        return t;
    }
#if defined(__x86_64__)
    add({{__NR_read, always}, {__NR_write, always}, {__NR_brk, always}, {__NR_mmap, notExecutable},
         {__NR_munmap, always}, {__NR_mremap, largeBlocks}, {__NR_madvise, always}, {__NR_getrandom, always},
         {__NR_exit_group, always}, {__NR_exit, always}, {__NR_restart_syscall, always}, {__NR_close, always}});
    if (!c.fastCgi)
        add({{__NR_getpid, always}, {__NR_gettid, always}, {__NR_futex, privateLocks}, {__NR_rt_sigreturn, always},
             {__NR_ppoll, always}, {__NR_clock_gettime, always}});
    if (c.fastCgi && c.sealer)
        add({{__NR_socket, unixStream}, {__NR_connect, always}});
    if (c.fastCgi)
        add({{__NR_ppoll, always}, {__NR_epoll_pwait, always}, {__NR_accept4, always}, {__NR_shutdown, writeHalf},
             {__NR_openat, c.sealer ? eacces : readOnly}, {__NR_setsockopt, connectionOptions},
             {__NR_clock_gettime, always}, {__NR_rt_sigreturn, always}});
    if (c.database)
        add({{__NR_fcntl, lockCommands}, {__NR_pread64, always}, {__NR_pwrite64, always}, {__NR_fstat, always},
             {__NR_newfstatat, always}, {__NR_statx, always}, {__NR_stat, always}, {__NR_lstat, always},
             {__NR_openat, always}, {__NR_fdatasync, always}, {__NR_ftruncate, always}, {__NR_unlink, always},
             {__NR_getpid, always}, {__NR_geteuid, always}, {__NR_fchown, eperm}, {__NR_fchmod, eperm},
             {__NR_getcwd, always}, {__NR_readlink, always}, {__NR_readlinkat, always}, {__NR_access, always},
             {__NR_faccessat, always}, {__NR_faccessat2, always}, {__NR_clock_nanosleep, always}, {__NR_nanosleep, always},
             {__NR_clock_gettime, always}, {__NR_gettimeofday, always}});
    if (c.valgrind)
        add({{__NR_mmap, always}, {__NR_rt_sigprocmask, always}, {__NR_rt_sigtimedwait, always},
             {__NR_rt_sigreturn, always}, {__NR_gettid, always}, {__NR_getpid, always}, {__NR_futex, always},
             {__NR_open, always}, {__NR_unlink, always}, {__NR_fstat, always}, {__NR_newfstatat, always},
             {__NR_statx, always}, {__NR_stat, always}, {__NR_lstat, always}, {__NR_fcntl, getFlags}, {__NR_pread64, always}});
#endif
    return t;
}

// What the table says of a call: allowed when any rule allows it, else
// refused with an error when one refuses it, else the mode's end: a CGI run
// traps the call, so that its handler ends the page; a responder is killed.
Decision expected(const Table &table, FilterChoice c, const seccomp_data &d)
{
    const auto [first, last] = table.equal_range(d.nr);
    const Decision end = c.fastCgi ? KILL : TRAP;
    Decision best = end;
    for (auto i = first; i != last; ++i) {
        const Decision answer = i->second(d);
        if (answer == ALLOW)
            return ALLOW;
        if (answer.kind == Decision::Error)
            best = answer; // a policy's KILL: its rule does not apply, the call goes on
    }
    return best;
}

// Arguments that the filters' conditions look at: mmap's protection, openat's
// flags, setsockopt's level and name, unlinkat's flags; all zero and all
// ones; and high halves, which no condition reads (the kernel takes these
// arguments as 32-bit ints).
std::vector<std::array<std::uint64_t, 6>> argumentCases(const Machine &m)
{
    std::vector<std::array<std::uint64_t, 6>> cases{{}, {~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL}};
    for (const std::uint64_t third : std::initializer_list<std::uint64_t>{
             std::uint64_t{PROT_READ_ | PROT_WRITE_}, std::uint64_t{PROT_READ_ | PROT_EXEC_}, std::uint64_t{PROT_EXEC_},
          std::uint64_t{O_CLOEXEC_}, std::uint64_t{m.oDirectory | O_CLOEXEC_}, std::uint64_t{O_WRONLY_},
          std::uint64_t{O_RDWR_}, std::uint64_t{O_CREAT_}, std::uint64_t{O_TRUNC_}, std::uint64_t{O_APPEND_},
          std::uint64_t{m.oTmpfile}, std::uint64_t{AT_REMOVEDIR_}, 0xffffffff00000000ULL,
          (1ULL << 32) | PROT_READ_})
        cases.push_back({0, 0, third, 0, 0, 0});
    for (const auto &[level, name] : std::initializer_list<std::pair<std::uint64_t, std::uint64_t>>{
             {SOL_SOCKET_, SO_RCVTIMEO_},
             {SOL_SOCKET_, SO_SNDTIMEO_},
             {SOL_SOCKET_, SO_REUSEADDR_},
             {IPPROTO_TCP_, TCP_NODELAY_},
             {IPPROTO_TCP_, SO_RCVTIMEO_},
             {(7ULL << 32) | SOL_SOCKET_, SO_SNDTIMEO_}})
        cases.push_back({3, level, name, 0, 0, 0});
    // fcntl's commands and shutdown's halves, in the second argument.
    for (const std::uint32_t command : {F_GETFL_, F_SETFL_, F_GETLK_, F_SETLK_, F_SETLKW_, SHUT_RD_, SHUT_WR_, SHUT_RDWR_})
        cases.push_back({0, command, 0, 0, 0, 0});
    cases.push_back({0, (1ULL << 32) | F_SETLK_, 0, 0, 0, 0});
    // futex's operations, in the second argument: the private waits and
    // wakes, their shared forms, and others.
    for (const std::uint32_t op :
         {FUTEX_WAIT_ | FUTEX_PRIVATE_, FUTEX_WAKE_ | FUTEX_PRIVATE_, FUTEX_WAIT_BITSET_ | FUTEX_PRIVATE_,
          FUTEX_WAIT_BITSET_ | FUTEX_PRIVATE_ | FUTEX_CLOCK_REALTIME_, FUTEX_WAKE_BITSET_ | FUTEX_PRIVATE_,
          FUTEX_WAIT_BITSET_, FUTEX_WAKE_BITSET_, FUTEX_WAIT_ | FUTEX_PRIVATE_ | FUTEX_CLOCK_REALTIME_,
          FUTEX_REQUEUE_ | FUTEX_PRIVATE_, FUTEX_LOCK_PI_ | FUTEX_PRIVATE_})
        cases.push_back({0x1000, op, 0, 0, 0, 0});
    cases.push_back({0x1000, (1ULL << 32) | FUTEX_WAKE_, 0, 0, 0, 0});
    // socket's family and type: a Unix stream, with its flags, and the rest.
    for (const auto &[family, type] : std::initializer_list<std::pair<std::uint64_t, std::uint64_t>>{
             {AF_UNIX_, SOCK_STREAM_},
             {AF_UNIX_, SOCK_STREAM_ | SOCK_CLOEXEC_},
             {AF_UNIX_, SOCK_STREAM_ | SOCK_NONBLOCK_},
             {AF_UNIX_, SOCK_STREAM_ | SOCK_CLOEXEC_ | SOCK_NONBLOCK_},
             {AF_UNIX_, SOCK_DGRAM_},
             {AF_UNIX_, SOCK_SEQPACKET_ | SOCK_CLOEXEC_},
             {AF_INET_, SOCK_STREAM_},
             {AF_INET_, SOCK_STREAM_ | SOCK_CLOEXEC_},
             {(1ULL << 32) | AF_INET_, SOCK_STREAM_},
             {AF_UNIX_, (1ULL << 32) | SOCK_DGRAM_}})
        cases.push_back({family, type, 0, 0, 0, 0});
    // mremap's old size about 128 KiB. A size is 64 bits wide, but the filter
    // reads its low half alone: one held in the high half alone is refused
    // (and glibc copies), while a mapping that small could not be named by it.
    for (const std::uint64_t size : {4096ULL, 65536ULL, 128ULL * 1024 - 1, 128ULL * 1024, 1ULL << 31, 1ULL << 32})
        cases.push_back({0, size, 0, 0, 0, 0});
    return cases;
}

// Past the highest number of either architecture (451 in Linux 6.1 headers).
constexpr std::uint32_t SWEEP_END = 1024;

// Every number from 0 to SWEEP_END, every argument case, compared; then
// extreme numbers, x32's numbers and other architectures' values, which
// must all kill.
std::vector<std::string> mismatches(const Machine &m, FilterChoice c)
{
    const std::span<const sock_filter> program = seccompFilter(m.architecture, c);
    const Table table = expectedCalls(m.architecture, c);
    std::vector<std::string> found;
    const auto check = [&](const seccomp_data &d, Decision want) {
        const Decision got = run(program, d);
        if (got != want && found.size() < 20)
            found.push_back("nr " + std::to_string(d.nr) + " arch " + std::to_string(d.arch) + " args " +
                            std::to_string(d.args[0]) + "," + std::to_string(d.args[1]) + "," +
                            std::to_string(d.args[2]) + ": filter says " + describe(got) + ", table says " +
                            describe(want));
    };
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t nr = 0; nr < SWEEP_END; ++nr)
        numbers.push_back(nr);
    for (const std::uint32_t nr : {0x7fffffffU, 0x80000000U, 0xffffffffU, 0x3fffffffU})
        numbers.push_back(nr);
    for (const auto &args : argumentCases(m)) {
        for (const std::uint32_t nr : numbers) {
            seccomp_data d{};
            d.nr = static_cast<int>(nr);
            d.arch = m.audit;
            d.instruction_pointer = 0x400000;
            std::copy(args.begin(), args.end(), d.args);
            const bool secondAbi = m.secondAbiBit != 0 && nr >= m.secondAbiBit;
            check(d, secondAbi ? KILL : expected(table, c, d));
            if (m.secondAbiBit != 0 && nr < SWEEP_END) {
                d.nr = static_cast<int>(nr | m.secondAbiBit);
                check(d, KILL);
                d.nr = static_cast<int>(nr);
            }
            for (const std::uint32_t other : m.otherAudits) {
                d.arch = other;
                check(d, KILL);
            }
        }
    }
    return found;
}

struct Mode {
    const char *name;
    FilterChoice choice;
};

const Mode MODES[] = {
    {"CGI", {false, false, false}},
    {"FastCGI", {true, false, false}},
    {"CGI with a database", {false, true, false}},
    {"FastCGI with a database", {true, true, false}},
    {"FastCGI asking a sealer", {true, false, false, true}},
    {"FastCGI with a database asking a sealer", {true, true, false, true}},
    // A CGI run never asks a sealer: the choice changes nothing there.
    {"CGI, told of a sealer", {false, false, false, true}},
};
const Mode VALGRIND_MODES[] = {
    {"CGI on valgrind", {false, false, true}},
    {"FastCGI on valgrind", {true, false, true}},
    {"CGI with a database on valgrind", {false, true, true}},
    {"FastCGI with a database on valgrind", {true, true, true}},
    {"FastCGI asking a sealer on valgrind", {true, false, true, true}},
    {"FastCGI with a database asking a sealer on valgrind", {true, true, true, true}},
};

void expectTableHolds(const Machine &m, const Mode &mode)
{
    SCOPED_TRACE(std::string(m.name) + ", " + mode.name);
    ASSERT_FALSE(seccompFilter(m.architecture, mode.choice).empty());
    for (const std::string &mismatch : mismatches(m, mode.choice))
        ADD_FAILURE() << mismatch;
}

TEST(FilterSimulation, Aarch64FiltersDecideEveryCallAsTheTableSays)
{
    static_assert(aarch64_nr::COUNT < SWEEP_END);
    for (const Mode &mode : MODES)
        expectTableHolds(AARCH64_MACHINE, mode);
    // valgrind's calls on aarch64 were never measured: no filter, and the
    // program on valgrind runs unconfined there.
    for (const Mode &mode : VALGRIND_MODES)
        EXPECT_TRUE(seccompFilter(FilterArchitecture::Aarch64, mode.choice).empty()) << mode.name;
}

#if defined(__aarch64__)
// The checked-in numbers are those of the headers that the arm64 build uses
// (scripts/test-arm64 compares every one; a later release's headers may name
// more calls, which the filters kill like any unnamed one).
static_assert(aarch64_nr::openat == __NR_openat && aarch64_nr::mmap == __NR_mmap &&
              aarch64_nr::newfstatat == __NR_newfstatat && aarch64_nr::ppoll == __NR_ppoll &&
              aarch64_nr::setsockopt == __NR_setsockopt && aarch64_nr::unlinkat == __NR_unlinkat &&
              aarch64_nr::clock_gettime == __NR_clock_gettime && aarch64_nr::rt_sigreturn == __NR_rt_sigreturn);
#endif

#if defined(__x86_64__)
TEST(FilterSimulation, X86_64FiltersDecideEveryCallAsTheTableSays)
{
    static_assert(__NR_set_mempolicy_home_node < SWEEP_END);
    for (const Mode &mode : MODES)
        expectTableHolds(X86_64_MACHINE, mode);
    for (const Mode &mode : VALGRIND_MODES)
        expectTableHolds(X86_64_MACHINE, mode);
}
#endif

// The line that a CGI run writes for a trapped call names it by the
// numbers of the architecture it runs on.
TEST(FilterSimulation, ACallIsNamedByItsArchitecturesNumber)
{
    struct Case {
        FilterArchitecture architecture;
        long number;
        const char *name; // null: shown as a number
    };
    const Case cases[] = {
        {FilterArchitecture::Aarch64, aarch64_nr::socket, "socket"},
        {FilterArchitecture::Aarch64, aarch64_nr::openat, "openat"},
        {FilterArchitecture::Aarch64, aarch64_nr::clone3, "clone3"},
        {FilterArchitecture::Aarch64, aarch64_nr::futex, "futex"},
        {FilterArchitecture::Aarch64, aarch64_nr::add_key, nullptr},
        {FilterArchitecture::Aarch64, SWEEP_END, nullptr},
#if defined(__x86_64__)
        {FilterArchitecture::X86_64, 41, "socket"},
        {FilterArchitecture::X86_64, 2, "open"},
        {FilterArchitecture::X86_64, 257, "openat"},
        {FilterArchitecture::X86_64, 435, "clone3"},
        {FilterArchitecture::X86_64, 202, "futex"},
        {FilterArchitecture::X86_64, 248, nullptr}, // add_key
        {FilterArchitecture::X86_64, -1, nullptr},
#endif
    };
    for (const Case &c : cases) {
        const char *name = systemCallName(c.architecture, c.number);
        EXPECT_EQ(name == nullptr ? std::string("(none)") : std::string(name), c.name == nullptr ? "(none)" : c.name)
            << c.number;
    }
}

TEST(FilterSimulation, TheInterpreterRefusesWhatTheBuilderNeverEmits)
{
    const seccomp_data d{};
    const sock_filter loadOutside[] = {{BPF_LD | BPF_W | BPF_ABS, 0, 0, sizeof(seccomp_data)}, {BPF_RET | BPF_K, 0, 0, 0}};
    const sock_filter fallsOff[] = {{BPF_LD | BPF_W | BPF_ABS, 0, 0, 0}};
    const sock_filter trace[] = {{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_TRACE}};
    const sock_filter indirect[] = {{BPF_LD | BPF_W | BPF_IND, 0, 0, 0}, {BPF_RET | BPF_K, 0, 0, 0}};
    const sock_filter jumpsOut[] = {{BPF_JMP | BPF_JEQ | BPF_K, 5, 0, 0}, {BPF_RET | BPF_K, 0, 0, 0}};
    for (const std::span<const sock_filter> program :
         {std::span<const sock_filter>(loadOutside), std::span<const sock_filter>(fallsOff),
          std::span<const sock_filter>(trace), std::span<const sock_filter>(indirect), std::span<const sock_filter>(jumpsOut)})
        EXPECT_EQ(run(program, d).kind, Decision::Invalid);
}

// The kernel against the interpreter: a child confined with the programs'
// own code makes one call; what happens to it must be what the interpreter
// predicts from the same filter and the same arguments.
#if defined(__x86_64__) || defined(__aarch64__)

#if defined(__x86_64__)
const Machine &NATIVE = X86_64_MACHINE;
#else
const Machine &NATIVE = AARCH64_MACHINE;
#endif

struct KernelCase {
    const char *name;
    long nr;
    std::array<std::uint64_t, 6> args;
    int whenRun; // what the call returns when the filter lets it run: 0 or an errno
};

const char MISSING_PATH[] = "/nonexistent-orvo-path";
std::uint32_t futexWord = 0; // nobody waits on it

std::vector<KernelCase> kernelCases()
{
    const auto path = reinterpret_cast<std::uint64_t>(MISSING_PATH);
    const std::uint64_t cwd = static_cast<std::uint64_t>(static_cast<std::int64_t>(-100)); // AT_FDCWD
    const std::uint64_t noFd = ~0ULL;
    const auto word = reinterpret_cast<std::uint64_t>(&futexWord);
    std::vector<KernelCase> cases{
        {"gettid", SYS_gettid, {}, 0},
        {"futex, a private wake", SYS_futex, {word, FUTEX_WAKE_ | FUTEX_PRIVATE_, 1}, 0},
        {"futex, a shared wake", SYS_futex, {word, FUTEX_WAKE_, 1}, 0},
        {"socket, a Unix stream", SYS_socket, {AF_UNIX_, SOCK_STREAM_ | SOCK_CLOEXEC_, 0}, 0},
        {"socket, a Unix datagram", SYS_socket, {AF_UNIX_, SOCK_DGRAM_, 0}, 0},
        {"connect", SYS_connect, {noFd, 0, 0}, EBADF},
        {"getppid", SYS_getppid, {}, 0},
        {"socket", SYS_socket, {2, 1, 0}, 0},
        {"mmap, read and write", SYS_mmap, {0, 4096, PROT_READ_ | PROT_WRITE_, 0x22, noFd, 0}, 0},
        {"mmap, executable", SYS_mmap, {0, 4096, PROT_READ_ | PROT_EXEC_, 0x22, noFd, 0}, 0},
        {"getpid", SYS_getpid, {}, 0},
        {"fchmod", SYS_fchmod, {noFd, 0600}, EBADF},
        {"setsockopt TCP_NODELAY", SYS_setsockopt, {noFd, IPPROTO_TCP_, TCP_NODELAY_, 0, 4}, EBADF},
        {"setsockopt SO_RCVTIMEO", SYS_setsockopt, {noFd, SOL_SOCKET_, SO_RCVTIMEO_, 0, 16}, EBADF},
        {"shutdown SHUT_RD", SYS_shutdown, {noFd, SHUT_RD_}, EBADF},
        {"shutdown SHUT_WR", SYS_shutdown, {noFd, SHUT_WR_}, EBADF},
        {"fcntl F_SETFL", SYS_fcntl, {noFd, F_SETFL_, 0}, EBADF},
        {"fcntl F_SETLK", SYS_fcntl, {noFd, F_SETLK_, 0}, EBADF},
        {"fchown", SYS_fchown, {noFd, 0, 0}, EBADF},
        {"openat, to read", SYS_openat, {cwd, path, O_CLOEXEC_}, ENOENT},
        {"openat, to write", SYS_openat, {cwd, path, O_WRONLY_ | O_CLOEXEC_}, ENOENT},
        {"kill", SYS_kill, {0, 0}, 0},
        // Nothing is mapped at 0, so a mremap that runs fails.
        {"mremap of a page", SYS_mremap, {0, 4096, 8192, 1}, EFAULT},
        {"mremap of 128 KiB", SYS_mremap, {0, 128 * 1024, 256 * 1024, 1}, EFAULT},
    };
#if defined(__x86_64__)
    cases.push_back({"getpid under x32's numbers", SYS_getpid | 0x40000000, {}, 0});
#endif
    return cases;
}

enum class Observed { Ran, Error, KilledBySigsys, Trapped, NotConfined, Other };

struct Outcome {
    Observed kind;
    int detail = 0;
};

constexpr int NOT_CONFINED = 222;
constexpr int TRAPPED = 223;

// A CGI run's handler, in short: the trapped call's SIGSYS ends the child.
void onTrappedCall(int, siginfo_t *info, void *) { _exit(info->si_code == 1 /* SYS_SECCOMP */ ? TRAPPED : 224); }

Outcome callConfined(FilterChoice c, const KernelCase &k)
{
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        static const DatabaseAccess database{nullptr};
        const ConfinementRules rules{c.fastCgi ? ConfinedMode::FastCgi : ConfinedMode::Cgi, ".",
                                     c.database ? &database : nullptr, c.sealer};
        struct sigaction action {};
        action.sa_sigaction = onTrappedCall;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSYS, &action, nullptr);
        if (confine(rules) != ConfinementResult::Confined)
            _exit(NOT_CONFINED);
        errno = 0;
        const long r = syscall(k.nr, k.args[0], k.args[1], k.args[2], k.args[3], k.args[4], k.args[5]);
        _exit(r >= 0 ? 0 : errno > 0 && errno < 200 ? errno : 201);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid");
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
        return {Observed::KilledBySigsys};
    if (WIFEXITED(status) && WEXITSTATUS(status) == NOT_CONFINED)
        return {Observed::NotConfined};
    if (WIFEXITED(status) && WEXITSTATUS(status) == TRAPPED)
        return {Observed::Trapped};
    if (WIFEXITED(status) && WEXITSTATUS(status) < 200)
        return {WEXITSTATUS(status) == 0 ? Observed::Ran : Observed::Error, WEXITSTATUS(status)};
    return {Observed::Other, status};
}

TEST(FilterSimulation, TheKernelDecidesAsTheInterpreterPredicts)
{
#if defined(ORVO_EMULATED)
    GTEST_SKIP() << "skipped under emulation: qemu-user cannot install seccomp filters";
#endif
    for (const Mode &mode : MODES) {
        for (const KernelCase &k : kernelCases()) {
            SCOPED_TRACE(std::string(mode.name) + ", " + k.name);
            seccomp_data d{};
            d.nr = static_cast<int>(k.nr);
            d.arch = NATIVE.audit;
            std::copy(k.args.begin(), k.args.end(), d.args);
            const Decision predicted = run(seccompFilter(NATIVE.architecture, mode.choice), d);
            const Outcome got = callConfined(mode.choice, k);
            if (got.kind == Observed::NotConfined)
                GTEST_SKIP() << "this kernel cannot confine a process";
            switch (predicted.kind) {
            case Decision::Kill:
                EXPECT_EQ(got.kind, Observed::KilledBySigsys) << "exit " << got.detail;
                break;
            case Decision::Trap:
                EXPECT_EQ(got.kind, Observed::Trapped) << "exit " << got.detail;
                break;
            case Decision::Error:
                EXPECT_EQ(got.kind, Observed::Error);
                EXPECT_EQ(got.detail, predicted.error);
                break;
            case Decision::Allow:
                EXPECT_EQ(got.kind, k.whenRun == 0 ? Observed::Ran : Observed::Error) << "exit " << got.detail;
                EXPECT_EQ(got.detail, k.whenRun);
                break;
            default:
                ADD_FAILURE() << describe(predicted);
            }
        }
    }
}

#endif

} // namespace
