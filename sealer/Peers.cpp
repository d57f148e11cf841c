/*
 * Turns the comma-separated client setting into user ids once, then judges each connection by the
 * user id the kernel reports for its peer. The list's optional carries a distinction that both
 * functions share: no list at all lets every peer pass, while an empty list lets only root pass.
 */
#include "Peers.h"

#include "Sealing.h"
#include "StandardError.h"

#include <algorithm>
#include <pwd.h>
#include <string>
#include <sys/socket.h>

std::optional<std::vector<uid_t>> allowedClients(const char *setting)
{
    if (setting == nullptr) {
        sayOnStandardError({SEALER_NAME, ": ", CLIENTS_SETTING,
                            " is not set: every process that may open the socket file may ask for hashes"});
        return std::nullopt;
    }
    std::vector<uid_t> clients;
    const std::string list = setting;
    // "a,,b" gives "a", an empty name that is skipped, then "b". Spaces are not trimmed, so " b"
    // is looked up with its space.
    std::size_t at = 0;
    while (at <= list.size()) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const std::string name = list.substr(at, comma - at);
        at = comma + 1;
        if (name.empty())
            continue;
        if (const passwd *user = ::getpwnam(name.c_str()))
            clients.push_back(user->pw_uid);
        else
            sayOnStandardError({SEALER_NAME, ": ", CLIENTS_SETTING, ": no user \"", name, "\": it is not allowed"});
    }
    return clients;
}

bool peerAllowed(int connection, const std::optional<std::vector<uid_t>> &clients)
{
    if (!clients)
        return true;
    // The kernel fills this in for a Unix socket, so the peer's own words play no part.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        sayOnStandardError({SEALER_NAME, ": refused a connection whose user cannot be told"});
        return false;
    }
    if (peer.uid == 0 || std::find(clients->begin(), clients->end(), peer.uid) != clients->end())
        return true;
    // Null for an id with no passwd entry; the line then gives the numbers alone.
    const passwd *user = ::getpwuid(peer.uid);
    sayOnStandardError({SEALER_NAME, ": refused a connection of user ", user != nullptr ? user->pw_name : "",
                        user != nullptr ? " " : "", "(uid ", std::to_string(peer.uid), ", pid ",
                        std::to_string(peer.pid), "): not among ", CLIENTS_SETTING});
    return false;
}
