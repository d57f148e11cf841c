#ifndef ORVO_TESTS_NOTIFY_SOCKET_H
#define ORVO_TESTS_NOTIFY_SOCKET_H

// A stand-in for systemd's notify socket: a responder started with
// NOTIFY_SOCKET=name sends its READY=1 and STATUS= lines here. An abstract
// socket (a name that begins with '@'), so that nothing is left on disk.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

struct NotifySocket {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string name;
    explicit NotifySocket(const std::string &prefix) : name("@" + prefix + std::to_string(::getpid()))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
                  0);
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;
    ~NotifySocket() { ::close(fd); }
    // The next message, or "" when none comes within the time.
    std::string next(std::chrono::milliseconds within) const
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) != 1)
            return "";
        char buffer[1024];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }
};

#endif
