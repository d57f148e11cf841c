// The counters file's layout: a header page, a page of the slots' names and
// claims, then a page of counts per slot (the kernel's page, 4 KiB on
// x86-64, up to 64 KiB on arm64; the header says which). A responder maps
// its own slot's counts page writable and every other page read-only, the
// names' among them: it names and claims a slot through its descriptor at
// its start alone, holding the file's lock.
#ifndef FASTCGI_COUNTER_LAYOUT_H
#define FASTCGI_COUNTER_LAYOUT_H

#include "Counters.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t INSTANCE_NAME_SIZE = 56;

// A slot's name and whether an instance has it, on the names' page.
struct CounterName {
    std::uint64_t claimed;             // 0 while no instance has the slot
    char instance[INSTANCE_NAME_SIZE]; // the instance's name, zero-terminated
};

// The file's first bytes: what the layout is, so that a file of another
// version or another program is never misread.
struct CounterFileHeader {
    char magic[16];
    std::uint32_t version;
    std::uint32_t slots;
    std::uint32_t countersPerSlot;
    std::uint32_t slotBytes;
    std::uint64_t stride;    // from page to page: the header's, the names', then each slot's
    std::uint64_t fileBytes; // (2 + slots) * stride
};

// Where the names' page and the first slot's page are, in strides.
inline constexpr std::size_t NAMES_PAGE = 1;
inline constexpr std::size_t FIRST_SLOT_PAGE = 2;

// The file's size for a stride.
constexpr std::size_t counterFileBytes(std::size_t stride) { return (FIRST_SLOT_PAGE + COUNTER_SLOTS) * stride; }

// Slot i's name, in a file's mapping (counters.shared).
inline const CounterName &nameAt(const Counters &counters, std::size_t i)
{
    const char *names = reinterpret_cast<const char *>(counters.slots) - (FIRST_SLOT_PAGE - NAMES_PAGE) * counters.stride;
    return reinterpret_cast<const CounterName *>(names)[i];
}

// The header of this version's file.
CounterFileHeader counterHeader(std::size_t stride);

// Whether a file's pages, stride apart, each begin a page of this kernel's
// (page, 0 where unknown) and hold what they are for.
bool strideFits(std::uint64_t stride, std::size_t page);

// The stride of a file made where the kernel's page is page (0: unknown).
std::size_t strideFor(std::size_t page);

// The stride of a file made on this machine: the kernel's page size, or the
// largest page of the supported architectures, 64 KiB, where it cannot be
// told.
std::size_t counterStride();

#endif
