// The counters of a socket's responders: a small file in the runtime folder
// (ORVO_COUNTERS, in the responder's own environment), mapped shared before
// the responder confines itself, so that counting afterwards is a memory
// operation and no system call. Each responder instance (ORVO_INSTANCE, the
// unit's %i) counts in a slot of its own, found again by its name when the
// instance is restarted, so that its counts go on from where they were and
// the sums that Prometheus scrapes never go back. Whoever answers the
// counters sums every slot.
//
// The file (fastcgi/CounterLayout.h) is reserved in full when it is made, so
// that no page of it can be missing later on a full file system. A responder
// maps its own slot's counts page writable and the rest read-only, through a
// descriptor opened read-only, which no later mprotect can make writable; it
// keeps no descriptor of the file open. The slots' names and claims are
// written at a responder's start alone, through its descriptor, under the
// file's lock. Code that took a confined responder over can then write its
// own counts, never another instance's, nor name its slot as another's to be
// handed that instance's counts at its next start.
//
// A fault of the file never stops orders: a file that is not this version's
// is made anew, and where the file cannot be used the responder counts for
// itself alone, and says so once on standard error; where it found no room
// for the file, only until there is (joinCounters). A file cut short under
// a serving responder gives way to the responder's own memory (see
// countersFileLost, fastcgi/CounterGuard.h).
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
static_assert(counter::USED <= COUNTERS_PER_SLOT);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the counters are shared between processes");

// A slot's counts: in the file, the one page its responder can write. Its
// name and claim are elsewhere (fastcgi/CounterLayout.h), out of its reach.
struct CounterSlot {
    std::atomic<std::uint64_t> counts[COUNTERS_PER_SLOT];
};

// The counters as a responder holds them: its own slot, and every slot to
// sum (one, its own, when there is no file).
struct Counters {
    CounterSlot *own = nullptr;
    CounterSlot *slots = nullptr; // the first; the others stride bytes apart
    std::size_t slotCount = 0;
    bool shared = false; // a file's, summed over its responders
    std::size_t stride = sizeof(CounterSlot);
    // A file mapped at start though its file system had no room for its
    // pages: where this responder counts once there is (joinCounters).
    struct {
        CounterSlot *own = nullptr;
        CounterSlot *slots = nullptr;
        std::size_t stride = 0;
    } waiting{};
};

inline const CounterSlot &slotAt(const Counters &counters, std::size_t i)
{
    return *reinterpret_cast<const CounterSlot *>(reinterpret_cast<const char *>(counters.slots) + i * counters.stride);
}

// Counters in this process's memory alone.
Counters localCounters();

inline void countIn(const Counters &counters, std::size_t index, std::uint64_t amount = 1)
{
    counters.own->counts[index].fetch_add(amount, std::memory_order_relaxed);
}

// A counter summed over every slot.
std::uint64_t sumOf(const Counters &counters, std::size_t index);

// A request's duration counted in its bucket, its count and its sum.
void countDuration(const Counters &counters, std::uint64_t micros);

#endif
