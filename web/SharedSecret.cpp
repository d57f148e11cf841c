#include "SharedSecret.h"

#include "FileDescriptor.h"
#include "Kernel.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>

namespace {

constexpr std::size_t SECRET_LENGTH = 32;

} // namespace

SecretReading readSharedSecret(const char *path, std::optional<SharedSecret> &secret)
{
    secret.reset();
    SecretReading reading{path, 0, 0};
    // Opened, read and closed straight through the kernel: a CGI run reads
    // the secret at every start, and each libc call would be one more
    // first-call binding (Kernel.h). openat is what libc's open makes.
    const FileDescriptor file{static_cast<int>(kernel(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC))};
    if (file.fd < 0) {
        reading.error = errno;
        return reading;
    }

    // A buffer of its own, wiped before it goes; no read goes past its end,
    // each asking for what is left of it.
    char buffer[SECRET_LENGTH];
    std::size_t got = 0;
    while (got < SECRET_LENGTH) {
        const long n = kernel(SYS_read, file.fd, buffer + got, SECRET_LENGTH - got);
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
