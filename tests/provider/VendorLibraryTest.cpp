// The vendors' order-hash libraries (VendorHash.c) in the stand-in's place:
// SealProbe prints each one's own hash, as Python makes it, for any elements;
// no hash (status 2) for an empty key or a missing licence; and SealForm as
// CGI, confined, seals with their hash or not at all.
#include "Process.h"
#include "TestSite.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const std::string KEY = "0123456789abcdef0123456789abcdef";
// The stand-in's hash of A1001 and 12.50.
const std::string STAND_IN_HASH = "3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3";

// What SealForm as CGI, confined, does with a vendor's library, which it
// called once before confining itself. Its habit's calls on every later call:
enum class Confined {
    Seals,   // none that the filter refuses: a local time (the zone read at the first call)
    Refused, // one that the filter refuses: clone3, socket, openat
    // getpid, which OpenSSL's generator asks on every draw to notice a fork,
    // and which the CGI filter does not allow today: harmless, but whether it
    // is allowed is the filter's to say, so only the hash, if any, is checked
    Undecided,
};

struct Vendor {
    const char *habit; // vendor_hmac.py's name for its hash
    const char *file;  // the library's own file
    Confined confined;
};

const Vendor VENDORS[] = {
    {"nonce", VENDOR_NONCE, Confined::Undecided},     {"thread", VENDOR_THREAD, Confined::Refused},
    {"syslog", VENDOR_SYSLOG, Confined::Refused},     {"licence", VENDOR_LICENCE, Confined::Refused},
    {"clock", VENDOR_CLOCK, Confined::Seals},
};

std::string inPlace(const std::string &file)
{
    return "LD_LIBRARY_PATH=" + (std::filesystem::path(file).parent_path() / "in-place").string();
}

// The vendor's hash, made by Python alone.
std::string vendorHash(const char *habit, const std::string &key, const std::vector<std::string> &elements)
{
    ProcessRun run{{PYTHON_EXECUTABLE, VENDOR_HMAC, habit, key}, {}, "", ""};
    run.argv.insert(run.argv.end(), elements.begin(), elements.end());
    run.memcheck = false;
    const ProcessResult result = runProcess(run);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.size(), 65u) << result.out;
    return result.out.substr(0, 64);
}

ProcessResult probe(const std::string &file, const std::string &key, const std::vector<std::string> &elements)
{
    ProcessRun run{{SEALPROBE, key}, {inPlace(file)}, "", ""};
    run.argv.insert(run.argv.end(), elements.begin(), elements.end());
    return runProcess(run);
}

TEST(VendorLibrary, SealProbePrintsEachVendorsOwnHash)
{
    const std::vector<std::vector<std::string>> cases = {
        {"A1001", "12.50"},
        {""},
        {"", "A1001", ""},
        {"caf\xc3\xa9", "\xff\x80", "\x7f"},
        // Framing: the same bytes cut otherwise must hash otherwise.
        {"1:a,", "b"},
        {"1:a", ",b"},
        {std::string(5000, 'x')},
    };
    for (const Vendor &vendor : VENDORS) {
        SCOPED_TRACE(vendor.habit);
        for (const std::vector<std::string> &elements : cases) {
            SCOPED_TRACE(::testing::PrintToString(elements));
            const ProcessResult result = probe(vendor.file, KEY, elements);
            EXPECT_EQ(result.out, "Hash value:  " + vendorHash(vendor.habit, KEY, elements) + "\n") << result.err;
            EXPECT_EQ(result.status, 0);
        }
    }
}

// So that a page sealed by the wrong library is caught: no two hash alike.
TEST(VendorLibrary, EveryVendorsHashDiffersFromTheOthersAndTheStandIns)
{
    std::set<std::string> seen{STAND_IN_HASH};
    for (const Vendor &vendor : VENDORS)
        EXPECT_TRUE(seen.insert(vendorHash(vendor.habit, KEY, {"A1001", "12.50"})).second) << vendor.habit;
}

TEST(VendorLibrary, AnEmptyKeyGivesNoHash)
{
    for (const Vendor &vendor : VENDORS) {
        SCOPED_TRACE(vendor.habit);
        const ProcessResult result = probe(vendor.file, "", {"A1001"});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error generating hash!\n");
    }
}

// No element at all, which no command line can ask for: the call itself.
TEST(VendorLibrary, TheCallsHashNoElementAndRefuseANullListOrKey)
{
    for (const Vendor &vendor : VENDORS) {
        SCOPED_TRACE(vendor.habit);
        void *library = dlopen(vendor.file, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        using Generate = char *(*)(const char *const *, const char *);
        using Destroy = void (*)(char *);
        const auto generate = reinterpret_cast<Generate>(dlsym(library, "GenerateHash"));
        const auto destroy = reinterpret_cast<Destroy>(dlsym(library, "DestroyHash"));
        ASSERT_NE(generate, nullptr);
        ASSERT_NE(destroy, nullptr);
        const char *none[] = {nullptr};
        char *hash = generate(none, KEY.c_str());
        ASSERT_NE(hash, nullptr);
        EXPECT_EQ(std::string(hash), vendorHash(vendor.habit, KEY, {}));
        destroy(hash);
        const char *elements[] = {"A1001", nullptr};
        EXPECT_EQ(generate(nullptr, KEY.c_str()), nullptr);
        EXPECT_EQ(generate(elements, nullptr), nullptr);
        destroy(nullptr);
        dlclose(library);
    }
}

// The guests' build of the licence library reads VENDOR_GUEST_LICENCE,
// which this machine lacks.
TEST(VendorLibrary, WithoutItsLicenceTheLicenceLibraryGivesNoHash)
{
    struct stat status;
    if (stat(VENDOR_GUEST_LICENCE, &status) == 0)
        GTEST_SKIP() << VENDOR_GUEST_LICENCE << " is there on this machine";
    const ProcessResult result = probe(VENDOR_LICENCE_GUEST, KEY, {"A1001", "12.50"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "Error generating hash!\n");
}

std::string orderHashOn(const std::string &page)
{
    const std::string field = "name=\"OrderHash\" value=\"";
    const std::size_t at = page.find(field);
    return at == std::string::npos ? "(none)" : page.substr(at + field.size(), 64);
}

// Whatever the library's habit, a page is sealed with its hash or not at all;
// those whose habits need only what the CGI filter allows seal every order.
TEST(VendorLibrary, SealFormAsCgiSealsWithTheVendorsHashOrNotAtAll)
{
    const std::string order = "OrvoUrl=u&OrderNumber=A1001&Amount=12.50&Name=Ren%C3%A9e";
    for (const Vendor &vendor : VENDORS) {
        SCOPED_TRACE(vendor.habit);
        SiteMode mode;
        mode.fastCgi = false;
        mode.memcheck = false;
        TestSite site(SEALFORM, mode);
        site.setSecret(KEY);
        const ProcessResult sealed =
            site.post(requestOf({inPlace(vendor.file), "CONTENT_LENGTH=" + std::to_string(order.size())}, order));
        const std::string hash = orderHashOn(sealed.out);
        const std::string expected = vendorHash(vendor.habit, KEY, {"A1001", "12.50", "Ren\xc3\xa9" "e"});
        EXPECT_TRUE(hash == expected || (hash == "(none)" && sealed.status != 0))
            << "status " << sealed.status << ", hash " << hash << "\n" << sealed.out;
        bool confined = !underEmulation();
#if defined(ORVO_SANITIZE)
        confined = false; // the sanitizer build leaves confinement out
#endif
        if (vendor.confined == Confined::Seals || !confined) {
            EXPECT_EQ(sealed.status, 0) << sealed.err;
            EXPECT_EQ(hash, expected);
        } else if (vendor.confined == Confined::Refused) {
            EXPECT_NE(sealed.status, 0);
            EXPECT_EQ(hash, "(none)");
        }
    }
}

} // namespace
