// OrvoSealer as systemd runs it: a listening Unix socket for standard input,
// a working folder that holds ss.txt, its lines on standard error kept. The
// test holds the listening socket, as systemd does, so that a sealer that
// ends can be started again on it while clients keep its path.
#ifndef TESTS_SEALER_PROCESS_H
#define TESTS_SEALER_PROCESS_H

#include "Process.h"
#include "SealerClient.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct SealerProcess {
    explicit SealerProcess(std::vector<std::string> environment, bool memcheck = underMemcheck());
    ~SealerProcess();
    SealerProcess(const SealerProcess &) = delete;
    SealerProcess &operator=(const SealerProcess &) = delete;

    TempDir dir;           // the working folder: ss.txt
    std::string socketPath; // where clients connect

    void setSecret(const std::optional<std::string> &bytes) const;
    void start();
    pid_t pid() const { return pid_; }
    // Waits for the sealer to end by itself; none when it has not within the time.
    std::optional<int> endsWithin(std::chrono::milliseconds within);
    // SIGTERM, and how it ended (status; out: everything it wrote).
    ProcessResult stop();
    // Everything the sealer (every start of it) wrote so far.
    std::string output() const;

private:
    std::vector<std::string> environment_;
    bool memcheck_;
    TempDir own_;
    int listening_ = -1;
    pid_t pid_ = -1;
    int starts_ = 0;
};

// Asks to seal elements, answering within the time.
SealerAnswer sealThrough(SealerConnection &sealer, const std::vector<std::string> &elements,
                         std::chrono::milliseconds within = std::chrono::seconds(30));
inline SealerAnswer sealOnce(const std::string &path, const std::vector<std::string> &elements)
{
    SealerConnection sealer{path.c_str()};
    const SealerAnswer answer = sealThrough(sealer, elements);
    closeSealerConnection(sealer);
    return answer;
}

// The line that the sealer says at start of the library file (its real
// path), as it names it.
std::string libraryLine(const std::string &file, bool standIn);

#endif
