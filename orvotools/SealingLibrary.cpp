#include "SealingLibrary.h"

#include "OrvoTools.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

SealingLibrary findSealingLibrary()
{
    SealingLibrary library;
    Dl_info hash{};
    if (::dladdr(reinterpret_cast<void *>(&GenerateHash), &hash) == 0 || hash.dli_fname == nullptr) {
        std::strcpy(library.path, "(unknown)");
        return library;
    }
    // The loader gives the name it opened: with the library installed as an
    // alternative, a link to a link to the file that actually seals.
    if (::realpath(hash.dli_fname, library.path) == nullptr) {
        std::strncpy(library.path, hash.dli_fname, sizeof library.path - 1);
        library.path[sizeof library.path - 1] = '\0';
    }
    // The marker counts only in the object that GenerateHash came from.
    const void *marker = ::dlsym(RTLD_DEFAULT, STAND_IN_MARKER);
    Dl_info markerInfo{};
    library.standIn = marker != nullptr && ::dladdr(marker, &markerInfo) != 0 && markerInfo.dli_fbase == hash.dli_fbase;
    return library;
}
