/* A payment provider's order-hash library, as the tests stand it in for the
 * real one: the same two calls, another hash, and the habits of a library
 * that sets itself up on its first call. It reads a settings file of its own
 * (provider-settings, beside its own file), asks the kernel for random
 * bytes and for its name; a program that confines itself before that first
 * call is refused, or killed, there.
 *
 * The hash: HMAC-SHA-512 keyed with the key's bytes, over the elements framed
 * as the stand-in frames them (netstrings), cut to its first 32 bytes, as 64
 * lower-case hex digits. Null for a null list or key, an empty key, no
 * memory, or a setting-up that failed. */
#include "OrvoTools.h"

#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <nettle/hmac.h>
#include <nettle/sha2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/utsname.h>

#define PROVIDER_EXPORT __attribute__((visibility("default")))

/* What the settings file must begin with. */
static const char SETTINGS_HEAD[] = "ProviderHash settings 7\n";

/* 0 before the first call, 1 set up, -1 failed for good. */
static int state = 0;

static int setUp(void)
{
    /* Beside the library's own file, wherever it is installed and whatever
     * link it was loaded through. */
    Dl_info self;
    char path[PATH_MAX + sizeof "/provider-settings"];
    if (dladdr((void *)setUp, &self) == 0 || realpath(self.dli_fname, path) == NULL)
        return -1;
    strcpy(strrchr(path, '/') + 1, "provider-settings");
    FILE *settings = fopen(path, "re");
    if (settings == NULL)
        return -1;
    char head[sizeof SETTINGS_HEAD] = {0};
    const size_t got = fread(head, 1, sizeof head - 1, settings);
    fclose(settings);
    if (got != sizeof head - 1 || memcmp(head, SETTINGS_HEAD, got) != 0)
        return -1;
    unsigned char seed[16];
    if (getrandom(seed, sizeof seed, 0) != (ssize_t)sizeof seed)
        return -1;
    struct utsname system;
    if (uname(&system) != 0)
        return -1;
    return 1;
}

static void appendElement(struct hmac_sha512_ctx *ctx, const char *element)
{
    const size_t length = strlen(element);
    char digits[24];
    const int n = snprintf(digits, sizeof digits, "%zu:", length);
    hmac_sha512_update(ctx, (size_t)n, (const uint8_t *)digits);
    hmac_sha512_update(ctx, length, (const uint8_t *)element);
    hmac_sha512_update(ctx, 1, (const uint8_t *)",");
}

PROVIDER_EXPORT char *GenerateHash(const char *const *elements, const char *key)
{
    if (state == 0)
        state = setUp();
    if (state < 0 || elements == NULL || key == NULL || key[0] == '\0')
        return NULL;
    struct hmac_sha512_ctx ctx;
    hmac_sha512_set_key(&ctx, strlen(key), (const uint8_t *)key);
    for (const char *const *element = elements; *element != NULL; ++element)
        appendElement(&ctx, *element);
    uint8_t digest[32];
    hmac_sha512_digest(&ctx, sizeof digest, digest);
    char *hash = malloc(2 * sizeof digest + 1);
    if (hash == NULL)
        return NULL;
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof digest; ++i) {
        hash[2 * i] = hex[digest[i] >> 4];
        hash[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    hash[2 * sizeof digest] = '\0';
    return hash;
}

PROVIDER_EXPORT void DestroyHash(char *hash) { free(hash); }
