// Loading and identifying the order-hash library. The sealer loads it by the
// one name that the alternative gives it, libOrvoTools.so.1, and is not
// linked against it: a provider's file that is missing must not keep the
// sealer from starting, only from sealing.
#ifndef SEALER_HASH_LIBRARY_H
#define SEALER_HASH_LIBRARY_H

#include <climits>
#include <cstdint>

inline constexpr const char *HASH_LIBRARY_NAME = "libOrvoTools.so.1";

struct HashLibrary {
    void *handle = nullptr;                                                     // from dlopen
    char *(*generate)(const char *const *elements, const char *key) = nullptr; // GenerateHash
    void (*destroy)(char *hash) = nullptr;                                      // DestroyHash
    bool standIn = false; // the kit's stand-in: its marker OrvoToolsStandIn is in the same object
};

// dlopen("libOrvoTools.so.1", RTLD_LAZY | RTLD_LOCAL) and dlsym of the two
// calls and the marker; false (and *why set to the loader's own words, e.g.
// dlerror(), valid until the next loader call) when it cannot be loaded.
// Cheap: a CGI run calls it once per request, so nothing else here (no /proc
// reading).
bool openHashLibrary(HashLibrary &library, const char **why);

// The file that is actually mapped (never a link's name): path as the kernel
// names the mapping, device and inode, from /proc/self/maps for the address
// of the library's GenerateHash; standIn as above.
struct LibraryIdentity {
    char path[PATH_MAX] = {}; // "(unknown)" when it cannot be told
    std::uint64_t device = 0; // makedev(major, minor) of the mapping
    std::uint64_t inode = 0;
    bool standIn = false;
};
LibraryIdentity identifyLibrary(const void *function, bool standIn);

// Whether generate (a library's GenerateHash) is the kit's stand-in's: the
// marker OrvoToolsStandIn, looked up in scope (a dlopen handle, or
// RTLD_DEFAULT for a program linked against the library), lies in the same
// object. The one rule, wherever a program asks.
bool isStandIn(void *scope, const void *generate);

#endif
