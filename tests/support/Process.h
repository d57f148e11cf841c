// Runs a program as a web server or a shell would: arguments, environment,
// working folder and standard input in; standard output, standard error and
// exit status out.
#ifndef TESTS_PROCESS_H
#define TESTS_PROCESS_H

#include <string>
#include <vector>

struct ProcessRun {
    std::vector<std::string> argv;      // argv[0] is the program's path
    std::vector<std::string> env;       // "NAME=value"; nothing else is inherited
    std::string input;                  // written to standard input, which is then closed
    std::string workingDirectory;       // empty: the test's own
    bool closeInputEarly = false;       // close standard input without writing (input ignored)
    std::string inputPath{};            // if set, standard input is this file instead (input ignored)
    bool memcheck = true;               // under memcheck when the tests ask for it (see runProcess)
    std::string outputPath{};           // if set, standard output is this file (/dev/full, say), not captured
    bool closeOutput = false;           // start the program with standard output closed
};

struct ProcessResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal number
    // The child's peak resident memory (ru_maxrss). A forked child starts as a
    // copy of the test, so this is never below the test's own size at the
    // fork: measure with the input in a file (inputPath), not in memory.
    long peakMemoryKiB = 0;
};

// With ORVO_MEMCHECK=1 in the test's environment, the program runs under
// valgrind's memcheck, and any invalid access or use of uninitialised memory,
// or a leak after a run that ended with status 0, throws with valgrind's report.
ProcessResult runProcess(const ProcessRun &run);

// Whether runProcess runs programs under memcheck.
bool underMemcheck();

// True in a cross build whose tests run under qemu-user, whose own memory
// counts in an emulated program's peak.
constexpr bool underEmulation()
{
#if defined(ORVO_EMULATED)
    return true;
#else
    return false;
#endif
}

// Throws with memcheck's report at logPath when it holds an invalid access or
// a use of uninitialised memory, or a leak after a run that ended with status 0.
void checkMemcheckReport(const std::string &logPath, int status);

// A fresh folder under the system's temporary folder, removed with its contents on destruction.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    void write(const std::string &name, const std::string &bytes) const;
};

#endif
