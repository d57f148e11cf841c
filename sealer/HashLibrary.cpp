#include "HashLibrary.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <sys/sysmacros.h>

// The stand-in's marker, which it alone exports (orvotools/exports.map), so
// that no program needs anything of the library at build time to tell it.
namespace {
constexpr const char *MARKER = "OrvoToolsStandIn";

// Whether two addresses lie in the loadable segments of one loaded object:
// one walk over the loaded objects' program headers. Two dladdr calls
// would tell the same at a CGI start's cost of four times the instructions
// (each also looks for the nearest symbol, and binds a loader call of its own).
struct SameObject {
    std::uintptr_t a, b;
    bool same = false;
};

bool holds(const dl_phdr_info &object, std::uintptr_t address)
{
    for (int i = 0; i < object.dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = object.dlpi_phdr[i];
        const std::uintptr_t start = object.dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && start <= address && address - start < segment.p_memsz)
            return true;
    }
    return false;
}

int checkObject(dl_phdr_info *object, std::size_t, void *data)
{
    auto &question = *static_cast<SameObject *>(data);
    if (!holds(*object, question.a))
        return 0; // on to the next object
    question.same = holds(*object, question.b);
    return 1; // the object that holds a: done
}

bool inSameObject(const void *a, const void *b)
{
    SameObject question{reinterpret_cast<std::uintptr_t>(a), reinterpret_cast<std::uintptr_t>(b)};
    ::dl_iterate_phdr(checkObject, &question);
    return question.same;
}

} // namespace

bool openHashLibrary(HashLibrary &library, const char **why)
{
    library = HashLibrary{};
    void *handle = ::dlopen(HASH_LIBRARY_NAME, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        *why = ::dlerror();
        return false;
    }
    void *generate = ::dlsym(handle, "GenerateHash");
    void *destroy = generate != nullptr ? ::dlsym(handle, "DestroyHash") : nullptr;
    if (generate == nullptr || destroy == nullptr) {
        *why = ::dlerror(); // says which call is missing; read before dlclose clears it
        static char missing[256];
        std::snprintf(missing, sizeof missing, "%s", *why != nullptr ? *why : "GenerateHash or DestroyHash missing");
        *why = missing;
        ::dlclose(handle);
        return false;
    }
    library.standIn = isStandIn(handle, generate);
    library.handle = handle;
    library.generate = reinterpret_cast<char *(*)(const char *const *, const char *)>(generate);
    library.destroy = reinterpret_cast<void (*)(char *)>(destroy);
    return true;
}

bool isStandIn(void *scope, const void *generate)
{
    // dlsym searches the library's own dependencies too: the marker counts
    // only in the object that GenerateHash came from.
    const void *marker = ::dlsym(scope, MARKER);
    return marker != nullptr && inSameObject(generate, marker);
}

LibraryIdentity identifyLibrary(const void *function, bool standIn)
{
    LibraryIdentity identity;
    identity.standIn = standIn;
    std::strcpy(identity.path, "(unknown)");
    std::FILE *maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr)
        return identity;
    const auto address = reinterpret_cast<std::uintptr_t>(function);
    // "start-end perms offset major:minor inode   path", the path last and
    // possibly holding blanks (or ending in " (deleted)"). A line is read
    // into a fixed buffer, not a std::string: that alone would link the C++
    // runtime into the web programs, and set it up at every CGI start. The
    // buffer holds the fields and a path as long as identity.path takes; a
    // longer line is read on to its end, its fields kept, its path not.
    char line[PATH_MAX + 128];
    bool continued = false; // the rest of a line too long for the buffer
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        std::size_t length = std::strlen(line);
        const bool whole = (length > 0 && line[length - 1] == '\n') || std::feof(maps);
        const bool head = !continued;
        continued = !whole;
        if (!head)
            continue;
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        std::uintmax_t start = 0, end = 0, inode = 0;
        unsigned major = 0, minor = 0;
        int pathAt = 0;
        if (std::sscanf(line, "%jx-%jx %*s %*x %x:%x %ju %n", &start, &end, &major, &minor, &inode, &pathAt) == 5 &&
            start <= address && address < end) {
            if (whole && pathAt > 0 && line[pathAt] == '/' &&
                length - static_cast<std::size_t>(pathAt) < sizeof identity.path)
                std::strcpy(identity.path, line + pathAt);
            identity.device = makedev(major, minor);
            identity.inode = inode;
            break;
        }
    }
    std::fclose(maps);
    return identity;
}
