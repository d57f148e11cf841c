#include "Fingerprint.h"

#include "OrvoTools.h"

bool secretFingerprint(const char *key, char (&tag)[FINGERPRINT_DIGITS + 1])
{
    return secretFingerprintWith(GenerateHash, DestroyHash, key, tag);
}
