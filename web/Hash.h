// A hash from the order-hash library, owned: given back with DestroyHash on
// every way out.
#ifndef WEB_HASH_H
#define WEB_HASH_H

#include "OrderHash.h"
#include "Wipe.h"

#include <cstring>
#include <memory>

struct HashDeleter {
    void operator()(char *hash) const { destroyHash(hash); }
};

// SealForm's hash: it goes out on the page.
using Hash = std::unique_ptr<char, HashDeleter>;

struct WipingHashDeleter {
    void operator()(char *hash) const
    {
        if (hash != nullptr)
            wipe(hash, std::strlen(hash));
        destroyHash(hash);
    }
};

// A hash that must not outlive its use: the one the sandbox expects for a
// post is a valid seal of that post, of a forgery's too.
using WipedHash = std::unique_ptr<char, WipingHashDeleter>;

#endif
