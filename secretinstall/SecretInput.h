// The new secret as it comes in on standard input, and whether it can be one.
#ifndef SECRETINSTALL_SECRET_INPUT_H
#define SECRETINSTALL_SECRET_INPUT_H

#include <cstddef>
#include <optional>
#include <string>

constexpr std::size_t SECRET_LENGTH = 32;

struct SecretInput {
    char bytes[SECRET_LENGTH];
    std::size_t length = 0; // bytes that arrived, up to SECRET_LENGTH
    bool longer = false;    // more followed them than a single line end
};

// Reads the first SECRET_LENGTH bytes of fd, then looks at what follows
// (reading on for a while, so that a writer into a pipe is not cut off). With
// oneLine, as at a terminal, input ends at the first line end. None when
// reading fails.
std::optional<SecretInput> readSecretInput(int fd, bool oneLine);

// Why the input cannot be a secret, in words that never show its bytes;
// empty when it can: SECRET_LENGTH bytes, all printable ASCII characters.
std::string secretProblem(const SecretInput &input);

#endif
