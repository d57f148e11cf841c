// What is left of the secret in a program's memory when it ends: the key's
// bytes, the padded key blocks and chaining values of the HMAC, and (for the
// sandbox) the hash it expected. SecretScan, preloaded, searches the whole
// writable memory of the process when the page goes out, after the hash is
// made, and at its exit, where a core dump or a later bug would find them. A known order value must still be found, so that a
// scan that saw nothing cannot pass.
#include "OrvoTools.h"
#include "Process.h"

#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <fstream>
#include <random>
#include <sstream>

namespace {

const std::string ORDER_NUMBER = "Order-5c1e7a93b2f04d68"; // stays in memory: the scan's control

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes)
        text.append({digits[c >> 4], digits[c & 15]});
    return text;
}

// A fresh printable secret each run, so that no copy can come from elsewhere.
std::string randomSecret()
{
    std::random_device random;
    std::string secret;
    for (int i = 0; i < 32; ++i)
        secret += static_cast<char>('!' + random() % 94);
    return secret;
}

std::string xorPad(const std::string &key, unsigned char pad)
{
    std::string block = key;
    for (char &c : block)
        c = static_cast<char>(c ^ pad);
    return block;
}

// SHA-256 reads its block as big-endian words, so a copy of them on the stack
// is the block with each group of four bytes reversed.
std::string asWords(const std::string &block)
{
    std::string words = block;
    for (std::size_t i = 0; i + 4 <= words.size(); i += 4)
        std::swap(words[i], words[i + 3]), std::swap(words[i + 1], words[i + 2]);
    return words;
}

// The chaining value after the padded key block: what an HMAC state holds.
std::string chainingValue(const std::string &key, unsigned char pad)
{
    std::string block(64, static_cast<char>(pad));
    for (std::size_t i = 0; i < key.size(); ++i)
        block[i] = static_cast<char>(key[i] ^ pad);
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, block.size(), reinterpret_cast<const uint8_t *>(block.data()));
    return std::string(reinterpret_cast<const char *>(ctx.state), sizeof ctx.state);
}

std::string patternsOf(const std::string &key)
{
    const std::pair<const char *, std::string> patterns[] = {
        {"the key", key},
        {"the key XOR ipad", xorPad(key, 0x36)},
        {"the key XOR opad", xorPad(key, 0x5c)},
        {"the key XOR ipad as words", asWords(xorPad(key, 0x36))},
        {"the key XOR opad as words", asWords(xorPad(key, 0x5c))},
        {"the inner chaining value", chainingValue(key, 0x36)},
        {"the outer chaining value", chainingValue(key, 0x5c)},
        {"the order number", ORDER_NUMBER},
    };
    std::string text;
    for (const auto &[name, bytes] : patterns)
        text += std::string(name) + "=" + hex(bytes) + ";";
    return text;
}

std::string hashOf(std::vector<const char *> values, const std::string &key)
{
    values.push_back(nullptr);
    char *hash = GenerateHash(values.data(), key.c_str());
    std::string text = hash;
    DestroyHash(hash);
    return text;
}

// Runs the program with the scanner and returns its report.
std::string leftovers(ProcessRun run, const std::string &patterns)
{
    TempDir reportDir;
    const std::string report = reportDir.path + "/report";
#if defined(ORVO_EMULATED)
    // Handed to the emulated program by qemu-user, not preloaded into qemu itself.
    run.env.push_back("QEMU_SET_ENV=LD_PRELOAD=" SECRET_SCAN);
#else
    run.env.push_back("LD_PRELOAD=" SECRET_SCAN);
#endif
    run.env.push_back("ORVO_SCAN_PATTERNS=" + patterns);
    run.env.push_back("ORVO_SCAN_REPORT=" + report);
    const ProcessResult result = runProcess(run);
    EXPECT_EQ(result.err, "");
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string FOUND_ONLY_THE_ORDER = "the order number\nscanned\n";

TEST(SecretWipe, SealFormLeavesNoKeyMaterialBehind)
{
    const std::string key = randomSecret();
    TempDir dir;
    dir.write("ss.txt", key + "\n");
    const std::string post = "OrvoUrl=u&OrderNumber=" + ORDER_NUMBER + "&Amount=12.50";
    const std::string report = leftovers(
        {{SEALFORM}, {"CONTENT_LENGTH=" + std::to_string(post.size())}, post, dir.path}, patternsOf(key));
    EXPECT_EQ(report, FOUND_ONLY_THE_ORDER);
}

TEST(SecretWipe, OrvoSandboxLeavesNoKeyMaterialNorTheHashItExpected)
{
    // A forged amount: the hash the sandbox expects for it is a valid seal
    // of the forgery, which must not outlive the check either.
    const std::string key = randomSecret();
    const std::string expected = hashOf({ORDER_NUMBER.c_str(), "0.01"}, key);
    const struct {
        const char *what;
        std::string amount;
    } cases[] = {{"as sealed", "12.50"}, {"a forged amount", "0.01"}};
    for (const auto &c : cases) {
        TempDir dir;
        dir.write("ss.txt", key);
        const std::string post = "OrderHash=" + hashOf({ORDER_NUMBER.c_str(), "12.50"}, key) +
                                 "&OrderNumber=" + ORDER_NUMBER + "&Amount=" + c.amount;
        // Its second half: a freed block's first bytes hold the allocator's own links.
        const std::string patterns = patternsOf(key) + "the expected hash=" + hex(expected.substr(32)) + ";";
        // Its ledger in its own folder: the valid post is recorded, as a merchant's would be.
        const std::string report = leftovers({{ORVOSANDBOX},
                                              {"CONTENT_LENGTH=" + std::to_string(post.size()),
                                               "ORVO_LEDGER=" + dir.path + "/ledger.sqlite3"},
                                              post,
                                              dir.path},
                                             patterns);
        EXPECT_EQ(report, FOUND_ONLY_THE_ORDER) << c.what;
    }
}

TEST(SecretWipe, SealProbeLeavesNoKeyMaterialBehind)
{
    const std::string key = randomSecret();
    const std::string report = leftovers({{SEALPROBE, key, ORDER_NUMBER}, {}, "", ""}, patternsOf(key));
    EXPECT_EQ(report, FOUND_ONLY_THE_ORDER);
}

} // namespace
