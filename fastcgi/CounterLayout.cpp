#include "CounterLayout.h"
#include "PageSize.h"

#include <cstring>
#include <type_traits>

namespace {

constexpr char MAGIC[16] = {'o', 'r', 'v', 'o', 'k', 'i', 't', ' ', 'c', 'o', 'u', 'n', 't', 'e', 'r', 's'};
// 2: each slot on a page of its own, the stride in the header. 3: the
// slots' names and claims on a page of their own, which responders map
// read-only.
constexpr std::uint32_t VERSION = 3;
static_assert(std::has_unique_object_representations_v<CounterFileHeader>, "headers are compared byte for byte");

// The smallest and the largest page of the supported architectures (arm64
// kernels are built with 4, 16 or 64 KiB pages).
constexpr std::size_t SMALLEST_PAGE = 4 * 1024;
constexpr std::size_t LARGEST_PAGE = 64 * 1024;
static_assert(sizeof(CounterSlot) <= SMALLEST_PAGE);
static_assert(sizeof(CounterName) * COUNTER_SLOTS <= SMALLEST_PAGE);
// The confined responder may mremap only mappings of 128 KiB or more
// (confine/AllowLists.h): never its own page, which would grow over the next.
static_assert(LARGEST_PAGE < 128 * 1024);

} // namespace

CounterFileHeader counterHeader(std::size_t stride)
{
    CounterFileHeader header{};
    std::memcpy(header.magic, MAGIC, sizeof MAGIC);
    header.version = VERSION;
    header.slots = COUNTER_SLOTS;
    header.countersPerSlot = COUNTERS_PER_SLOT;
    header.slotBytes = sizeof(CounterSlot);
    header.stride = stride;
    header.fileBytes = counterFileBytes(stride);
    return header;
}

bool strideFits(std::uint64_t stride, std::size_t page)
{
    const bool powerOfTwo = (stride & (stride - 1)) == 0;
    return powerOfTwo && stride >= SMALLEST_PAGE && stride <= LARGEST_PAGE && (page == 0 || stride % page == 0);
}

std::size_t strideFor(std::size_t page) { return strideFits(page, page) ? page : LARGEST_PAGE; }

std::size_t counterStride() { return strideFor(kernelPageSize()); }
