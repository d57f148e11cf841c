// Telling systemd how the responder is, as sd_notify does, without
// libsystemd: a datagram to the socket that NOTIFY_SOCKET names (a path, or
// an abstract address written with a leading '@'). The socket is opened and
// connected before the responder confines itself; afterwards each message is
// a write on it, which the seccomp filter allows already, so nothing new is
// allowed for it.
#ifndef FASTCGI_NOTIFY_H
#define FASTCGI_NOTIFY_H

#include <cstddef>

inline constexpr const char *NOTIFY_SETTING = "NOTIFY_SOCKET";

// The connected socket, or -1 when NOTIFY_SOCKET is unset or unusable (the
// responder then runs as it would without systemd).
int openNotifySocket(const char *address);

// Sends one message ("READY=1\nSTATUS=..."); false when it did not go.
bool notifySystemd(int socket, const char *message, std::size_t size);

#endif
