// Heap blocks owned through unique_ptr and released with free.
//
// SealForm keeps clear of allocating standard containers: they bring the C++
// runtime's exception machinery into every process, and a CGI program starts
// once per request. A failed allocation comes back as null, for the caller to
// turn into its page.
#ifndef WEB_MEMORY_H
#define WEB_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sys/mman.h>

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

template <class T> using HeapArray = std::unique_ptr<T[], FreeDeleter>;

// A large block faults in far fewer times in huge pages; where the kernel
// does not give them, this changes nothing.
inline void adviseHugePages(void *block, std::size_t size)
{
    constexpr std::uintptr_t HUGE_PAGE = 2 * 1024 * 1024;
    if (size < 2 * HUGE_PAGE)
        return;
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(HUGE_PAGE - 1);
    if (end > start)
        ::madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
}

// Room for count objects of a trivial type T, uninitialised; null when memory runs out.
template <class T> HeapArray<T> allocateArray(std::size_t count)
{
    if (count > SIZE_MAX / sizeof(T))
        return nullptr;
    T *block = static_cast<T *>(std::malloc(count * sizeof(T)));
    if (block != nullptr)
        adviseHugePages(block, count * sizeof(T));
    return HeapArray<T>(block);
}

// Grows a block to count objects, keeping its contents; false (and the block
// as it was) when memory runs out.
template <class T> bool growArray(HeapArray<T> &array, std::size_t count)
{
    if (count > SIZE_MAX / sizeof(T))
        return false;
    T *grown = static_cast<T *>(std::realloc(array.get(), count * sizeof(T)));
    if (grown == nullptr)
        return false;
    static_cast<void>(array.release());
    array.reset(grown);
    adviseHugePages(grown, count * sizeof(T));
    return true;
}

#endif
