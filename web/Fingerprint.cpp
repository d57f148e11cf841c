/*
 * Makes fingerprints with the order-hash library this process opens on demand.
 */
#include "Fingerprint.h"

#include "OrderHash.h"

bool secretFingerprint(const char *key, char (&tag)[FINGERPRINT_DIGITS + 1])
{
    return secretFingerprintWith(generateHash, destroyHash, key, tag);
}
