// PLACEHOLDER (lead): replaced by the sealer branch's file on merge.
#ifndef SEALER_HASH_LIBRARY_H
#define SEALER_HASH_LIBRARY_H
#include <climits>
#include <cstdint>
struct HashLibrary {
    void *handle = nullptr;
    char *(*generate)(const char *const *elements, const char *key) = nullptr;
    void (*destroy)(char *hash) = nullptr;
    bool standIn = false;
};
bool openHashLibrary(HashLibrary &library, const char **why);
struct LibraryIdentity {
    char path[PATH_MAX] = {};
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool standIn = false;
};
LibraryIdentity identifyLibrary(const void *function, bool standIn);
#endif
