// Which local users may ask the sealer: those named in ORVO_SEALER_CLIENTS
// (user names, separated by commas), and root. Unset, the socket file's own
// permissions decide alone.
#ifndef SEALER_PEERS_H
#define SEALER_PEERS_H

#include <optional>
#include <sys/types.h>
#include <vector>

inline constexpr const char *CLIENTS_SETTING = "ORVO_SEALER_CLIENTS";

// The users' ids, resolved once at start; none when the setting is unset.
// A name that is no user is said on standard error and left out, so that it
// allows no one.
std::optional<std::vector<uid_t>> allowedClients(const char *setting);

// Whether the peer at the other end of connection may ask; a refusal is one
// line on standard error.
bool peerAllowed(int connection, const std::optional<std::vector<uid_t>> &clients);

#endif
