// FCGI_WEB_SERVER_ADDRS: the IPv4 addresses of the web servers that may
// connect to a responder on TCP, a comma-separated list in the responder's
// own environment. No list: any address.
#ifndef FASTCGI_WEB_SERVERS_H
#define FASTCGI_WEB_SERVERS_H

#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

inline constexpr const char *WEB_SERVERS_SETTING = "FCGI_WEB_SERVER_ADDRS";

// No standard container: it would bring the C++ runtime into every CGI start.
struct WebServers {
    in_addr_t addresses[64]; // in network order
    std::size_t count = 0;
};

// Reads the list. On an address that it cannot read (a part that is not
// four decimal numbers of 0 to 255 without leading zeros, such as
// 0127.0.0.1, which some readers take for octal; an empty part, between two
// commas or after a comma first or last) or more addresses than it keeps, it
// returns false with bad pointing at the part it refused and
// badLength its length: the responder then refuses to start rather than
// admit whom it should not.
bool readWebServers(const char *list, WebServers &servers, const char *&bad, std::size_t &badLength);

// Whether a TCP peer may connect. Once a list is given, only its addresses
// come in: an IPv4 peer of a socket bound to :: (::ffff:10.0.0.5) is
// checked as the IPv4 address it is, and any other IPv6 peer, which the list
// cannot name, is refused.
bool isWebServer(const WebServers &servers, const sockaddr_storage &peer);

#endif
