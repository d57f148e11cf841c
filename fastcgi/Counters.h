// The counters of a socket's responders: a small file in the runtime folder
// (ORVO_COUNTERS, in the responder's own environment), mapped shared before
// the responder confines itself, so that counting afterwards is a memory
// operation and no system call. Each responder instance (ORVO_INSTANCE, the
// unit's %i) counts in a slot of its own, found again by its name when the
// instance is restarted, so that its counts go on from where they were and
// the sums that Prometheus scrapes never go back. Whoever answers the
// counters sums every slot.
//
// The file is a header page, then a page per slot (the kernel's page, 4 KiB
// on x86-64, up to 64 KiB on arm64; the header says which), all reserved
// when the file is made, so that no page of it can be missing later on a
// full file system. A responder maps its own slot's page writable and the
// rest read-only, through a descriptor opened read-only, which no later
// mprotect can make writable; it keeps no descriptor of the file open. Code
// that took a confined responder over can then write its own counts, never
// another instance's.
//
// A fault of the file never stops orders: a file that is not this version's
// is made anew, and where the file cannot be used the responder counts for
// itself alone, and says so once on standard error. A file cut short under
// a serving responder gives way to the responder's own memory (see
// countersFileLost).
//
// Without ORVO_COUNTERS a responder counts in its own memory alone: its
// counters answer then covers that process only.
#ifndef FASTCGI_COUNTERS_H
#define FASTCGI_COUNTERS_H

#include "Outcome.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr const char *COUNTERS_SETTING = "ORVO_COUNTERS";
inline constexpr const char *INSTANCE_SETTING = "ORVO_INSTANCE";

// Where each count lives in a slot. The outcomes come first, by their
// number; a new counter goes at the end, and the file's version changes with
// any other change of layout.
namespace counter {
inline constexpr std::size_t REFUSED_ADDRESS = OUTCOME_COUNT; // a TCP peer not on FCGI_WEB_SERVER_ADDRS
inline constexpr std::size_t REFUSED_DEADLINE = OUTCOME_COUNT + 1; // a request whose time ran out
inline constexpr std::size_t REFUSED_PROTOCOL = OUTCOME_COUNT + 2; // records or parameters that cannot be read
inline constexpr std::size_t REFUSED_BOUND = OUTCOME_COUNT + 3;    // parameters over PARAMS_LIMIT (431)
inline constexpr std::size_t STARTED = OUTCOME_COUNT + 4;          // responders started
// The time a request takes, in microseconds: one count per bucket (not
// cumulative), every request's count, and their sum.
inline constexpr std::uint64_t DURATION_BOUNDS[] = {500,    1000,   2500,    5000,    10000,   25000,   50000,
                                                    100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
inline constexpr std::size_t DURATION_BUCKET_COUNT = sizeof DURATION_BOUNDS / sizeof DURATION_BOUNDS[0];
inline constexpr std::size_t DURATION_BUCKETS = OUTCOME_COUNT + 5;
inline constexpr std::size_t DURATION_COUNT = DURATION_BUCKETS + DURATION_BUCKET_COUNT;
inline constexpr std::size_t DURATION_SUM = DURATION_COUNT + 1;
inline constexpr std::size_t USED = DURATION_SUM + 1;
} // namespace counter

inline constexpr std::size_t COUNTERS_PER_SLOT = 64;
inline constexpr std::size_t COUNTER_SLOTS = 64;
inline constexpr std::size_t INSTANCE_NAME_SIZE = 56;
static_assert(counter::USED <= COUNTERS_PER_SLOT);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the counters are shared between processes");

struct CounterSlot {
    std::atomic<std::uint64_t> claimed; // 0 while no instance has it
    char instance[INSTANCE_NAME_SIZE];  // the instance's name, zero-terminated
    std::atomic<std::uint64_t> counts[COUNTERS_PER_SLOT];
};

// The file's first bytes: what the layout is, so that a file of another
// version or another program is never misread.
struct CounterFileHeader {
    char magic[16];
    std::uint32_t version;
    std::uint32_t slots;
    std::uint32_t countersPerSlot;
    std::uint32_t slotBytes;
    std::uint64_t stride;    // from the header's start to the first slot's, and from slot to slot
    std::uint64_t fileBytes; // the header's page and the slots': (1 + slots) * stride
};

// The file's size for a stride.
constexpr std::size_t counterFileBytes(std::size_t stride) { return (1 + COUNTER_SLOTS) * stride; }

// The stride of a file made on this machine: the kernel's page size, or the
// largest page of the supported architectures, 64 KiB, where it cannot be
// told.
std::size_t counterStride();

// The counters as a responder holds them: its own slot, and every slot to
// sum (one, its own, when there is no file).
struct Counters {
    CounterSlot *own = nullptr;
    CounterSlot *slots = nullptr; // the first; the others stride bytes apart
    std::size_t slotCount = 0;
    bool shared = false; // a file's, summed over its responders
    std::size_t stride = sizeof(CounterSlot);
};

inline const CounterSlot &slotAt(const Counters &counters, std::size_t i)
{
    return *reinterpret_cast<const CounterSlot *>(reinterpret_cast<const char *>(counters.slots) + i * counters.stride);
}

// What became of a counters file: why it could not be used, or what was
// made anew; a fixed text, the system's error number where a call failed (0
// otherwise), and what an operator can do about it ("" when nothing).
struct CountersProblem {
    const char *what = nullptr;
    int error = 0;
    const char *advice = "";
};

// Counters in this process's memory alone.
Counters localCounters();

// Opens (making it where missing, mode 0600) and maps the file at path, and
// finds or claims instance's slot, under an exclusive lock of the file so that
// two responders starting together neither make it twice nor take one slot.
// A slot of a responder that died is the same name's again.
//
// A file of the wrong size or layout (one of an earlier version, one cut
// short, or one left half-made on a full file system) is made anew: true,
// with what was wrong in problem. False, with why in problem and the file
// left as it was, on a name longer than a slot holds, no slot free, no room
// for the file, or a file that is a link, not a regular file, another user's
// or writable by others than its owner.
//
// From then on a bus error in the mapping (the file cut short) replaces it
// with zeros of the process's own memory, where counting goes on.
bool openCounters(const char *path, const char *instance, Counters &counters, CountersProblem &problem);

// True once after the file was cut short under this process and its counts
// went on in its own memory: for the responder to say so, which the signal
// handler that saw it cannot.
bool countersFileLost();

// Said then, after the file's path.
inline constexpr const char *COUNTERS_CUT_SHORT =
    "the file was cut short while this responder served: its counters cover itself alone from now on, from zero; "
    "restart the responder to count in the file again (the first responder to start makes it anew)";

inline void countIn(const Counters &counters, std::size_t index, std::uint64_t amount = 1)
{
    counters.own->counts[index].fetch_add(amount, std::memory_order_relaxed);
}

// A counter summed over every slot.
std::uint64_t sumOf(const Counters &counters, std::size_t index);

// A request's duration counted in its bucket, its count and its sum.
void countDuration(const Counters &counters, std::uint64_t micros);

#endif
