// What the whole-page harnesses share: a page run in-process, with memory
// files standing for standard input and output and a fixed ss.txt.
#ifndef FUZZ_IN_PROCESS_RUN_H
#define FUZZ_IN_PROCESS_RUN_H

#include "OrderHash.h"
#include "PostBody.h"
#include "Reference.h"
#include "ServeRequest.h"

#include <fcntl.h>
#include <cstdint>
#include <filesystem>
#include <optional>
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
        // Opened once, as a program opens it before its first request: what
        // the loader keeps for it is no request's to give back.
        require(processHashLibrary() != nullptr, "the order-hash library can be opened");
    }
    ~Fixture() { std::filesystem::remove_all(folder); }
};

// A fuzz input is "LENGTH\nPOST": the CONTENT_LENGTH text and the post. With
// an empty first line, or no line break at all, the length is left unset for
// the harness to fill in with the post's own size.
inline std::pair<std::optional<std::string>, std::string> splitInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::size_t lineEnd = input.find('\n');
    if (lineEnd == std::string::npos)
        return {std::nullopt, input};
    std::optional<std::string> lengthText;
    if (lineEnd > 0)
        lengthText = std::string(reference::untilZero(std::string_view(input).substr(0, lineEnd)));
    return {lengthText, input.substr(lineEnd + 1)};
}

// Puts the post where the run reads it and empties the page it will write.
inline void prepareRun(Fixture &fixture, const std::string &post)
{
    rewind(fixture.post);
    require(write(fixture.post, post.data(), post.size()) == static_cast<ssize_t>(post.size()), "the post is stored");
    require(lseek(fixture.post, 0, SEEK_SET) == 0, "the post is rewound");
    rewind(fixture.page);
    fixture.out.fd = fixture.page;
    fixture.out.used = 0;
}

inline const char *noParams(void *, const char *) { return nullptr; }

// One run of page through the same request interface as a CGI run: the
// secret read from the fixture's ss.txt, the post from its memory file.
inline int runPage(Fixture &fixture, PageFunction page, const std::string &lengthText,
                   ParamLookup params = {noParams, nullptr})
{
    Request request{lengthText.c_str(), fdBodyReader(fixture.post), fixture.out, std::nullopt, params};
    return serveRequest(page, request, fixture.secretPath.c_str());
}

} // namespace

#endif
