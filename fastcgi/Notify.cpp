#include "Notify.h"

#include "Kernel.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

int openNotifySocket(const char *address)
{
    if (address == nullptr || (address[0] != '/' && address[0] != '@'))
        return -1;
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(address);
    if (length >= sizeof peer.sun_path)
        return -1;
    std::memcpy(peer.sun_path, address, length);
    if (address[0] == '@')
        peer.sun_path[0] = '\0'; // abstract: its name is every byte given, and no terminator
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (address[0] == '/' ? 1 : 0));
    const auto fd = static_cast<int>(kernel(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd < 0)
        return -1;
    if (kernel(SYS_connect, fd, &peer, size) != 0) {
        kernel(SYS_close, fd);
        return -1;
    }
    return fd;
}

bool notifySystemd(int socket, const char *message, std::size_t size)
{
    if (socket < 0)
        return false;
    // A write on a connected datagram socket is one datagram; systemd reads
    // it whole or not at all.
    return kernel(SYS_write, socket, message, size) == static_cast<long>(size);
}
