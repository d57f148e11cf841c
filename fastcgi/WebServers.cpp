#include "WebServers.h"

#include <cstring>

namespace {

// The decimal number that the length bytes at text spell, when it is no more
// than 255 and has no leading zero.
bool parseByte(const char *text, std::size_t length, unsigned &number)
{
    if (length == 0 || length > 3 || (length > 1 && text[0] == '0'))
        return false;
    number = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        number = number * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return number <= 255;
}

// An IPv4 address written a.b.c.d, in network order.
bool parseAddress(const char *text, std::size_t length, in_addr_t &address)
{
    unsigned char bytes[4];
    std::size_t start = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        const void *dot = std::memchr(text + start, '.', length - start);
        const std::size_t end = dot != nullptr ? static_cast<std::size_t>(static_cast<const char *>(dot) - text) : length;
        unsigned value = 0;
        if (!parseByte(text + start, end - start, value) || (part < 3) != (dot != nullptr))
            return false;
        bytes[part] = static_cast<unsigned char>(value);
        start = end + 1;
    }
    std::memcpy(&address, bytes, sizeof address);
    return true;
}

} // namespace

bool readWebServers(const char *list, WebServers &servers, const char *&bad, std::size_t &badLength)
{
    servers.count = 0;
    const std::size_t listLength = list != nullptr ? std::strlen(list) : 0;
    for (std::size_t at = 0; at < listLength;) {
        const void *comma = std::memchr(list + at, ',', listLength - at);
        const std::size_t end =
            comma != nullptr ? static_cast<std::size_t>(static_cast<const char *>(comma) - list) : listLength;
        if (servers.count == sizeof servers.addresses / sizeof servers.addresses[0] ||
            !parseAddress(list + at, end - at, servers.addresses[servers.count])) {
            bad = list + at;
            badLength = end - at;
            return false;
        }
        ++servers.count;
        at = end + 1;
    }
    // A comma last leaves an empty item, as two together do: a typing slip
    // (an address lost, say), which the list does not pass over.
    if (listLength > 0 && list[listLength - 1] == ',') {
        bad = list + listLength;
        badLength = 0;
        return false;
    }
    return true;
}

bool isWebServer(const WebServers &servers, const sockaddr_storage &peer)
{
    if (servers.count == 0)
        return true;
    in_addr_t address;
    if (peer.ss_family == AF_INET) {
        address = reinterpret_cast<const sockaddr_in &>(peer).sin_addr.s_addr;
    } else {
        const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
        if (peer.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6))
            return false;
        std::memcpy(&address, &v6.s6_addr[12], sizeof address);
    }
    for (std::size_t i = 0; i < servers.count; ++i)
        if (servers.addresses[i] == address)
            return true;
    return false;
}
