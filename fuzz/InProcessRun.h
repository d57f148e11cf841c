// What the whole-page harnesses share: a page run in-process, with memory
// files standing for standard input and output and a fixed ss.txt.
#ifndef FUZZ_IN_PROCESS_RUN_H
#define FUZZ_IN_PROCESS_RUN_H

#include "PageOutput.h"
#include "Reference.h"

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using reference::require;

// The fixed secret holds '"' and '<', which every page escapes when it echoes
// a value: so the secret can never appear raw on a page, even when a post
// carries it, and a harness can check that it never does.
const std::string SECRET = "s3cr\"t<K3y-0123456789abcdefghijk";

inline int memoryFile(const char *name)
{
    const int fd = memfd_create(name, MFD_CLOEXEC);
    require(fd >= 0, "memfd_create works");
    return fd;
}

inline void rewind(int fd)
{
    require(ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0, "a memory file can be emptied");
}

inline std::string readAll(int fd)
{
    std::string text;
    require(lseek(fd, 0, SEEK_SET) == 0, "a memory file can be rewound");
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// The run's fixed surroundings: ss.txt in a folder of its own, and the
// memory files that stand for standard input and output.
struct Fixture {
    std::filesystem::path folder;
    std::string secretPath;
    int post = memoryFile("post");
    int page = memoryFile("page");
    PageOutput out;

    Fixture()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvo-fuzz-XXXXXX").string();
        require(mkdtemp(pattern.data()) != nullptr, "a temporary folder can be made");
        folder = pattern;
        secretPath = (folder / "ss.txt").string();
        const int fd = open(secretPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        require(fd >= 0 && write(fd, SECRET.data(), SECRET.size()) == static_cast<ssize_t>(SECRET.size()),
                "ss.txt can be written");
        close(fd);
    }
    ~Fixture() { std::filesystem::remove_all(folder); }
};

} // namespace

#endif
