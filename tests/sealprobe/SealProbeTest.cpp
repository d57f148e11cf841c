// SealProbe as a process: exact standard output, standard error and status.
#include "Process.h"

#include <gtest/gtest.h>

namespace {

// 32 characters. The expected hash lines were made with exactly this key, so changing it changes
// all of them except the one whose key is --library.
const std::string KEY = "0123456789abcdef0123456789abcdef";
const std::string USAGE = "Usage:  SealProbe encryptedKey hashElement...\n";

// Status 1 belongs to the usage text and 2 to a hash that could not be made; an answer goes to one
// stream only, the other must stay empty.
struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// An empty element still counts as an element: the key with "" gives a hash, while the key alone
// gives the usage text.
TEST(SealProbe, AnswersEachCommandLineExactly)
{
    const Case cases[] = {
        {"no arguments", {}, "", USAGE, 1},
        {"the key alone", {KEY}, "", USAGE, 1},
        {"a key and two elements", {KEY, "A1001", "12.50"},
         "Hash value:  3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3\n", "", 0},
        {"one empty element", {KEY, ""},
         "Hash value:  8a2ff90d899794d4150bde58107fb62992d66cdb6ca12f5fa231a25f58714281\n", "", 0},
        {"elements passed as they are, not split", {KEY, "a", "bc"},
         "Hash value:  6494c3837eec2abd9fe4f8e487b3a3e72d35a753f526e95d8824e91f569058c8\n", "", 0},
        {"a key the library refuses", {"", "A1001"}, "", "Error generating hash!\n", 2},
        // The option counts only alone; with elements it is a key as any other.
        {"--library with an element", {"--library", "A1001"},
         "Hash value:  e63cd802ecac3ed7e5d2e579c074a4e147c622e96bc581f1f137bf79a01a6f7a\n", "", 0},
    };
    for (const Case &c : cases) {
        ProcessRun run{{SEALPROBE}, {}, "", ""};
        // The program's path is already argv[0]; the case's arguments follow as separate entries
        // with no shell between, so empty ones arrive intact.
        run.argv.insert(run.argv.end(), c.args.begin(), c.args.end());
        const ProcessResult result = runProcess(run);
        EXPECT_EQ(result.out, c.out) << c.what;
        EXPECT_EQ(result.err, c.err) << c.what;
        EXPECT_EQ(result.status, c.status) << c.what;
    }
}

// Shares status 2 with a refused key, so the message on standard error is what tells the two
// apart.
TEST(SealProbe, EndsWithStatusTwoWhenTheHashLineCannotBeWritten)
{
    struct Sink {
        const char *what;
        std::string outputPath;
        bool closed;
    };
    const Sink sinks[] = {{"standard output on /dev/full", "/dev/full", false},
                          {"standard output closed", "", true}};
    for (const Sink &sink : sinks) {
        // The same command line succeeds in the table above, so a failure here comes from the
        // output alone.
        ProcessRun run{{SEALPROBE, KEY, "A1001", "12.50"}, {}, "", ""};
        run.outputPath = sink.outputPath;
        run.closeOutput = sink.closed;
        const ProcessResult result = runProcess(run);
        EXPECT_EQ(result.status, 2) << sink.what;
        EXPECT_EQ(result.err, "Error writing hash!\n") << sink.what;
    }
}

} // namespace
