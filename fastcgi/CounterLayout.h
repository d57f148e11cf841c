// The counters file's layout: a header page, then a page per slot (the
// kernel's page, 4 KiB on x86-64, up to 64 KiB on arm64; the header says
// which), so that a responder can map its own slot's page writable and every
// other page read-only.
#ifndef FASTCGI_COUNTER_LAYOUT_H
#define FASTCGI_COUNTER_LAYOUT_H

#include "Counters.h"

#include <cstddef>
#include <cstdint>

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

// The header of this version's file.
CounterFileHeader counterHeader(std::size_t stride);

// Whether a file's slots, stride apart, each begin a page of this kernel's
// (page, 0 where unknown) and hold a slot.
bool strideFits(std::uint64_t stride, std::size_t page);

// The stride of a file made where the kernel's page is page (0: unknown).
std::size_t strideFor(std::size_t page);

// The stride of a file made on this machine: the kernel's page size, or the
// largest page of the supported architectures, 64 KiB, where it cannot be
// told.
std::size_t counterStride();

#endif
