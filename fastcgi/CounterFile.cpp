#include "CounterFile.h"
#include "CounterClaims.h"
#include "CounterGuard.h"
#include "CounterLayout.h"
#include "Kernel.h"
#include "PageSize.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool fail(CountersProblem &problem, const char *what, int error = 0, const char *advice = "")
{
    problem = {what, error, advice};
    return false;
}

constexpr const char *NO_ROOM = "; make room there, then restart the responders";
constexpr const char *WAIT_FOR_ROOM =
    "; this responder counts alone until there is room, then in the file, with the counts it has: make room there";

constexpr const char *REMOVE_IT = "; remove it, then restart the responders: the first to start makes it anew";

// A descriptor of the file while it is set up, closed at the end, and
// unlocked first where it was locked: a lock belongs to the open file, which
// a mapping keeps open, so closing alone would hold every other responder
// at its start.
struct OpenFile {
    int fd = -1;
    bool locked = false;

    OpenFile() = default;
    explicit OpenFile(long descriptor) : fd(static_cast<int>(descriptor)) {}
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(OpenFile &&other) noexcept
    {
        close();
        fd = other.fd;
        locked = other.locked;
        other.fd = -1;
        other.locked = false;
        return *this;
    }
    ~OpenFile() { close(); }

    bool lock()
    {
        locked = kernel(SYS_flock, fd, LOCK_EX) == 0;
        return locked;
    }
    void close()
    {
        if (fd < 0)
            return;
        if (locked)
            kernel(SYS_flock, fd, LOCK_UN);
        kernel(SYS_close, fd);
        fd = -1;
        locked = false;
    }
};

bool statusOf(int fd, struct stat &status) { return kernel(SYS_fstat, fd, &status) == 0; }

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A regular file of the responders' user, which no one else may write: any
// other is someone's attempt to have them count elsewhere, or to count in
// their place.
bool checkFile(const struct stat &status, CountersProblem &problem)
{
    if (!S_ISREG(status.st_mode))
        return fail(problem, "it is not a regular file", 0, REMOVE_IT);
    if (status.st_uid != static_cast<uid_t>(kernel(SYS_geteuid)))
        return fail(problem, "it belongs to another user than the one this responder runs as", 0, REMOVE_IT);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail(problem, "users other than its owner may write to it", 0, REMOVE_IT);
    return true;
}

// How often the file may have been replaced while this responder waited
// for its lock: once by a responder that made it anew, and more only when
// something else keeps replacing it.
constexpr int OPEN_TRIES = 8;

// The file at path (made where missing), checked and locked; status is its
// own, under the lock. A file that another responder replaced while this one
// waited for its lock is opened again.
bool openLocked(const char *path, OpenFile &file, struct stat &status, CountersProblem &problem)
{
    for (int i = 0; i < OPEN_TRIES; ++i) {
        // No link followed: the runtime folder is the responders' own, and a
        // link there would be someone's attempt to have them write elsewhere.
        file = OpenFile(kernel(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.fd < 0)
            return errno == ELOOP ? fail(problem, "it is a symbolic link, which is never followed", 0, REMOVE_IT)
                                  : fail(problem, "cannot open it", errno);
        if (!statusOf(file.fd, status))
            return fail(problem, "cannot tell what it is", errno);
        if (!checkFile(status, problem))
            return false;
        if (!file.lock())
            return fail(problem, "cannot lock it", errno);
        struct stat named {};
        if (kernel(SYS_newfstatat, AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, status))
            return statusOf(file.fd, status) ? true : fail(problem, "cannot tell what it is", errno);
    }
    return fail(problem, "it was replaced again and again while this responder waited for it");
}

// Every block of the file allocated now, so that touching a page of the
// mapping later never finds a full file system (a bus error); written out in
// zeros where the file system has no fallocate. 0, or why not.
int reserve(int fd, std::size_t bytes)
{
    if (kernel(SYS_fallocate, fd, 0, 0, bytes) == 0)
        return 0;
    if (errno != EOPNOTSUPP)
        return errno;
    char zeros[4096]{};
    for (std::size_t at = 0; at < bytes;) {
        const long n = kernel(SYS_pwrite64, fd, zeros, bytes - at < sizeof zeros ? bytes - at : sizeof zeros, at);
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        at += static_cast<std::size_t>(n);
    }
    return 0;
}

// A new file made beside the one at path, reserved, with its header, and
// renamed over it; file is then the new one, locked.
//
// Made beside and renamed, never rewritten in place: other responders may
// still map the old file, those of an earlier version while the instances
// are restarted one by one, or one that mapped it before it was cut short,
// and their counts, at their own layout's places, would land in the new
// header or in another instance's slot. In the old file, which no name
// reaches any more, they harm nothing; those responders count in the new
// one once restarted. One that waits for the old file's lock meanwhile finds
// it replaced and opens the new one (openLocked).
bool makeAnew(const char *path, OpenFile &file, std::size_t stride, CountersProblem &problem)
{
    constexpr char SUFFIX[] = ".new";
    char made[PATH_MAX];
    const std::size_t length = std::strlen(path);
    if (length + sizeof SUFFIX > sizeof made)
        return fail(problem, "cannot make it anew", ENAMETOOLONG);
    std::memcpy(made, path, length);
    std::memcpy(made + length, SUFFIX, sizeof SUFFIX);
    // One left by a responder that died while making it: whoever makes the
    // file holds the lock of the one in its place, so no one makes it now.
    kernel(SYS_unlinkat, AT_FDCWD, made, 0);
    OpenFile fresh(kernel(SYS_openat, AT_FDCWD, made, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fresh.fd < 0)
        return fail(problem, "cannot make it anew", errno);
    const CounterFileHeader header = counterHeader(stride);
    int error = fresh.lock() ? reserve(fresh.fd, header.fileBytes) : errno;
    if (error == 0 && kernel(SYS_pwrite64, fresh.fd, &header, sizeof header, 0) != static_cast<long>(sizeof header))
        error = errno;
    if (error == 0 && kernel(SYS_renameat2, AT_FDCWD, made, AT_FDCWD, path, 0) != 0)
        error = errno;
    if (error != 0) {
        kernel(SYS_unlinkat, AT_FDCWD, made, 0);
        if (error == ENOSPC || error == EDQUOT)
            return fail(problem, "there is no room for it in its file system", error, NO_ROOM);
        return fail(problem, "cannot make it anew", error);
    }
    file = static_cast<OpenFile &&>(fresh);
    return true;
}

bool noRoom(const CountersProblem &problem) { return problem.error == ENOSPC || problem.error == EDQUOT; }

// Whether the file at path, of status and header, is one that responders
// which found no room map already: its size set, nothing written yet, and
// their slots claimed beside it.
bool awaited(const char *path, const struct stat &status, const CounterFileHeader &header, std::size_t stride)
{
    const CounterFileHeader none{};
    return static_cast<std::size_t>(status.st_size) == counterFileBytes(stride) &&
           std::memcmp(&header, &none, sizeof header) == 0 && anyClaim(path);
}

// The file that waiting responders map made whole where it is: every page
// reserved, the names of their claims, then the header. Never made anew
// beside it: they would count on in a file that no name reaches.
bool completeInPlace(const char *path, int fd, std::size_t stride, CountersProblem &problem)
{
    const CounterFileHeader header = counterHeader(stride);
    CounterName names[COUNTER_SLOTS];
    readClaims(path, names);
    // Never reserved with written zeros, as reserve does without fallocate:
    // they would wipe the counts of waiting responders that count in it
    // already. Without fallocate, their pages are made as they are touched.
    int error = kernel(SYS_fallocate, fd, 0, 0, header.fileBytes) == 0 || errno == EOPNOTSUPP ? 0 : errno;
    if (error == 0 &&
        kernel(SYS_pwrite64, fd, names, sizeof names, NAMES_PAGE * stride) != static_cast<long>(sizeof names))
        error = errno;
    if (error == 0 && kernel(SYS_pwrite64, fd, &header, sizeof header, 0) != static_cast<long>(sizeof header))
        error = errno;
    if (error == ENOSPC || error == EDQUOT)
        return fail(problem, "there is no room for it in its file system", error, NO_ROOM);
    if (error != 0)
        return fail(problem, "cannot make it anew", error);
    removeClaims(path);
    return true;
}

// Maps the file at path (file, of status, locked) as a responder keeps it:
// the whole read-only, through a descriptor opened read-only, which no
// later mprotect can make writable, and slot own's page writable in its
// place. The bus-error guard is in place before anything reads it.
bool mapFile(const char *path, const OpenFile &file, const struct stat &status, std::size_t stride, std::size_t own,
             CounterSlot *&mine, CounterSlot *&slots, CountersProblem &problem)
{
    const std::size_t bytes = counterFileBytes(stride);
    const OpenFile reading(kernel(SYS_openat, AT_FDCWD, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat readable {};
    if (reading.fd < 0 || !statusOf(reading.fd, readable))
        return fail(problem, "cannot open it", errno);
    if (!sameFile(readable, status))
        return fail(problem, "it was replaced while this responder held its lock");
    const long mapped = kernel(SYS_mmap, nullptr, bytes, PROT_READ, MAP_SHARED, reading.fd, 0);
    if (mapped == -1)
        return fail(problem, "cannot map it", errno);
    char *const base = reinterpret_cast<char *>(mapped);
    slots = reinterpret_cast<CounterSlot *>(base + FIRST_SLOT_PAGE * stride);
    mine = reinterpret_cast<CounterSlot *>(base + (FIRST_SLOT_PAGE + own) * stride);
    if (kernel(SYS_mmap, mine, stride, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, file.fd,
               (FIRST_SLOT_PAGE + own) * stride) == -1) {
        const int error = errno;
        kernel(SYS_munmap, base, bytes);
        return fail(problem, "cannot map its slot", error);
    }
    guardCounters(base, bytes);
    return true;
}

// No room for the file's pages: its size set all the same (which takes no
// room), a slot claimed beside it, and the file mapped, for the responder to
// count in once there is room (joinCounters). Nothing of the mapping is read
// or written until then. problem says why it counts alone meanwhile.
void awaitRoom(const char *path, const char *instance, const OpenFile &file, const struct stat &status,
               std::size_t stride, Counters &counters, CountersProblem &problem)
{
    if (status.st_size == 0 && kernel(SYS_ftruncate, file.fd, counterFileBytes(stride)) != 0)
        return;
    const std::size_t own = claimWhileFull(path, instance);
    CountersProblem unmapped;
    CounterSlot *mine = nullptr;
    CounterSlot *slots = nullptr;
    if (own == COUNTER_SLOTS || !mapFile(path, file, status, stride, own, mine, slots, unmapped))
        return;
    counters = localCounters();
    counters.waiting = {mine, slots, stride};
    problem.advice = WAIT_FOR_ROOM;
}

// The slot that instance counts in: the one of its name, where a responder
// of that name counted before, else the first that no instance has; with
// the names read into names. COUNTER_SLOTS, with why in problem, when none.
std::size_t findSlot(int fd, std::size_t stride, const char *instance, CounterName (&names)[COUNTER_SLOTS],
                     CountersProblem &problem)
{
    const long n = kernel(SYS_pread64, fd, names, sizeof names, NAMES_PAGE * stride);
    if (n != static_cast<long>(sizeof names)) {
        if (n < 0)
            fail(problem, "cannot read it", errno);
        else
            fail(problem, "it was cut short while this responder opened it");
        return COUNTER_SLOTS;
    }
    const std::size_t nameLength = std::strlen(instance);
    std::size_t free = COUNTER_SLOTS;
    for (std::size_t i = 0; i < COUNTER_SLOTS; ++i) {
        if (names[i].claimed == 0) {
            if (free == COUNTER_SLOTS)
                free = i;
        } else if (std::memcmp(names[i].instance, instance, nameLength + 1) == 0) { // with its terminator
            return i;
        }
    }
    if (free == COUNTER_SLOTS)
        fail(problem, "every slot is taken: more than 64 instances have counted in it", 0,
             "; remove it, then restart every responder of the socket: the first to start makes it anew, "
             "and the sums start again from zero");
    return free;
}

} // namespace

bool openCounters(const char *path, const char *instance, Counters &counters, CountersProblem &problem)
{
    problem = {};
    const std::size_t nameLength = std::strlen(instance);
    if (nameLength >= INSTANCE_NAME_SIZE)
        return fail(problem, "the instance's name (ORVO_INSTANCE) is longer than 55 bytes", 0,
                    "; give the instance a shorter name");
    OpenFile file;
    struct stat status {};
    if (!openLocked(path, file, status, problem))
        return false;
    const std::size_t page = kernelPageSize();
    CounterFileHeader header{};
    if (status.st_size >= static_cast<off_t>(sizeof header) &&
        kernel(SYS_pread64, file.fd, &header, sizeof header, 0) != static_cast<long>(sizeof header))
        return fail(problem, "cannot read it", errno);
    const CounterFileHeader expected = counterHeader(header.stride);
    const bool usable = std::memcmp(&header, &expected, sizeof header) == 0 && strideFits(header.stride, page) &&
                        static_cast<std::uint64_t>(status.st_size) == header.fileBytes;
    const std::size_t made = strideFor(page);
    const bool waitedFor = !usable && awaited(path, status, header, made);
    if (!usable) {
        // A file just made, or one that responders which found no room wait for, is no news.
        const bool empty = status.st_size == 0;
        if (!(waitedFor ? completeInPlace(path, file.fd, made, problem) : makeAnew(path, file, made, problem))) {
            if (noRoom(problem) && (empty || waitedFor))
                awaitRoom(path, instance, file, status, made, counters, problem);
            return false;
        }
        if (!statusOf(file.fd, status))
            return fail(problem, "cannot tell what it is", errno);
        if (!waitedFor)
            removeClaims(path); // of a file that no name reaches any more
        header = counterHeader(made);
        if (!empty && !waitedFor)
            problem = {"it was not a counters file of this version, and was made anew", 0,
                       "; counts kept in the old one are gone from the sums, and responders that still count there "
                       "count in the new one once restarted"};
    }
    const std::size_t stride = header.stride;

    // The names read and the slot claimed through the descriptor, under the
    // lock: the names' page is never mapped writable.
    CounterName names[COUNTER_SLOTS];
    const std::size_t own = findSlot(file.fd, stride, instance, names, problem);
    if (own == COUNTER_SLOTS)
        return false;
    if (names[own].claimed == 0) {
        CounterName claim{1, {}};
        std::memcpy(claim.instance, instance, nameLength + 1);
        if (kernel(SYS_pwrite64, file.fd, &claim, sizeof claim, NAMES_PAGE * stride + own * sizeof claim) !=
            static_cast<long>(sizeof claim))
            return fail(problem, "cannot claim a slot in it", errno);
    }
    CounterSlot *mine = nullptr;
    CounterSlot *slots = nullptr;
    if (!mapFile(path, file, status, stride, own, mine, slots, problem))
        return false;
    counters = {mine, slots, COUNTER_SLOTS, true, stride};
    return true;
}

bool joinCounters(Counters &counters)
{
    const auto waiting = counters.waiting;
    if (waiting.own == nullptr)
        return false;
    // Its own page made there, and every other slot's: where there is still
    // no room, the kernel says so here, where touching the page would be a
    // bus error. Once made, a page stays.
    if (kernel(SYS_madvise, waiting.own, waiting.stride, MADV_POPULATE_WRITE) != 0 ||
        kernel(SYS_madvise, waiting.slots, COUNTER_SLOTS * waiting.stride, MADV_POPULATE_READ) != 0)
        return false;
    for (std::size_t i = 0; i < COUNTERS_PER_SLOT; ++i)
        waiting.own->counts[i].fetch_add(counters.own->counts[i].load(std::memory_order_relaxed),
                                          std::memory_order_relaxed);
    counters = {waiting.own, waiting.slots, COUNTER_SLOTS, true, waiting.stride};
    return true;
}
