// The counters file shared by a socket's responders: counts from several
// processes at once, a slot found again after its responder died, files of
// another layout made anew, files that are not the responders' own refused,
// a full file system and a file cut short never a signal, and a responder
// that cannot write another instance's slot, even when taken over.
#include "Confinement.h"
#include "CounterFile.h"
#include "CounterGuard.h"
#include "CounterLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct TempFolder {
    std::filesystem::path path;
    TempFolder()
    {
        char name[] = "/tmp/orvo-counters-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

const std::size_t PAGE = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
const auto SEALED = static_cast<std::size_t>(Outcome::Sealed);

std::string fileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string problemText(const CountersProblem &problem)
{
    return std::string(problem.what != nullptr ? problem.what : "(none)") +
           (problem.error != 0 ? std::string(": ") + std::strerror(problem.error) : "") + problem.advice;
}

// Runs body in a child process; what it returns ("" when all was well) comes
// back through a pipe. A child that a signal ended says which.
std::string inChild(const std::function<std::string()> &body)
{
    int report[2];
    if (::pipe(report) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        const std::string said = body();
        static_cast<void>(::write(report[1], said.data(), said.size()));
        ::_exit(0);
    }
    ::close(report[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return "no child";
    if (WIFSIGNALED(status))
        return said + "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return said;
}

// Opens the file as instance in a child, which counts amount there.
std::string countInChild(const std::string &file, const char *instance, std::uint64_t amount)
{
    return inChild([&]() -> std::string {
        Counters counters;
        CountersProblem problem;
        if (!openCounters(file.c_str(), instance, counters, problem))
            return problemText(problem);
        countIn(counters, SEALED, amount);
        return "";
    });
}

Counters opened(const std::string &file, const char *instance)
{
    Counters counters;
    CountersProblem problem;
    EXPECT_TRUE(openCounters(file.c_str(), instance, counters, problem)) << problemText(problem);
    return counters;
}

// The claimed slots' names.
std::vector<std::string> claimedNames(const Counters &counters)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < counters.slotCount; ++i)
        if (nameAt(counters, i).claimed != 0)
            names.emplace_back(nameAt(counters, i).instance);
    return names;
}

TEST(Counters, ConcurrentIncrementsFromSeveralProcessesLoseNothing)
{
    TempFolder folder;
    const std::string file = folder.path / "sealform.counters";
    constexpr int PER_PROCESS = 200000;
    // Six processes at once: four instances of their own, and two that
    // share one slot, as two responders started with one name would.
    const char *instances[] = {"1", "2", "3", "4", "shared", "shared"};
    std::vector<pid_t> children;
    for (const char *instance : instances) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            Counters counters;
            CountersProblem problem;
            if (!openCounters(file.c_str(), instance, counters, problem))
                ::_exit(2);
            for (int i = 0; i < PER_PROCESS; ++i) {
                countIn(counters, SEALED);
                countDuration(counters, static_cast<std::uint64_t>(i % 3000));
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const Counters counters = opened(file, "reader");
    constexpr std::uint64_t ALL = 6ULL * PER_PROCESS;
    EXPECT_EQ(sumOf(counters, SEALED), ALL);
    EXPECT_EQ(sumOf(counters, counter::DURATION_COUNT), ALL);
    std::uint64_t inBuckets = 0;
    for (std::size_t b = 0; b < counter::DURATION_BUCKET_COUNT; ++b)
        inBuckets += sumOf(counters, counter::DURATION_BUCKETS + b);
    EXPECT_EQ(inBuckets, ALL); // every duration here is under the last bound
    // i % 3000 summed over each process's run, six times.
    std::uint64_t micros = 0;
    for (int i = 0; i < PER_PROCESS; ++i)
        micros += static_cast<std::uint64_t>(i % 3000);
    EXPECT_EQ(sumOf(counters, counter::DURATION_SUM), 6 * micros);
    std::vector<std::string> names = claimedNames(counters);
    std::sort(names.begin(), names.end()); // in the order they came
    EXPECT_EQ(names, (std::vector<std::string>{"1", "2", "3", "4", "reader", "shared"}));
}

TEST(Counters, ASlotReusedAfterItsRespondersDeathKeepsTheSum)
{
    TempFolder folder;
    const std::string file = folder.path / "sealform.counters";
    ASSERT_EQ(countInChild(file, "1", 5), "");
    ASSERT_EQ(countInChild(file, "2", 7), "");
    // Instance 1 dies without a word (SIGKILL) and comes back under its name.
    const pid_t pid = ::fork();
    if (pid == 0) {
        Counters c;
        CountersProblem problem;
        if (!openCounters(file.c_str(), "1", c, problem))
            ::_exit(2);
        countIn(c, SEALED, 100);
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(inChild([&]() -> std::string {
                  const Counters c = opened(file, "1");
                  countIn(c, SEALED, 3);
                  const std::uint64_t own = c.own->counts[SEALED].load();
                  return own == 108 ? "" : "its own count went on from " + std::to_string(own - 3) + ", not 105";
              }),
              "");
    const Counters counters = opened(file, "1");
    EXPECT_EQ(sumOf(counters, SEALED), 5u + 7u + 100u + 3u);
    EXPECT_EQ(claimedNames(counters), (std::vector<std::string>{"1", "2"}));
}

// The layout: a header page that says the stride, then each slot at the
// start of a page of its own; the file reserved in full, not sparse.
TEST(Counters, EachSlotHasAPageOfItsOwnInAFileReservedInFull)
{
    TempFolder folder;
    const std::string file = folder.path / "sealform.counters";
    const Counters counters = opened(file, "1");
    const std::size_t stride = counterStride();
    EXPECT_EQ(stride, PAGE);
    EXPECT_EQ(counters.stride, stride);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(counters.own) % PAGE, 0u);
    EXPECT_EQ(reinterpret_cast<const char *>(counters.own) - reinterpret_cast<const char *>(counters.slots), 0);
    EXPECT_EQ(reinterpret_cast<const char *>(&slotAt(counters, 1)) - reinterpret_cast<const char *>(counters.own),
              static_cast<std::ptrdiff_t>(stride));
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(static_cast<std::size_t>(status.st_size), counterFileBytes(stride));
    EXPECT_GE(static_cast<std::size_t>(status.st_blocks) * 512, counterFileBytes(stride)) << "a sparse file";
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    CounterFileHeader header{};
    std::memcpy(&header, fileText(file).data(), sizeof header);
    EXPECT_EQ(std::string(header.magic, 16), "orvokit counters");
    EXPECT_EQ(header.version, 3u);
    EXPECT_EQ(header.stride, stride);
    EXPECT_EQ(header.fileBytes, counterFileBytes(stride));
    // No descriptor of the file is left for later code to map it anew.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        EXPECT_NE(std::filesystem::read_symlink(entry.path(), error), file) << entry.path();
    }
}

// What a file of another layout, one cut short, or one left with a zero or
// half-written header when its file system was full becomes: made anew, and
// said; the start goes on, and the new file counts.
TEST(Counters, AFileOfAnotherSizeOrLayoutIsMadeAnew)
{
    TempFolder folder;
    const std::size_t bytes = counterFileBytes(counterStride());
    const std::string good = [&] {
        const std::string made = folder.path / "made";
        opened(made, "x");
        return fileText(made);
    }();
    ASSERT_EQ(good.size(), bytes);
    std::string wrongMagic(bytes, '\0');
    wrongMagic.replace(0, 16, "something else!!");
    // A file of the same size whose header says another layout.
    std::string otherLayout = good;
    otherLayout[offsetof(CounterFileHeader, countersPerSlot)] = 32;
    std::string otherStride = good;
    const std::uint64_t shared = sizeof(CounterSlot); // slots that share pages
    std::memcpy(otherStride.data() + offsetof(CounterFileHeader, stride), &shared, sizeof shared);
    // The layout before slots had pages of their own: 40 header bytes, then
    // 576-byte slots, instance "1" in the first.
    std::string earlier(40 + 64 * 576, '\0');
    earlier.replace(0, 16, "orvokit counters");
    earlier[16] = 1;
    earlier[40] = 1;
    earlier[48] = '1';
    // A header written in part, the rest of the file as it should be.
    std::string torn = good;
    std::memset(torn.data() + 20, 0, sizeof(CounterFileHeader) - 20);
    const std::pair<const char *, std::string> cases[] = {
        {"shorter", std::string(100, '\0')},
        {"longer", good + std::string(8, '\0')},
        {"zero header", std::string(bytes, '\0')},
        {"torn header", torn},
        {"not ours", wrongMagic},
        {"another layout", otherLayout},
        {"another stride", otherStride},
        {"earlier version", earlier},
    };
    for (const auto &[name, content] : cases) {
        SCOPED_TRACE(name);
        const std::string file = folder.path / name;
        std::ofstream(file, std::ios::binary) << content;
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        Counters counters;
        CountersProblem problem;
        ASSERT_TRUE(openCounters(file.c_str(), "1", counters, problem)) << problemText(problem);
        EXPECT_EQ(problemText(problem),
                  "it was not a counters file of this version, and was made anew; counts kept in the old one are gone "
                  "from the sums, and responders that still count there count in the new one once restarted");
        countIn(counters, SEALED, 5);
        EXPECT_EQ(fileText(file).substr(0, sizeof(CounterFileHeader)), good.substr(0, sizeof(CounterFileHeader)));
        EXPECT_EQ(fileText(file).size(), good.size());
        EXPECT_FALSE(std::filesystem::exists(file + ".new"));
        EXPECT_EQ(countInChild(file, "2", 7), "");
        const Counters again = opened(file, "1");
        EXPECT_EQ(sumOf(again, SEALED), 12u);
        EXPECT_EQ(claimedNames(again), (std::vector<std::string>{"1", "2"}));
    }
}

TEST(Counters, NamesTooLongAndSlotsRunningOutAreRefused)
{
    TempFolder folder;
    const std::string file = folder.path / "sealform.counters";
    Counters counters;
    CountersProblem problem;
    EXPECT_FALSE(openCounters(file.c_str(), std::string(56, 'a').c_str(), counters, problem));
    for (std::size_t i = 0; i < COUNTER_SLOTS; ++i)
        ASSERT_TRUE(openCounters(file.c_str(), std::to_string(i).c_str(), counters, problem));
    EXPECT_TRUE(openCounters(file.c_str(), "7", counters, problem)); // its own, again
    EXPECT_FALSE(openCounters(file.c_str(), "one too many", counters, problem));
    EXPECT_NE(std::string(problem.what).find("every slot is taken"), std::string::npos);
}

// A file that is not the responders' own is refused, and left as it was:
// whoever put it there wants them to count elsewhere or in their place.
TEST(Counters, AFileThatIsNotTheRespondersOwnIsRefusedAndLeftAsItWas)
{
    TempFolder folder;
    const std::string good = [&] {
        const std::string made = folder.path / "made";
        opened(made, "x");
        return fileText(made);
    }();
    const std::string target = folder.path / "elsewhere";
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        std::string why;
    };
    const auto goodFile = [&](mode_t mode, uid_t owner) {
        return [&good, mode, owner](const std::string &file) {
            std::ofstream(file, std::ios::binary) << good;
            ASSERT_EQ(::chmod(file.c_str(), mode), 0);
            ASSERT_EQ(::chown(file.c_str(), owner, static_cast<gid_t>(-1)), 0);
        };
    };
    const uid_t me = ::geteuid();
    std::vector<Case> cases{
        {"a link", [&](const std::string &file) { std::filesystem::create_symlink(target, file); },
         "it is a symbolic link, which is never followed"},
        {"a fifo", [](const std::string &file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "it is not a regular file"},
        {"group-writable", goodFile(0620, me), "users other than its owner may write to it"},
        {"writable by others", goodFile(0602, me), "users other than its owner may write to it"},
    };
    if (me == 0)
        cases.push_back({"another user's", goodFile(0600, 65534), "it belongs to another user than the one this responder runs as"});
    else
        std::printf("not root: a file of another user's is not tried\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder.path / c.name;
        c.make(file);
        struct stat before {};
        ASSERT_EQ(::lstat(file.c_str(), &before), 0);
        Counters counters;
        CountersProblem problem;
        EXPECT_FALSE(openCounters(file.c_str(), "1", counters, problem));
        EXPECT_EQ(problemText(problem), c.why + "; remove it, then restart the responders: the first to start makes it anew");
        EXPECT_EQ(counters.own, nullptr);
        struct stat after {};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (S_ISREG(after.st_mode)) {
            EXPECT_TRUE(fileText(file) == good) << "its bytes changed";
        }
    }
    EXPECT_FALSE(std::filesystem::exists(target));
}

// Runs body in a child with a tmpfs of its own over folder (in a mount
// namespace of its own), of `pages` pages with `used` of them filled.
std::string inSmallTmpfs(const std::string &folder, std::size_t pages, std::size_t used,
                         const std::function<std::string()> &body)
{
    return inChild([&]() -> std::string {
        const std::string size = "size=" + std::to_string(pages * PAGE) + ",mode=0700";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("counters-test", folder.c_str(), "tmpfs", 0, size.c_str()) != 0)
            return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        const int fill = ::open((folder + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string zeros(used * PAGE, '\0');
        if (fill < 0 || ::write(fill, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size()))
            return std::string("cannot fill the tmpfs: ") + std::strerror(errno);
        ::close(fill);
        return body();
    });
}

// A full runtime folder: no instance gets a file, none is stopped by a
// signal, each says why and waits, its slot claimed beside the file. Once
// there is room, a waiting one counts in the file with what it counted
// alone, and the next start makes the file whole where it is, with the
// waiting ones' names. With one free page, a sparse file would have taken
// its header page and left the slots' pages to fail later, under the
// mapping.
TEST(Counters, AFullFileSystemNeverStopsAResponderWhichCountsInTheFileOnceThereIsRoom)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a small tmpfs in a mount namespace of its own";
    // Room for the file and a few pages more, once the filling is removed.
    const std::size_t pages = counterFileBytes(counterStride()) / PAGE + 8;
    for (const std::size_t free : {0, 1}) {
        SCOPED_TRACE(std::to_string(free) + " free pages");
        TempFolder folder;
        const std::string file = folder.path / "counters";
        const std::string said = inSmallTmpfs(folder.path, pages, pages - free, [&]() -> std::string {
            Counters first;
            for (int i = 0; i < 10; ++i) {
                Counters counters;
                CountersProblem problem;
                const std::string instance = std::to_string(i);
                if (openCounters(file.c_str(), instance.c_str(), counters, problem) || counters.shared)
                    return "instance " + instance + " was given a file where there is no room for one";
                if (problemText(problem) != "there is no room for it in its file system: No space left on device; "
                                            "this responder counts alone until there is room, then in the file, "
                                            "with the counts it has: make room there")
                    return "instance " + instance + ": " + problemText(problem);
                if (!waitingForRoom(counters))
                    return "instance " + instance + " does not wait for room";
                if (i == 0)
                    first = counters;
            }
            countIn(first, SEALED, 2);
            if (joinCounters(first))
                return "joined with no room";
            if (std::filesystem::exists(file + ".new"))
                return "a half-made file was left";
            std::filesystem::remove(folder.path / "fill");
            if (!joinCounters(first) || !first.shared || waitingForRoom(first) || sumOf(first, SEALED) != 2)
                return "the waiting one did not count in the file once there was room";
            // The next start: the file made whole in place, the waiting
            // ones' names in it.
            Counters counters;
            CountersProblem problem;
            if (!openCounters(file.c_str(), "1", counters, problem) || problem.what != nullptr)
                return "once there is room: " + problemText(problem);
            if (claimedNames(counters) != std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"})
                return "the waiting ones' names are not in the file";
            if (counters.own != &slotAt(counters, 1) || std::filesystem::exists(file + ".claim-0"))
                return "not its claimed slot, or claims left";
            countIn(counters, SEALED);
            for (std::size_t i = 0; i < COUNTER_SLOTS; ++i) // every page there, with no bus error
                if (slotAt(counters, i).counts[SEALED].load() != (i == 0 ? 2 : i == 1 ? 1 : 0))
                    return "slot " + std::to_string(i) + " counts " +
                           std::to_string(slotAt(counters, i).counts[SEALED].load());
            return sumOf(first, SEALED) == 3 ? "" : "the waiting one does not see the new count";
        });
        if (said.rfind("cannot mount", 0) == 0)
            GTEST_SKIP() << said;
        EXPECT_EQ(said, "");
    }
}

// A file whose slots' pages are missing though its size says they are
// there (given back with a hole punched in it, the file system then filled),
// so that the first touch of one is a bus error, as for a file cut short
// between the check of its size at start and the first read of its mapping.
// The start goes on, and the counting, in the process's own memory.
TEST(Counters, AFileWhosePagesAreMissingAtStartNeverStopsTheStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a small tmpfs in a mount namespace of its own";
    TempFolder folder;
    const std::string file = folder.path / "counters";
    const std::size_t stride = counterStride();
    const std::size_t slotsAt = counterFileBytes(stride) - COUNTER_SLOTS * stride;
    const std::string said = inSmallTmpfs(folder.path, counterFileBytes(stride) / PAGE + 8, 0, [&]() -> std::string {
        if (const std::string made = countInChild(file, "2", 7); !made.empty())
            return made;
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(slotsAt),
                                  static_cast<off_t>(COUNTER_SLOTS * stride)) != 0)
            return std::string("cannot punch a hole: ") + std::strerror(errno);
        ::close(fd);
        const int fill = ::open((folder.path / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string zeros(PAGE, '\0');
        while (::write(fill, zeros.data(), zeros.size()) > 0) {
        }
        ::close(fill);
        Counters counters;
        CountersProblem problem;
        if (!openCounters(file.c_str(), "1", counters, problem))
            return problemText(problem);
        countIn(counters, SEALED);
        if (!countersFileLost())
            return "the file's missing page was not told";
        return sumOf(counters, SEALED) == 1 ? "" : "a sum of " + std::to_string(sumOf(counters, SEALED));
    });
    if (said.rfind("cannot mount", 0) == 0)
        GTEST_SKIP() << said;
    EXPECT_EQ(said, "");
}

// A file cut short under a responder: at its next count, the mapping
// becomes its own memory and the count goes on there, from zero; said once.
// A bus error anywhere else still ends the process.
TEST(Counters, AFileCutShortUnderAResponderLeavesItCountingInItsOwnMemory)
{
    TempFolder folder;
    const std::string file = folder.path / "sealform.counters";
    ASSERT_EQ(countInChild(file, "2", 7), "");
    for (const std::size_t keep : {std::size_t{0}, counterStride()}) {
        SCOPED_TRACE("cut to " + std::to_string(keep) + " bytes");
        EXPECT_EQ(inChild([&]() -> std::string {
                      const Counters counters = opened(file, "1");
                      countIn(counters, SEALED, 3);
                      if (countersFileLost())
                          return "lost before it was cut";
                      if (::truncate(file.c_str(), static_cast<off_t>(keep)) != 0)
                          return "cannot cut it";
                      countIn(counters, SEALED); // a bus error, handled
                      countDuration(counters, 700);
                      if (!countersFileLost() || countersFileLost())
                          return "not said once";
                      if (sumOf(counters, SEALED) != 1 || sumOf(counters, counter::DURATION_COUNT) != 1)
                          return "sums of " + std::to_string(sumOf(counters, SEALED)) + " and " +
                                 std::to_string(sumOf(counters, counter::DURATION_COUNT)) + ", not 1";
                      return "";
                  }),
                  "");
        EXPECT_EQ(std::filesystem::file_size(file), keep); // left for the next start to make anew
        const Counters counters = opened(file, "3");
        EXPECT_EQ(claimedNames(counters), std::vector<std::string>{"3"});
    }
    EXPECT_EQ(inChild([&]() -> std::string {
                  opened(file, "1");
                  const std::string other = folder.path / "other";
                  std::ofstream(other) << std::string(PAGE, 'x');
                  const int fd = ::open(other.c_str(), O_RDWR | O_CLOEXEC);
                  auto *mapped = static_cast<volatile char *>(::mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, 0));
                  ::close(fd);
                  if (::truncate(other.c_str(), 0) != 0)
                      return "cannot cut the other file";
                  return std::string(1, mapped[0]);
              }),
              "killed by signal 7 (Bus error)");
}

// What code that took a responder over might try against another
// instance's counts, each in a child that opened the file as a responder
// does, then, where the build confines its responders, confined as one.
enum class Attempt { Worked, Failed, Faulted, KilledBySigsys, Other };

constexpr int FAULTED = 150;
constexpr int NOT_CONFINED = 203; // the system cannot confine a process (qemu-user, say)

struct Scene {
    TempFolder folder;
    std::string file = folder.path / "sealform.counters";
};

using Action = int (*)(const Counters &, CounterSlot &other);

int storeInAnothersSlot(const Counters &, CounterSlot &other)
{
    other.counts[SEALED].fetch_add(1000);
    return 0;
}
int storeInTheHeader(const Counters &counters, CounterSlot &)
{
    reinterpret_cast<volatile char *>(counters.slots)[-static_cast<std::ptrdiff_t>(FIRST_SLOT_PAGE * counters.stride)] = 'X';
    return 0;
}
int makeAnothersSlotWritable(const Counters &, CounterSlot &other)
{
    return ::mprotect(&other, counterStride(), PROT_READ | PROT_WRITE) == 0 ? 0 : errno;
}
// Its own page grown over the next slot's, which is the other's.
int growItsOwnPage(const Counters &counters, CounterSlot &)
{
    const std::size_t stride = counters.stride;
    void *grown = ::mremap(counters.own, stride, 2 * stride, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED)
        return errno;
    reinterpret_cast<CounterSlot *>(static_cast<char *>(grown) + stride)->counts[SEALED].fetch_add(1000);
    return 0;
}
int mapTheFileWritableAgain(const Counters &counters, CounterSlot &)
{
    const int fd = ::open("sealform.counters", O_RDONLY | O_CLOEXEC); // in the working directory
    if (fd < 0)
        return errno;
    void *mapped = ::mmap(nullptr, counterFileBytes(counters.stride), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapped == MAP_FAILED ? errno : 0;
}

// Its slot named as another instance's, or given up for the next new one
// to claim: either would hand it that instance's counts at its next start.
CounterName &ownName(const Counters &counters)
{
    const auto slot = static_cast<std::size_t>(reinterpret_cast<const char *>(counters.own) -
                                               reinterpret_cast<const char *>(counters.slots)) / counters.stride;
    return const_cast<CounterName &>(nameAt(counters, slot));
}
int renameItsSlot(const Counters &counters, CounterSlot &)
{
    volatile char *name = ownName(counters).instance;
    name[0] = '2';
    name[1] = '\0';
    return 0;
}
int giveUpItsSlot(const Counters &counters, CounterSlot &)
{
    static_cast<volatile std::uint64_t &>(ownName(counters).claimed) = 0;
    return 0;
}

Attempt attempt(const Scene &scene, Action action, bool confined, int &error)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        Counters counters;
        CountersProblem problem;
        if (::chdir(scene.folder.path.c_str()) != 0 || !openCounters(scene.file.c_str(), "1", counters, problem))
            ::_exit(201);
        CounterSlot &other = const_cast<CounterSlot &>(slotAt(counters, 1));
        if (std::strcmp(nameAt(counters, 1).instance, "2") != 0)
            ::_exit(202);
        struct sigaction faulted {};
        faulted.sa_handler = [](int) { ::_exit(FAULTED); };
        ::sigaction(SIGSEGV, &faulted, nullptr);
        if (confined && confine({ConfinedMode::FastCgi, scene.folder.path.c_str()}) != ConfinementResult::Confined)
            ::_exit(NOT_CONFINED);
        const int e = action(counters, other);
        ::_exit(e == 0 ? 0 : e < 200 ? e : 200);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return Attempt::Other;
    error = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGSYS ? Attempt::KilledBySigsys : Attempt::Other;
    if (error == 0)
        return Attempt::Worked;
    if (error == FAULTED)
        return Attempt::Faulted;
    return error < 200 ? Attempt::Failed : Attempt::Other;
}

TEST(Counters, AResponderTakenOverCannotWriteAnotherInstancesCounts)
{
    struct Row {
        const char *what;
        Action action;
        Attempt asOpened; // in a process that opened the file as a responder does
        int error;        // the errno of a failed attempt as opened
        Attempt confined; // and then confined as a responder
    };
    // mremap grows a mapping over the file's next pages with the rights it
    // has: the confined responder's filter refuses it for a mapping so small.
    const Row rows[] = {
        {"a store in another's slot", storeInAnothersSlot, Attempt::Faulted, 0, Attempt::Faulted},
        {"a store in the header", storeInTheHeader, Attempt::Faulted, 0, Attempt::Faulted},
        {"mprotect of another's slot to writable", makeAnothersSlotWritable, Attempt::Failed, EACCES,
         Attempt::KilledBySigsys},
        {"its own page grown over the next with mremap", growItsOwnPage, Attempt::Worked, 0, Attempt::Failed},
        {"the file opened to read and mapped writable", mapTheFileWritableAgain, Attempt::Failed, EACCES,
         Attempt::Failed},
        {"its slot renamed as another instance's", renameItsSlot, Attempt::Faulted, 0, Attempt::Faulted},
        {"its slot given up for the next instance to claim", giveUpItsSlot, Attempt::Faulted, 0, Attempt::Faulted},
    };
    for (const Row &row : rows) {
        for (const bool confined : {false, true}) {
#if !ORVO_CONFINE_FASTCGI
            if (confined)
                continue; // this build's responders are not confined
#endif
            SCOPED_TRACE(std::string(row.what) + (confined ? ", confined" : ", as opened"));
            Scene scene;
            ASSERT_EQ(countInChild(scene.file, "1", 0), "");
            ASSERT_EQ(countInChild(scene.file, "2", 7), "");
            int error = 0;
            const Attempt got = attempt(scene, row.action, confined, error);
            if (got == Attempt::Other && error == NOT_CONFINED) {
                std::printf("%s: this system cannot confine a process, so it is not tried confined\n", row.what);
                continue;
            }
            EXPECT_EQ(got, confined ? row.confined : row.asOpened) << "exit or signal " << error;
            if (!confined && got == Attempt::Failed) {
                EXPECT_EQ(error, row.error) << std::strerror(error);
            }
            const Counters counters = opened(scene.file, "reader");
            EXPECT_EQ(slotAt(counters, 1).counts[SEALED].load(), got == Attempt::Worked ? 1007u : 7u);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(counters.slots) - FIRST_SLOT_PAGE * counters.stride, 16),
                      "orvokit counters");
            // Instance 2 started again counts on in its own slot, and a new
            // instance gets one of its own.
            EXPECT_EQ(opened(scene.file, "2").own->counts[SEALED].load(), got == Attempt::Worked ? 1007u : 7u);
            EXPECT_EQ(slotAt(counters, 0).counts[SEALED].load(), 0u);
            const Counters third = opened(scene.file, "3");
            EXPECT_EQ(claimedNames(third), (std::vector<std::string>{"1", "2", "reader", "3"}));
            EXPECT_NE(third.own, third.slots);
        }
    }
}

} // namespace
