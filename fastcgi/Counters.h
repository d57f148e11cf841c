// The counters of a socket's responders: a small file in the runtime folder
// (ORVO_COUNTERS, in the responder's own environment), mapped shared before
// the responder confines itself, so that counting afterwards is a memory
// operation and no system call. Each responder instance (ORVO_INSTANCE, the
// unit's %i) counts in a slot of its own, found again by its name when the
// instance is restarted, so that its counts go on from where they were and
// the sums that Prometheus scrapes never go back. Whoever answers the
// counters sums every slot.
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
// version or another program is refused rather than misread.
struct CounterFileHeader {
    char magic[16];
    std::uint32_t version;
    std::uint32_t slots;
    std::uint32_t countersPerSlot;
    std::uint32_t slotBytes;
    std::uint64_t fileBytes;
};

inline constexpr std::size_t COUNTER_FILE_BYTES = sizeof(CounterFileHeader) + COUNTER_SLOTS * sizeof(CounterSlot);

// The counters as a responder holds them: its own slot, and every slot to
// sum (one, its own, when there is no file).
struct Counters {
    CounterSlot *own = nullptr;
    CounterSlot *slots = nullptr;
    std::size_t slotCount = 0;
    bool shared = false; // a file's, summed over its responders
};

// Why a counters file was refused: a fixed text, and the system's error
// number where a call failed (0 otherwise).
struct CountersProblem {
    const char *what = nullptr;
    int error = 0;
};

// Counters in this process's memory alone.
Counters localCounters();

// Opens (making it where missing, mode 0600) and maps the file at path, and
// finds or claims instance's slot, under an exclusive lock of the file so that
// two responders starting together neither make it twice nor take one slot.
// A slot of a responder that died is the same name's again. On a file of the
// wrong size or layout, a name longer than a slot holds or no slot free, it
// returns false and says why in problem; the file is left as it was.
bool openCounters(const char *path, const char *instance, Counters &counters, CountersProblem &problem);

inline void countIn(const Counters &counters, std::size_t index, std::uint64_t amount = 1)
{
    counters.own->counts[index].fetch_add(amount, std::memory_order_relaxed);
}

// A counter summed over every slot.
std::uint64_t sumOf(const Counters &counters, std::size_t index);

// A request's duration counted in its bucket, its count and its sum.
void countDuration(const Counters &counters, std::uint64_t micros);

#endif
