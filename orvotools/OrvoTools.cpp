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

// Zeroes a secret's bytes for good: the empty assembly statement, which may
// read them, keeps the compiler from dropping the stores. It does what
// explicit_bzero does without importing it, a binding that every CGI start
// would pay for.
void wipe(void *data, size_t size)
{
    std::memset(data, 0, size);
    asm volatile("" : : "r"(data) : "memory");
}

// Nettle's compression keeps working copies of the hash state (the key's
// padded blocks, hashed) in its own stack frames, which nothing wipes. They
// lay below the caller's frame, where this function's frame now lies.
__attribute__((noinline)) void wipeStackBelow()
{
    unsigned char area[4096];
    wipe(area, sizeof area);
}

// Collects the framed message in a small buffer so that Nettle sees a few
// large updates rather than three tiny ones per element.
struct Message {
    hmac_sha256_ctx ctx;
    size_t used = 0;
    uint8_t buffer[4096];
};

void flush(Message &m)
{
    hmac_sha256_update(&m.ctx, m.used, m.buffer);
    m.used = 0;
}

void append(Message &m, const void *data, size_t size)
{
    if (size > sizeof m.buffer - m.used) {
        flush(m);
        if (size >= sizeof m.buffer) {
            hmac_sha256_update(&m.ctx, size, static_cast<const uint8_t *>(data));
            return;
        }
    }
    std::memcpy(m.buffer + m.used, data, size);
    m.used += size;
}

// One element as a netstring: "<length>:<bytes>,".
void appendElement(Message &m, const char *element)
{
    const size_t length = std::strlen(element);
    char digits[24];
    char *const end = digits + sizeof digits;
    char *start = end;
    *--start = ':';
    size_t n = length;
    do {
        *--start = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    append(m, start, static_cast<size_t>(end - start));
    append(m, element, length);
    append(m, ",", 1);
}

} // namespace

extern "C" ORVO_EXPORT char *GenerateHash(const char *const *elements, const char *key)
{
    if (elements == nullptr || key == nullptr || key[0] == '\0')
        return nullptr;

    Message m;
    hmac_sha256_set_key(&m.ctx, std::strlen(key), reinterpret_cast<const uint8_t *>(key));
    for (const char *const *element = elements; *element != nullptr; ++element)
        appendElement(m, *element);
    flush(m);

    uint8_t digest[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&m.ctx, sizeof digest, digest);
    // The state holds the key's padded blocks, hashed: enough to make any
    // hash without the key. Wiped, as the key's owner wipes the key.
    wipe(&m.ctx, sizeof m.ctx);

    char *hash = static_cast<char *>(std::malloc(2 * sizeof digest + 1));
    if (hash == nullptr) {
        wipe(digest, sizeof digest);
        wipeStackBelow();
        return nullptr;
    }
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof digest; ++i) {
        hash[2 * i] = hex[digest[i] >> 4];
        hash[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    hash[2 * sizeof digest] = '\0';
    wipe(digest, sizeof digest);
    wipeStackBelow();
    return hash;
}

extern "C" ORVO_EXPORT void DestroyHash(char *hash)
{
    std::free(hash);
}

// Exported by the stand-in alone, so that the programs can tell an operator
// that orders are sealed with it (the provider's order interface refuses
// its hashes): a provider's library put in its place has no such symbol.
extern "C" ORVO_EXPORT const char OrvoToolsStandIn[] = "the orvokit stand-in";
