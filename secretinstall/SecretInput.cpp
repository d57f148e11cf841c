#include "SecretInput.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Enough to drain any secret file or the line of a password manager; a
// stream without end (yes, /dev/zero) is cut off here rather than read forever.
constexpr std::size_t MOST_FOLLOWING = 1 << 20;

// read() again after a signal; -1 on an error, 0 at the end.
ssize_t readSome(int fd, char *buffer, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

} // namespace

std::optional<SecretInput> readSecretInput(int fd, bool oneLine)
{
    SecretInput input;
    while (input.length < SECRET_LENGTH) {
        const ssize_t n = readSome(fd, input.bytes + input.length, SECRET_LENGTH - input.length);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return input;
        const bool lineEnded = oneLine && std::memchr(input.bytes + input.length, '\n', n) != nullptr;
        input.length += static_cast<std::size_t>(n);
        if (lineEnded)
            return input;
    }

    // A line end straight after the secret is how `echo` and editors end it.
    std::size_t following = 0;
    char first = '\0';
    char buffer[4096];
    while (following < MOST_FOLLOWING) {
        const ssize_t n = readSome(fd, buffer, sizeof buffer);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        if (following == 0)
            first = buffer[0];
        following += static_cast<std::size_t>(n);
        if (oneLine && std::memchr(buffer, '\n', n) != nullptr)
            break;
    }
    ::explicit_bzero(buffer, sizeof buffer);
    input.longer = following > 1 || (following == 1 && first != '\n');
    return input;
}

std::string secretProblem(const SecretInput &input)
{
    const std::string rule = "the secret must be 32 printable ASCII characters";
    if (input.length < SECRET_LENGTH)
        return "the input holds only " + std::to_string(input.length) + " bytes; " + rule;
    for (std::size_t i = 0; i < input.length; ++i) {
        const unsigned char byte = static_cast<unsigned char>(input.bytes[i]);
        if (byte >= 0x20 && byte <= 0x7e)
            continue;
        const char *what = byte == '\0'   ? "a zero byte"
                           : byte == '\n' ? "a line end"
                           : byte == '\r' ? "a carriage return"
                           : byte < 0x80  ? "a control character"
                                          : "not an ASCII character";
        return "byte " + std::to_string(i + 1) + " of the input is " + what + "; " + rule;
    }
    return {};
}
