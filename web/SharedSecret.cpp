#include "SharedSecret.h"

#include "FileDescriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t SECRET_LENGTH = 32;

} // namespace

SecretReading readSharedSecret(const char *path, std::optional<SharedSecret> &secret)
{
    secret.reset();
    SecretReading reading{path, 0, 0};
    const FileDescriptor file{::open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        reading.error = errno;
        return reading;
    }

    // A buffer whose size the compiler sees, so that a hardened build checks
    // the reads against it; wiped before it goes.
    char buffer[SECRET_LENGTH];
    std::size_t got = 0;
    while (got < SECRET_LENGTH) {
        const ssize_t n = ::read(file.fd, buffer + got, SECRET_LENGTH - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            reading.error = errno; // such as the path being a folder
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    reading.length = got;
    if (got == SECRET_LENGTH) {
        // Copied byte by byte straight into the secret's own place. A copy
        // of the record made on the way, or the bytes left in vector
        // registers by a block copy (which the loader's lazy binding saves
        // on the stack at the next first call), would stay behind where no
        // destructor wipes them.
        volatile char *const text = secret.emplace().text;
        for (std::size_t i = 0; i < SECRET_LENGTH; ++i)
            text[i] = buffer[i];
        text[SECRET_LENGTH] = '\0'; // a zero byte among the 32 ends the text earlier
    }
    wipe(buffer, sizeof buffer);
    return reading;
}
