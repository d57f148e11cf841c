// Confinement: Landlock's rules on files, then the seccomp filter of the
// program's mode. The filters' rules are in confine/AllowLists.h (x86-64) and
// confine/AllowListsAarch64.h, each call with its reason; confine/SeccompFilter.h
// turns them into BPF programs at compile time (confine/SeccompFilters.h), so
// that installing one costs two system calls and no work in the process.
#include "Confinement.h"

#include "FileDescriptor.h"
#include "Kernel.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__aarch64__)
#define WEB_HAS_ALLOW_LIST 1
#include "SeccompFilters.h"

#include <cstdint>
#include <linux/landlock.h>
#include <span>
#include <sys/syscall.h>
#include <valgrind/valgrind.h>
#else
#define WEB_HAS_ALLOW_LIST 0
#endif

#if WEB_HAS_ALLOW_LIST
namespace {

#if defined(__x86_64__)
constexpr FilterArchitecture NATIVE = FilterArchitecture::X86_64;
#else
constexpr FilterArchitecture NATIVE = FilterArchitecture::Aarch64;
#endif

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
long directPrctl(long option, unsigned long a, unsigned long b) { return kernel(SYS_prctl, option, a, b); }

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
    return kernel(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

// What a database's folder allows: SQLite's files made, read, written, cut
// short and removed, and the folder itself read (it is opened to make a new
// file's name last). No folder, link, device or program can be made in it.
constexpr std::uint64_t DATABASE_RIGHTS = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                          LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                          LANDLOCK_ACCESS_FS_REMOVE_FILE | FS_TRUNCATE;

enum class FileRules { Restricted, NoLandlock, Failed };

// Files below the secret's folder may be read, and those below the
// database's folder used as above; nothing else may be read, written, made,
// removed or run. Landlock may be missing: a kernel without it (ENOSYS), with
// it turned off (EOPNOTSUPP), or a container whose own seccomp profile
// refuses calls it does not know (EPERM, as systemd-nspawn's and other
// runtimes' profiles older than Landlock do). Then the job is left to
// seccomp alone, which keeps files from being opened for writing (but for a
// database) and nothing else.
FileRules restrictFiles(const char *secretFolder, const DatabaseAccess *database)
{
    const long abi = kernel(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0)
        return errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM ? FileRules::NoLandlock : FileRules::Failed;
    const std::uint64_t handled = handledRights(abi);
    const landlock_ruleset_attr ruleset{.handled_access_fs = handled};
    const FileDescriptor rules{static_cast<int>(kernel(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0))};
    if (rules.fd < 0)
        return FileRules::Failed;
    if (secretFolder != nullptr && !allowBelow(rules.fd, secretFolder, O_DIRECTORY, LANDLOCK_ACCESS_FS_READ_FILE, handled, false))
        return FileRules::Failed;
    if (database != nullptr) {
        // A folder missing now stays closed: the database then cannot be
        // opened, and the program says so for each request that needs it.
        if (database->folder != nullptr &&
            !allowBelow(rules.fd, database->folder, O_DIRECTORY, DATABASE_RIGHTS, handled, true))
            return FileRules::Failed;
        // SQLite seeds its random numbers (a -wal file's salts) from here;
        // without it, from the time and the process id.
        if (!allowBelow(rules.fd, "/dev/urandom", 0, LANDLOCK_ACCESS_FS_READ_FILE, handled, true))
            return FileRules::Failed;
    }
    return kernel(SYS_landlock_restrict_self, rules.fd, 0) == 0 ? FileRules::Restricted : FileRules::Failed;
}

// No filter installed: the program is not confined at all, so it must not
// say that it is confined without Landlock (qemu-user, which refuses
// seccomp and knows no Landlock, would have it say so).
ConfinementResult unconfined(bool *withoutLandlock)
{
    if (withoutLandlock != nullptr)
        *withoutLandlock = false;
    return ConfinementResult::Unsupported;
}

// The filter on every thread of the process (TSYNC), those that a library
// started before it too, in one step: 0, or the id of a thread that could
// not be given it (nothing installed then), or -1 with errno. valgrind 3.19
// (Debian 12) does not know this call, and says so on standard error: on
// valgrind the filter goes on through prctl, on the confining thread alone.
long installFilter(const sock_fprog &filter)
{
    if (RUNNING_ON_VALGRIND != 0)
        return directPrctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, reinterpret_cast<unsigned long>(&filter));
    return kernel(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter);
}

} // namespace

ConfinementResult confine(const ConfinementRules &rules, bool *withoutLandlock)
{
    if (withoutLandlock != nullptr)
        *withoutLandlock = false;
    if (directPrctl(PR_SET_NO_NEW_PRIVS, 1, 0) != 0)
        return ConfinementResult::Failed;
    const bool fastCgi = rules.mode == ConfinedMode::FastCgi;
    const bool database = rules.database != nullptr;
    const bool sealer = fastCgi && rules.sealer;
    // SealForm in CGI mode opens no file once confined, so it needs no
    // Landlock; a responder that asks a sealer reads none: no folder for it.
    if (fastCgi || database) {
        const char *secretFolder = fastCgi && !sealer ? (rules.secretFolder != nullptr ? rules.secretFolder : ".") : nullptr;
        const FileRules files = restrictFiles(secretFolder, rules.database);
        if (files == FileRules::Failed)
            return ConfinementResult::Failed;
        // Without Landlock, such a responder still opens nothing: its filter
        // refuses every open. Only a database's folder is then unguarded.
        if (withoutLandlock != nullptr)
            *withoutLandlock = files == FileRules::NoLandlock && (!sealer || database);
    }

    const std::span<const sock_filter> program =
        seccompFilter(NATIVE, FilterChoice{fastCgi, database, RUNNING_ON_VALGRIND != 0, sealer});
    if (program.empty())
        return unconfined(withoutLandlock);
    const sock_fprog filter{static_cast<unsigned short>(program.size()), const_cast<sock_filter *>(program.data())};
    const long installed = installFilter(filter);
    if (installed == 0)
        return ConfinementResult::Confined;
    if (installed > 0) {
        errno = EBUSY; // that thread has a filter of its own, which this one does not extend
        return ConfinementResult::Failed;
    }
    // A kernel built without seccomp knows neither the request nor the query
    // (nor does qemu-user, which refuses both).
    const int error = errno;
    if ((error == EINVAL || error == ENOSYS) && directPrctl(PR_GET_SECCOMP, 0, 0) < 0 && errno == EINVAL)
        return unconfined(withoutLandlock);
    errno = error;
    return ConfinementResult::Failed;
}

#else

// No allow-list for this architecture: the program runs unconfined (the
// README says so).
ConfinementResult confine(const ConfinementRules &, bool *withoutLandlock)
{
    if (withoutLandlock != nullptr)
        *withoutLandlock = false;
    return ConfinementResult::Unsupported;
}

#endif
