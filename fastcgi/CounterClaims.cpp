/*
 * Keeps one symbolic link per claimed counter slot, with the slot's number in the link's name and
 * the instance's name in its target. A responder that finds the file system full takes a slot
 * here; a later one copies the claims into the counters file, then removes them. Picking a slot
 * takes several calls, so openCounters holds the counters file's lock throughout.
 */
#include "CounterClaims.h"
#include "Kernel.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>

namespace {

// PATH.claim-N, or false where it would be too long.
bool claimPath(const char *path, std::size_t slot, char (&at)[PATH_MAX])
{
    constexpr char SUFFIX[] = ".claim-";
    const std::size_t length = std::strlen(path);
    // The suffix's size already counts the terminator, and 2 is for the digits, so slot must stay
    // below 100.
    if (length + sizeof SUFFIX + 2 > sizeof at)
        return false;
    std::memcpy(at, path, length);
    std::memcpy(at + length, SUFFIX, sizeof SUFFIX - 1);
    char *digits = at + length + sizeof SUFFIX - 1;
    if (slot >= 10)
        *digits++ = static_cast<char>('0' + slot / 10);
    *digits++ = static_cast<char>('0' + slot % 10);
    *digits = '\0';
    return true;
}

// The instance that claimed slot, zero-terminated; false where none did.
// The "@" first: a link's target is never empty, an instance's name may be.
bool readClaim(const char *path, std::size_t slot, char (&instance)[INSTANCE_NAME_SIZE])
{
    char at[PATH_MAX];
    char target[INSTANCE_NAME_SIZE + 1];
    if (!claimPath(path, slot, at))
        return false;
    const long n = kernel(SYS_readlinkat, AT_FDCWD, at, target, sizeof target);
    // readlinkat cuts a long target silently and adds no terminator, so a full buffer is refused
    // as possibly cut.
    if (n < 1 || static_cast<std::size_t>(n) >= sizeof target || target[0] != '@' ||
        std::memchr(target, '\0', static_cast<std::size_t>(n)) != nullptr)
        return false;
    std::memcpy(instance, target + 1, static_cast<std::size_t>(n) - 1);
    instance[n - 1] = '\0';
    return true;
}

} // namespace

std::size_t claimWhileFull(const char *path, const char *instance)
{
    std::size_t free = COUNTER_SLOTS;
    for (std::size_t i = 0; i < COUNTER_SLOTS; ++i) {
        char claimed[INSTANCE_NAME_SIZE];
        if (!readClaim(path, i, claimed)) {
            // Only remembered, as the instance's own claim may come later: with slots 0 and 2
            // claimed, the owner of 2 must get 2, not 1.
            if (free == COUNTER_SLOTS)
                free = i;
        } else if (std::strcmp(claimed, instance) == 0) {
            return i;
        }
    }
    char at[PATH_MAX];
    char target[INSTANCE_NAME_SIZE + 1] = {'@'};
    std::strcpy(target + 1, instance); // its length checked by the caller
    if (free == COUNTER_SLOTS || !claimPath(path, free, at))
        return COUNTER_SLOTS;
    kernel(SYS_unlinkat, AT_FDCWD, at, 0); // not a claim: whatever it is, the slot is free
    return kernel(SYS_symlinkat, target, AT_FDCWD, at) == 0 ? free : COUNTER_SLOTS;
}

bool anyClaim(const char *path)
{
    for (std::size_t i = 0; i < COUNTER_SLOTS; ++i) {
        char claimed[INSTANCE_NAME_SIZE];
        if (readClaim(path, i, claimed))
            return true;
    }
    return false;
}

void readClaims(const char *path, CounterName (&names)[COUNTER_SLOTS])
{
    for (std::size_t i = 0; i < COUNTER_SLOTS; ++i) {
        names[i] = {};
        // The index is kept, since waiting responders have already mapped the page of their slot.
        if (readClaim(path, i, names[i].instance))
            names[i].claimed = 1;
    }
}

void removeClaims(const char *path)
{
    for (std::size_t i = 0; i < COUNTER_SLOTS; ++i) {
        char at[PATH_MAX];
        // Missing links are ignored. completeInPlace calls this only once the names are written,
        // so a failed write loses no claim.
        if (claimPath(path, i, at))
            kernel(SYS_unlinkat, AT_FDCWD, at, 0);
    }
}
