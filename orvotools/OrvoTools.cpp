// Our stand-in for the payment provider's order-hash library.
//
// The hash is HMAC-SHA-256 keyed with the key's bytes, over the elements in
// order, each framed as a netstring ("<length>:<bytes>,") so that element
// boundaries are part of what is signed: ["ab","c"] and ["a","bc"] differ.
// The result is 64 lower-case hex digits.
//
// The library is loaded by every CGI request, so it avoids the C++ runtime
// entirely (it is linked as C, against nothing but libc) and carries Nettle
// inside it rather than loading libnettle.so at each start.
#include "OrvoTools.h"

#include <nettle/hmac.h>
#include <nettle/sha2.h>

#include <cstdlib>
#include <cstring>

#define ORVO_EXPORT __attribute__((visibility("default")))

namespace {

// Writes the decimal digits of n into the end of buf and returns where they start.
char *formatLength(size_t n, char *end)
{
    char *p = end;
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return p;
}

void hashElement(hmac_sha256_ctx *ctx, const char *element)
{
    const size_t length = std::strlen(element);
    char digits[24];
    char *end = digits + sizeof digits;
    char *start = formatLength(length, end - 1);
    *(end - 1) = ':';
    hmac_sha256_update(ctx, static_cast<size_t>(end - start), reinterpret_cast<const uint8_t *>(start));
    hmac_sha256_update(ctx, length, reinterpret_cast<const uint8_t *>(element));
    hmac_sha256_update(ctx, 1, reinterpret_cast<const uint8_t *>(","));
}

} // namespace

extern "C" ORVO_EXPORT char *GenerateHash(const char *const *elements, const char *key)
{
    if (elements == nullptr || key == nullptr || key[0] == '\0')
        return nullptr;

    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, std::strlen(key), reinterpret_cast<const uint8_t *>(key));
    for (const char *const *element = elements; *element != nullptr; ++element)
        hashElement(&ctx, *element);

    uint8_t digest[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&ctx, sizeof digest, digest);

    char *hash = static_cast<char *>(std::malloc(2 * sizeof digest + 1));
    if (hash == nullptr)
        return nullptr;
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof digest; ++i) {
        hash[2 * i] = hex[digest[i] >> 4];
        hash[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    hash[2 * sizeof digest] = '\0';
    return hash;
}

extern "C" ORVO_EXPORT void DestroyHash(char *hash)
{
    std::free(hash);
}
