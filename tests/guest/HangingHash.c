/* An order-hash library whose GenerateHash never returns, as a provider's
 * library that waits on a lock or a server that never answers. The guest
 * test registers it in the stand-in's place and sees the sealer's timer end
 * the sealer, and the orders get the no-hash page, not a wait without end.
 *
 * Built twice: HangingHash hangs in every call, the sealer's first (the
 * secret's fingerprint, before it serves) included; with HANG_ON_ORDERS
 * (HangingOrders) only an order's call hangs, and the fingerprint's (its
 * elements "" and the label of web/Fingerprint.h) gets a hash, so that the
 * sealer serves and hangs within an order. */
#include "OrvoTools.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((visibility("default"))) char *GenerateHash(const char *const *elements, const char *key)
{
    (void)key;
#ifdef HANG_ON_ORDERS
    if (elements != NULL && elements[0] != NULL && elements[0][0] == '\0')
        return strdup("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
#else
    (void)elements;
#endif
    for (;;)
        pause();
}

__attribute__((visibility("default"))) void DestroyHash(char *hash) { free(hash); }
