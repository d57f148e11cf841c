#include "Counters.h"
#include "Kernel.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <type_traits>
#include <unistd.h>

namespace {

constexpr char MAGIC[16] = {'o', 'r', 'v', 'o', 'k', 'i', 't', ' ', 'c', 'o', 'u', 'n', 't', 'e', 'r', 's'};
constexpr std::uint32_t VERSION = 1;

CounterFileHeader expectedHeader()
{
    CounterFileHeader header{};
    std::memcpy(header.magic, MAGIC, sizeof MAGIC);
    header.version = VERSION;
    header.slots = COUNTER_SLOTS;
    header.countersPerSlot = COUNTERS_PER_SLOT;
    header.slotBytes = sizeof(CounterSlot);
    header.fileBytes = COUNTER_FILE_BYTES;
    return header;
}

// Static storage: the responder's counters when there is no file. constinit:
// zeros from the start, never an initializer that every CGI run would call.
constinit CounterSlot localSlot{};

bool fail(CountersProblem &problem, const char *what, int error)
{
    problem = {what, error};
    return false;
}

// The file while it is set up: locked, then unlocked and closed. Unlocked
// in so many words: a lock belongs to the open file, which the mapping keeps
// open, so closing alone would hold every other responder at its start.
struct OpenFile {
    int fd;
    ~OpenFile()
    {
        if (fd < 0)
            return;
        kernel(SYS_flock, fd, LOCK_UN);
        kernel(SYS_close, fd);
    }
};

} // namespace

Counters localCounters() { return {&localSlot, &localSlot, 1, false}; }

bool openCounters(const char *path, const char *instance, Counters &counters, CountersProblem &problem)
{
    const std::size_t nameLength = std::strlen(instance);
    if (nameLength >= INSTANCE_NAME_SIZE)
        return fail(problem, "the instance's name (ORVO_INSTANCE) is longer than 55 bytes", 0);
    // No link followed: the runtime folder is the responders' own, and a link
    // there would be someone's attempt to have them write elsewhere.
    const OpenFile file{static_cast<int>(
        kernel(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600))};
    if (file.fd < 0)
        return fail(problem, "cannot open it", errno);
    if (kernel(SYS_flock, file.fd, LOCK_EX) != 0)
        return fail(problem, "cannot lock it", errno);
    const long size = kernel(SYS_lseek, file.fd, 0, SEEK_END);
    if (size < 0)
        return fail(problem, "cannot tell its size", errno);
    const CounterFileHeader expected = expectedHeader();
    if (size == 0) {
        // New: zeros (every slot free, every count 0), then the header.
        if (kernel(SYS_ftruncate, file.fd, COUNTER_FILE_BYTES) != 0)
            return fail(problem, "cannot make it", errno);
        if (kernel(SYS_pwrite64, file.fd, &expected, sizeof expected, 0) != static_cast<long>(sizeof expected))
            return fail(problem, "cannot write its header", errno);
    } else if (static_cast<std::size_t>(size) != COUNTER_FILE_BYTES) {
        return fail(problem, "it is not a counters file of this version (its size is wrong): remove it, or stop "
                             "the responders and the socket unit, which empties the runtime folder", 0);
    }
    void *mapped = reinterpret_cast<void *>(
        kernel(SYS_mmap, nullptr, COUNTER_FILE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0));
    if (mapped == MAP_FAILED)
        return fail(problem, "cannot map it", errno);
    const auto *header = static_cast<const CounterFileHeader *>(mapped);
    if (std::memcmp(header, &expected, sizeof expected) != 0) {
        kernel(SYS_munmap, mapped, COUNTER_FILE_BYTES);
        return fail(problem, "it is not a counters file of this version (its header is wrong): remove it, or stop "
                             "the responders and the socket unit, which empties the runtime folder", 0);
    }
    auto *slots = reinterpret_cast<CounterSlot *>(static_cast<char *>(mapped) + sizeof(CounterFileHeader));
    CounterSlot *own = nullptr;
    CounterSlot *free = nullptr;
    for (std::size_t i = 0; i < COUNTER_SLOTS && own == nullptr; ++i) {
        if (slots[i].claimed.load() == 0) {
            if (free == nullptr)
                free = &slots[i];
        } else if (std::memcmp(slots[i].instance, instance, nameLength + 1) == 0) { // with its terminator
            own = &slots[i];
        }
    }
    if (own == nullptr && free == nullptr) {
        kernel(SYS_munmap, mapped, COUNTER_FILE_BYTES);
        return fail(problem, "every slot is taken: more than 64 instances count in it", 0);
    }
    if (own == nullptr) {
        own = free;
        std::memcpy(own->instance, instance, nameLength + 1);
        own->claimed.store(1); // after the name: a reader that sees the slot taken sees its name
    }
    counters = {own, slots, COUNTER_SLOTS, true};
    return true;
}

std::uint64_t sumOf(const Counters &counters, std::size_t index)
{
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < counters.slotCount; ++i)
        sum += counters.slots[i].counts[index].load(std::memory_order_relaxed);
    return sum;
}

void countDuration(const Counters &counters, std::uint64_t micros)
{
    std::size_t bucket = 0;
    while (bucket < counter::DURATION_BUCKET_COUNT && micros > counter::DURATION_BOUNDS[bucket])
        ++bucket;
    // Past the last bound: in +Inf alone, which is the count.
    if (bucket < counter::DURATION_BUCKET_COUNT)
        countIn(counters, counter::DURATION_BUCKETS + bucket);
    countIn(counters, counter::DURATION_COUNT);
    countIn(counters, counter::DURATION_SUM, micros);
}
