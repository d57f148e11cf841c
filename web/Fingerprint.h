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

#endif
