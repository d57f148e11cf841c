/* An order-hash library whose GenerateHash never returns, as a provider's
 * library that waits on a lock or a server that never answers. The guest
 * test registers it in the stand-in's place and sees the sealer's timer end
 * the sealer, and the orders get the no-hash page, not a wait without end. */
#include "OrvoTools.h"

#include <stdlib.h>
#include <unistd.h>

__attribute__((visibility("default"))) char *GenerateHash(const char *const *elements, const char *key)
{
    (void)elements;
    (void)key;
    for (;;)
        pause();
}

__attribute__((visibility("default"))) void DestroyHash(char *hash) { free(hash); }
