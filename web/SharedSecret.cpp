#include "SharedSecret.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t SECRET_LENGTH = 32;

// A file descriptor closed on every way out.
struct FileDescriptor {
    int fd;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::optional<SharedSecret> getSharedSecret(const char *path)
{
    FileDescriptor file{::open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return std::nullopt;

    SharedSecret secret;
    char *const buffer = secret.text;
    std::size_t got = 0;
    while (got < SECRET_LENGTH) {
        const ssize_t n = ::read(file.fd, buffer + got, SECRET_LENGTH - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // end of file, or an error such as the path being a folder
        got += static_cast<std::size_t>(n);
    }
    if (got != SECRET_LENGTH)
        return std::nullopt;
    buffer[SECRET_LENGTH] = '\0'; // a zero byte among the 32 ends the text earlier
    return secret;
}
