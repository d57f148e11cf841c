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
};

struct ProcessResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal number
};

ProcessResult runProcess(const ProcessRun &run);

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
