// A hash from the order-hash library, owned: given back with DestroyHash on
// every way out.
#ifndef WEB_HASH_H
#define WEB_HASH_H

#include "OrvoTools.h"
#include "Wipe.h"

#include <cstring>
#include <memory>

struct HashDeleter {
    void operator()(char *hash) const { DestroyHash(hash); }
};

// SealForm's hash: it goes out on the page.
using Hash = std::unique_ptr<char, HashDeleter>;

struct WipingHashDeleter {
    void operator()(char *hash) const
    {
        if (hash != nullptr)
            wipe(hash, std::strlen(hash));
        DestroyHash(hash);
    }
};

// A hash that must not outlive its use: the one the sandbox expects for a
// post is a valid seal of that post, of a forgery's too.
using WipedHash = std::unique_ptr<char, WipingHashDeleter>;

// The stand-in's marker (orvotools/SealingLibrary.h), bound weakly: null
// where another library stands in its place. A data symbol, bound by the
// loader as it starts the program, which costs a CGI run far less than a
// hash would.
extern "C" __attribute__((weak)) const char OrvoToolsStandIn[];

// A provider's library may set itself up on its first call: read a file of
// its own, ask for random bytes, learn the kernel's name. A confined program
// may do none of that, and the call would kill it, so the program makes a
// first call before it confines itself, with a fixed key and element, and
// gives the hash back unused. The stand-in needs no setting up: a CGI run
// does not pay for a hash that it would throw away.
inline void warmUpHashLibrary()
{
    if (OrvoToolsStandIn != nullptr)
        return;
    const char *elements[] = {"warm-up", nullptr};
    DestroyHash(GenerateHash(elements, "orvokit library warm-up, no key"));
}

#endif
