// The counters file shared by a socket's responders: counts from several
// processes at once, a slot found again after its responder died, and files
// that are not counters files refused.
#include "Counters.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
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

// Runs body in a child process that opens the file as instance; true when
// the child opened it and ended well.
template <class Body> bool inChild(const std::string &file, const char *instance, Body body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        Counters counters;
        CountersProblem problem;
        if (!openCounters(file.c_str(), instance, counters, problem))
            ::_exit(2);
        body(counters);
        ::_exit(0);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Counters opened(const std::string &file, const char *instance)
{
    Counters counters;
    CountersProblem problem;
    EXPECT_TRUE(openCounters(file.c_str(), instance, counters, problem)) << (problem.what ? problem.what : "");
    return counters;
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
                countIn(counters, static_cast<std::size_t>(Outcome::Sealed));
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
    EXPECT_EQ(sumOf(counters, static_cast<std::size_t>(Outcome::Sealed)), ALL);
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
    std::size_t claimed = 0;
    for (std::size_t i = 0; i < counters.slotCount; ++i)
        claimed += counters.slots[i].claimed.load() != 0 ? 1 : 0;
    EXPECT_EQ(claimed, 6u); // 1, 2, 3, 4, shared, reader
}

TEST(Counters, ASlotReusedAfterItsRespondersDeathKeepsTheSum)
{
    TempFolder folder;
    const std::string file = folder.path / "sealform.counters";
    const auto sealed = static_cast<std::size_t>(Outcome::Sealed);
    ASSERT_TRUE(inChild(file, "1", [&](const Counters &c) { countIn(c, sealed, 5); }));
    ASSERT_TRUE(inChild(file, "2", [&](const Counters &c) { countIn(c, sealed, 7); }));
    // Instance 1 dies without a word (SIGKILL) and comes back under its name.
    const pid_t pid = ::fork();
    if (pid == 0) {
        Counters c;
        CountersProblem problem;
        if (!openCounters(file.c_str(), "1", c, problem))
            ::_exit(2);
        countIn(c, sealed, 100);
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::uint64_t seen = 0;
    ASSERT_TRUE(inChild(file, "1", [&](const Counters &c) {
        countIn(c, sealed, 3);
        if (c.own->counts[sealed].load() != 108) // its own count goes on from where it was
            ::_exit(3);
    }));
    const Counters counters = opened(file, "1");
    seen = sumOf(counters, sealed);
    EXPECT_EQ(seen, 5u + 7u + 100u + 3u);
    std::size_t claimed = 0;
    for (std::size_t i = 0; i < counters.slotCount; ++i)
        claimed += counters.slots[i].claimed.load() != 0 ? 1 : 0;
    EXPECT_EQ(claimed, 2u);
}

TEST(Counters, AFileOfAnotherSizeOrLayoutIsRefusedAndLeftAsItWas)
{
    TempFolder folder;
    struct Case {
        const char *name;
        std::string bytes;
        std::string why;
    };
    std::string wrongMagic(COUNTER_FILE_BYTES, '\0');
    wrongMagic.replace(0, 16, "something else!!");
    // A counters file of a layout with fewer counters per slot: its header
    // says so, though its size happens to match.
    std::string otherLayout(COUNTER_FILE_BYTES, '\0');
    {
        const std::string good = [&] {
            const std::string made = folder.path / "made";
            opened(made, "x");
            std::ifstream in(made, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        ASSERT_EQ(good.size(), COUNTER_FILE_BYTES);
        otherLayout = good;
        otherLayout[offsetof(CounterFileHeader, countersPerSlot)] = 32;
    }
    const Case cases[] = {
        {"shorter", std::string(100, '\0'), "its size is wrong"},
        {"longer", std::string(COUNTER_FILE_BYTES + 8, '\0'), "its size is wrong"},
        {"not ours", wrongMagic, "its header is wrong"},
        {"another layout", otherLayout, "its header is wrong"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder.path / c.name;
        std::ofstream(file, std::ios::binary) << c.bytes;
        Counters counters;
        CountersProblem problem;
        EXPECT_FALSE(openCounters(file.c_str(), "1", counters, problem));
        ASSERT_NE(problem.what, nullptr);
        EXPECT_NE(std::string(problem.what).find(c.why), std::string::npos) << problem.what;
        EXPECT_EQ(counters.own, nullptr);
        std::ifstream in(file, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes);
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

TEST(Counters, ALinkInItsPlaceIsNotFollowed)
{
    TempFolder folder;
    const std::string target = folder.path / "elsewhere";
    const std::string file = folder.path / "sealform.counters";
    std::filesystem::create_symlink(target, file);
    Counters counters;
    CountersProblem problem;
    EXPECT_FALSE(openCounters(file.c_str(), "1", counters, problem));
    EXPECT_FALSE(std::filesystem::exists(target));
}

} // namespace
