// FCGI_WEB_SERVER_ADDRS as the responder reads it, and which peers it admits.
#include "WebServers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Fills zeroed storage with just a family and an address, so the port stays 0 and a verdict can
// rest on nothing else. The text has to be a valid dotted quad, as the conversion's result is not
// examined.
sockaddr_storage ipv4(const char *text)
{
    sockaddr_storage peer{};
    auto &in = reinterpret_cast<sockaddr_in &>(peer);
    in.sin_family = AF_INET;
    inet_pton(AF_INET, text, &in.sin_addr);
    return peer;
}

// A v4-mapped text keeps the family AF_INET6 and carries the IPv4 address in its last four bytes.
sockaddr_storage ipv6(const char *text)
{
    sockaddr_storage peer{};
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(peer);
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in6.sin6_addr);
    return peer;
}

TEST(WebServers, RefusesAListItCannotReadAndNamesThePart)
{
    // An empty `bad` differs from null: the list is refused, and the part at fault is the empty
    // one beside a comma.
    const struct {
        const char *list;
        const char *bad; // null: the list is read
    } cases[] = {
        {"10.0.0.5,127.0.0.1", nullptr},
        {"", nullptr},
        {"10.0.0.5,", ""},
        {"127.0.0.1,", ""},
        {"10.0.0.5,,10.0.0.6", ""},
        {",", ""},
        {"0.0.0.0,255.255.255.255", nullptr},
        {"0127.0.0.1", "0127.0.0.1"}, // octal to some readers
        {"10.0.0.5,10.00.0.1", "10.00.0.1"},
        {"10.0.0.256", "10.0.0.256"},
        {"10.0.0", "10.0.0"},
        {"10.0.0.1.2", "10.0.0.1.2"},
        {"10.0.0.5, 10.0.0.6", " 10.0.0.6"},
        {",10.0.0.5", ""},
        {"0x7f.0.0.1", "0x7f.0.0.1"},
        {"::1", "::1"},
        {"4294967296.0.0.1", "4294967296.0.0.1"},
    };
    for (const auto &c : cases) {
        WebServers servers;
        const char *bad = nullptr;
        std::size_t badLength = 0;
        const bool read = readWebServers(c.list, servers, bad, badLength);
        EXPECT_EQ(read, c.bad == nullptr) << c.list;
        // The part is compared by pointer and length, and only after a refusal that was expected;
        // a wrong verdict has already failed above.
        if (!read && c.bad != nullptr) {
            EXPECT_EQ(std::string(bad, badLength), c.bad) << c.list;
        }
    }
    std::string many;
    for (int i = 0; i < 65; ++i)
        many += (i == 0 ? "" : ",") + std::string("10.0.0.") + std::to_string(i);
    WebServers servers;
    const char *bad = nullptr;
    std::size_t badLength = 0;
    EXPECT_FALSE(readWebServers(many.c_str(), servers, bad, badLength)) << "65 addresses";
    EXPECT_EQ(std::string(bad, badLength), "10.0.0.64");
}

TEST(WebServers, AdmitsTheListedIpv4PeersAndTheirV4MappedForms)
{
    WebServers servers;
    const char *bad = nullptr;
    std::size_t badLength = 0;
    ASSERT_TRUE(readWebServers("10.0.0.5,127.0.0.1", servers, bad, badLength));
    EXPECT_TRUE(isWebServer(servers, ipv4("10.0.0.5")));
    EXPECT_TRUE(isWebServer(servers, ipv4("127.0.0.1")));
    EXPECT_FALSE(isWebServer(servers, ipv4("10.0.0.6")));
    EXPECT_TRUE(isWebServer(servers, ipv6("::ffff:10.0.0.5")));
    EXPECT_FALSE(isWebServer(servers, ipv6("::ffff:10.0.0.6")));
    EXPECT_FALSE(isWebServer(servers, ipv6("::1")));
    // The groups a00 and 5 are the bytes 10, 0, 0, 5, so comparing the last four bytes without the
    // ffff before them would admit this peer.
    EXPECT_FALSE(isWebServer(servers, ipv6("::a00:5"))); // 10.0.0.5 IPv4-compatible: not the same peer

    WebServers none;
    // A null list, as getenv gives for an unset variable, reads successfully and restricts neither
    // family.
    ASSERT_TRUE(readWebServers(nullptr, none, bad, badLength));
    EXPECT_TRUE(isWebServer(none, ipv4("192.0.2.1")));
    EXPECT_TRUE(isWebServer(none, ipv6("2001:db8::1")));
}

} // namespace
