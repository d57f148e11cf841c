#include "OrderHash.h"

namespace {

// At namespace scope and constant-initialized: a static in a function would
// bring the C++ runtime's guard calls into every CGI run.
HashLibrary library;
bool tried = false;
bool opened = false;
const char *openFailure = nullptr;

} // namespace

const HashLibrary *processHashLibrary(const char **why)
{
    if (!tried) {
        tried = true;
        opened = openHashLibrary(library, &openFailure);
    }
    if (!opened && why != nullptr)
        *why = openFailure != nullptr ? openFailure : "libOrvoTools.so.1 cannot be loaded";
    return opened ? &library : nullptr;
}

char *generateHash(const char *const *elements, const char *key)
{
    const HashLibrary *loaded = processHashLibrary();
    return loaded != nullptr ? loaded->generate(elements, key) : nullptr;
}

void destroyHash(char *hash)
{
    const HashLibrary *loaded = processHashLibrary();
    if (loaded != nullptr)
        loaded->destroy(hash);
}

void warmUpHashLibrary()
{
    const HashLibrary *loaded = processHashLibrary();
    if (loaded == nullptr || loaded->standIn)
        return;
    const char *elements[] = {"warm-up", nullptr};
    loaded->destroy(loaded->generate(elements, "orvokit library warm-up, no key"));
}
