#include "Counters.h"

namespace {

// Static storage: the responder's counters when there is no file. constinit:
// zeros from the start, never an initializer that every CGI run would call.
constinit CounterSlot localSlot{};

} // namespace

Counters localCounters() { return {&localSlot, &localSlot, 1, false}; }

std::uint64_t sumOf(const Counters &counters, std::size_t index)
{
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < counters.slotCount; ++i)
        sum += slotAt(counters, i).counts[index].load(std::memory_order_relaxed);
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
