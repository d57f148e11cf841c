/* Order-hash libraries as payment providers' vendors write them: the same two
 * calls as the stand-in, each with a keyed hash of its own (so that a page
 * sealed by the wrong library is caught) and one habit that it keeps on every
 * call, not only the first. One source; the build picks the habit:
 *
 *   VENDOR_HABIT_NONCE    HMAC-SHA-384 through OpenSSL's libcrypto, and a
 *                         RAND_bytes nonce drawn (not hashed) per call
 *   VENDOR_HABIT_THREAD   HMAC-SHA3-256, computed on a worker thread of its own
 *   VENDOR_HABIT_SYSLOG   HMAC-SHA-512/256, and a syslog line per call
 *   VENDOR_HABIT_LICENCE  HMAC-SHA3-512, after reading its licence file
 *                         (VENDOR_LICENCE_FILE, fixed at build time); no
 *                         licence, no hash
 *   VENDOR_HABIT_CLOCK    HMAC-SHA3-384, and a local time stamp per call
 *
 * Every hash is keyed with the key's bytes, over the elements framed as the
 * stand-in frames them (netstrings), cut to its first 32 bytes, as 64
 * lower-case hex digits (tests/provider/vendor_hmac.py makes the same with
 * Python's hmac). Null for a null list or key, an empty key, no memory, or
 * a habit that failed. */
#include "OrvoTools.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(VENDOR_HABIT_NONCE)
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#else
#include <nettle/hmac.h>
#include <nettle/nettle-meta.h>
#include <nettle/sha2.h>
#include <nettle/sha3.h>
#endif
#if defined(VENDOR_HABIT_THREAD)
#include <pthread.h>
#elif defined(VENDOR_HABIT_SYSLOG)
#include <pthread.h>
#include <syslog.h>
#elif defined(VENDOR_HABIT_CLOCK)
#include <time.h>
#endif

#define VENDOR_EXPORT __attribute__((visibility("default")))

enum { DIGEST_BYTES = 32 };

/* --- The keyed hash --------------------------------------------------------- */

#if defined(VENDOR_HABIT_NONCE)

/* A vendor on OpenSSL 3: the MAC fetched by name on every call. */
static int keyedHash(const char *const *elements, const char *key, uint8_t digest[DIGEST_BYTES])
{
    EVP_MAC *mac = EVP_MAC_fetch(NULL, "HMAC", NULL);
    EVP_MAC_CTX *ctx = mac != NULL ? EVP_MAC_CTX_new(mac) : NULL;
    char digestName[] = "SHA384";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    int ok = ctx != NULL && EVP_MAC_init(ctx, (const unsigned char *)key, strlen(key), params) == 1;
    for (const char *const *element = elements; ok && *element != NULL; ++element) {
        const size_t length = strlen(*element);
        char digits[24];
        const int n = snprintf(digits, sizeof digits, "%zu:", length);
        ok = EVP_MAC_update(ctx, (const unsigned char *)digits, (size_t)n) == 1 &&
             EVP_MAC_update(ctx, (const unsigned char *)*element, length) == 1 &&
             EVP_MAC_update(ctx, (const unsigned char *)",", 1) == 1;
    }
    unsigned char full[EVP_MAX_MD_SIZE];
    size_t got = 0;
    ok = ok && EVP_MAC_final(ctx, full, &got, sizeof full) == 1 && got >= DIGEST_BYTES;
    if (ok)
        memcpy(digest, full, DIGEST_BYTES);
    OPENSSL_cleanse(full, sizeof full);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return ok;
}

#else

#if defined(VENDOR_HABIT_THREAD)
#define VENDOR_DIGEST nettle_sha3_256
#elif defined(VENDOR_HABIT_SYSLOG)
#define VENDOR_DIGEST nettle_sha512_256
#elif defined(VENDOR_HABIT_LICENCE)
#define VENDOR_DIGEST nettle_sha3_512
#elif defined(VENDOR_HABIT_CLOCK)
#define VENDOR_DIGEST nettle_sha3_384
#else
#error "no VENDOR_HABIT_... chosen"
#endif

/* Room for any of the digests above: SHA3-224's state is the largest of
 * the SHA-3 family, SHA-512's that of SHA-512/256. */
typedef union {
    struct sha3_224_ctx sha3;
    struct sha512_ctx sha512;
} HashState;

static int keyedHash(const char *const *elements, const char *key, uint8_t digest[DIGEST_BYTES])
{
    const struct nettle_hash *hash = &VENDOR_DIGEST;
    if (hash->context_size > sizeof(HashState) || hash->digest_size < DIGEST_BYTES)
        return 0;
    HashState outer, inner, state;
    hmac_set_key(&outer, &inner, &state, hash, strlen(key), (const uint8_t *)key);
    for (const char *const *element = elements; *element != NULL; ++element) {
        const size_t length = strlen(*element);
        char digits[24];
        const int n = snprintf(digits, sizeof digits, "%zu:", length);
        hmac_update(&state, hash, (size_t)n, (const uint8_t *)digits);
        hmac_update(&state, hash, length, (const uint8_t *)*element);
        hmac_update(&state, hash, 1, (const uint8_t *)",");
    }
    hmac_digest(&outer, &inner, &state, hash, DIGEST_BYTES, digest);
    return 1;
}

#endif

/* --- The habit, on every call --------------------------------------------- */

#if defined(VENDOR_HABIT_NONCE)

static int habit(void)
{
    unsigned char nonce[16];
    const int drawn = RAND_bytes(nonce, sizeof nonce) == 1;
    OPENSSL_cleanse(nonce, sizeof nonce);
    return drawn;
}

#elif defined(VENDOR_HABIT_SYSLOG)

static pthread_once_t logOpened = PTHREAD_ONCE_INIT;

static void openLog(void) { openlog("VendorSyslog", LOG_PID, LOG_USER); }

static int habit(void)
{
    pthread_once(&logOpened, openLog);
    /* Never the key or the elements: only that a hash was asked for. */
    syslog(LOG_INFO, "order hash requested");
    return 1;
}

#elif defined(VENDOR_HABIT_LICENCE)

static const char LICENCE_HEAD[] = "OrvoVendor licence 2\n";

static int habit(void)
{
    FILE *licence = fopen(VENDOR_LICENCE_FILE, "re");
    if (licence == NULL)
        return 0;
    char head[sizeof LICENCE_HEAD] = {0};
    const size_t got = fread(head, 1, sizeof head - 1, licence);
    fclose(licence);
    return got == sizeof head - 1 && memcmp(head, LICENCE_HEAD, got) == 0;
}

#elif defined(VENDOR_HABIT_CLOCK)

static int habit(void)
{
    const time_t now = time(NULL);
    struct tm local;
    char stamp[40];
    return localtime_r(&now, &local) != NULL && strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local) > 0;
}

#else

static int habit(void) { return 1; }

#endif

/* --- Where the hash is computed --------------------------------------------- */

#if defined(VENDOR_HABIT_THREAD)

struct Job {
    const char *const *elements;
    const char *key;
    uint8_t digest[DIGEST_BYTES];
    int ok;
};

static void *work(void *argument)
{
    struct Job *job = argument;
    job->ok = keyedHash(job->elements, job->key, job->digest);
    return NULL;
}

static int computeHash(const char *const *elements, const char *key, uint8_t digest[DIGEST_BYTES])
{
    struct Job job = {elements, key, {0}, 0};
    pthread_t worker;
    if (pthread_create(&worker, NULL, work, &job) != 0 || pthread_join(worker, NULL) != 0)
        return 0;
    memcpy(digest, job.digest, DIGEST_BYTES);
    return job.ok;
}

#else

static int computeHash(const char *const *elements, const char *key, uint8_t digest[DIGEST_BYTES])
{
    return keyedHash(elements, key, digest);
}

#endif

VENDOR_EXPORT char *GenerateHash(const char *const *elements, const char *key)
{
    if (elements == NULL || key == NULL || key[0] == '\0' || !habit())
        return NULL;
    uint8_t digest[DIGEST_BYTES];
    if (!computeHash(elements, key, digest))
        return NULL;
    char *hash = malloc(2 * DIGEST_BYTES + 1);
    if (hash == NULL)
        return NULL;
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < DIGEST_BYTES; ++i) {
        hash[2 * i] = hex[digest[i] >> 4];
        hash[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    hash[2 * DIGEST_BYTES] = '\0';
    return hash;
}

VENDOR_EXPORT void DestroyHash(char *hash) { free(hash); }
