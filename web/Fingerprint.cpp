#include "Fingerprint.h"

#include "Hash.h"

bool secretFingerprint(const char *key, char (&tag)[FINGERPRINT_DIGITS + 1])
{
    tag[0] = '\0';
    const char *elements[] = {"", FINGERPRINT_LABEL, nullptr};
    const Hash hash(generateHash(elements, key));
    if (!hash)
        return false;
    for (std::size_t i = 0; i < FINGERPRINT_DIGITS; ++i)
        tag[i] = hash.get()[i];
    tag[FINGERPRINT_DIGITS] = '\0';
    return true;
}
