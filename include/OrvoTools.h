/* The order-hash calls that SealForm, SealProbe and OrvoSandbox make.
 *
 * C linkage, so the calls are bound by their plain names from C and C++ alike.
 * The inputs are pointers to const at every level, since the library only
 * reads them: a C++ caller can pass argv + 2, or an array of string literals,
 * and a literal key, without casts. (C has no implicit conversion from
 * char ** to const char *const *, so a C caller passing argv casts it.)
 * The hash comes back as a plain char * that the caller owns only in the sense
 * of having to hand it back: it is read, never changed, never freed directly. */
#ifndef ORVOTOOLS_H
#define ORVOTOOLS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Hashes the elements, in order, keyed with key. elements is an array of
 * zero-terminated texts ended by a null entry; it may hold the null entry
 * alone. Returns a new zero-terminated text of 64 lower-case hexadecimal
 * digits, to be given back with DestroyHash, or null when elements or key is
 * null, the key is empty, or memory runs out. */
char *GenerateHash(const char *const *elements, const char *key);

/* Takes back a text returned by GenerateHash. Null is accepted and ignored. */
void DestroyHash(char *hash);

#ifdef __cplusplus
}
#endif

#endif
