// A secret's fingerprint: a short tag that tells two secrets apart, so that
// hosts can be compared and a rotation checked, while nothing of the secret
// can be learnt from it. It is the order hash of an empty element and a
// fixed label, keyed with the secret (an HMAC, one-way), cut to its first 16
// hexadecimal digits. The empty element keeps it apart from every order
// hash: a page hashes non-empty values alone, so no post, whatever its
// values, is sealed with a hash that begins with the fingerprint.
#ifndef WEB_FINGERPRINT_H
#define WEB_FINGERPRINT_H

#include <cstddef>

inline constexpr std::size_t FINGERPRINT_DIGITS = 16;

// The label hashed after the empty element: fixed, so that every program
// and host agrees.
inline constexpr const char *FINGERPRINT_LABEL = "orvokit secret fingerprint";

// Writes the fingerprint of key, zero-terminated, into tag; false (and an
// empty tag) when no hash could be made (an empty key, memory ran out).
bool secretFingerprint(const char *key, char (&tag)[FINGERPRINT_DIGITS + 1]);

// The same with the library's two calls given, for a program that loads the
// library itself (the sealer) rather than being linked against it.
inline bool secretFingerprintWith(char *(*generate)(const char *const *elements, const char *key),
                                  void (*destroy)(char *hash), const char *key,
                                  char (&tag)[FINGERPRINT_DIGITS + 1])
{
    tag[0] = '\0';
    const char *elements[] = {"", FINGERPRINT_LABEL, nullptr};
    char *hash = generate(elements, key);
    if (hash == nullptr)
        return false;
    std::size_t i = 0;
    for (; i < FINGERPRINT_DIGITS && hash[i] != '\0'; ++i)
        tag[i] = hash[i];
    tag[i] = '\0';
    destroy(hash);
    if (i < FINGERPRINT_DIGITS) // a hash too short to take one from
        tag[0] = '\0';
    return i == FINGERPRINT_DIGITS;
}

#endif
