// PLACEHOLDER (lead): replaced by the sealer branch's file on merge.
#include "HashLibrary.h"
#include <cstring>
#include <dlfcn.h>
bool openHashLibrary(HashLibrary &library, const char **why)
{
    void *handle = ::dlopen("libOrvoTools.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) { if (why) *why = ::dlerror(); return false; }
    library.handle = handle;
    library.generate = reinterpret_cast<char *(*)(const char *const *, const char *)>(::dlsym(handle, "GenerateHash"));
    library.destroy = reinterpret_cast<void (*)(char *)>(::dlsym(handle, "DestroyHash"));
    library.standIn = ::dlsym(handle, "OrvoToolsStandIn") != nullptr;
    return library.generate != nullptr && library.destroy != nullptr;
}
LibraryIdentity identifyLibrary(const void *function, bool standIn)
{
    LibraryIdentity identity;
    Dl_info info{};
    if (::dladdr(function, &info) != 0 && info.dli_fname != nullptr)
        std::strncpy(identity.path, info.dli_fname, sizeof identity.path - 1);
    identity.standIn = standIn;
    return identity;
}
