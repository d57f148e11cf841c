/*
 * Starts a child program with fork and execve, then serves its pipes from one poll loop until both
 * outputs reach their end, reaps it and folds its wait status into one number. Under memcheck the
 * command line is wrapped in valgrind, whose log goes to a temporary folder and is judged after
 * the child is reaped. Failed system calls in the parent become exceptions carrying errno's text;
 * failures in the child can only show as an exit status.
 */
#include "Process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void fail(const char *what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

#ifdef ORVO_SANITIZE
void addUnlessSet(std::vector<std::string> &env, const std::string &variable)
{
    // The '=' stays in the name, so "ASAN_OPTIONS=" does not match a longer name that merely
    // begins alike. A value the caller set wins whole; the two are not merged.
    const std::string name = variable.substr(0, variable.find('=') + 1);
    for (const std::string &e : env)
        if (e.compare(0, name.size(), name) == 0)
            return;
    env.push_back(variable);
}
#endif

// The total of a count in valgrind's report, such as "ERROR SUMMARY: 3 errors"
// or "definitely lost: 1,024 bytes"; -1 when the report lacks it.
long long reportCount(const std::string &report, const std::string &label)
{
    std::size_t at = report.find(label);
    if (at == std::string::npos)
        return -1;
    at += label.size();
    while (at < report.size() && report[at] == ' ')
        ++at;
    // Commas group thousands and are dropped: "1,024 bytes" gives "1024", and the space ends the
    // number.
    std::string digits;
    for (; at < report.size() && ((report[at] >= '0' && report[at] <= '9') || report[at] == ','); ++at)
        if (report[at] != ',')
            digits += report[at];
    return digits.empty() ? -1 : std::stoll(digits);
}

} // namespace

void checkMemcheckReport(const std::string &logPath, int status)
{
    std::ifstream log(logPath);
    std::stringstream text;
    text << log.rdbuf();
    const std::string report = text.str();
    const long long errors = reportCount(report, "ERROR SUMMARY:");
    // A log that is missing or cut short also gives -1, and must not pass for zero errors.
    if (errors < 0)
        throw std::runtime_error("memcheck gave no summary:\n" + report);
    if (errors > 0)
        throw std::runtime_error("memcheck found errors:\n" + report);
    // An error page may leave what it holds to the end of the process; a
    // finished order form must have released everything.
    if (status == 0) {
        // A kind the report does not mention counts as -1 and passes.
        for (const char *kind : {"definitely lost:", "indirectly lost:", "possibly lost:"})
            if (reportCount(report, kind) > 0)
                throw std::runtime_error("memcheck found leaks:\n" + report);
    }
}

bool underMemcheck()
{
    const char *flag = std::getenv("ORVO_MEMCHECK");
    return flag != nullptr && std::strcmp(flag, "1") == 0;
}

ProcessResult runProcess(const ProcessRun &run)
{
    int in[2], out[2], err[2];
    // Without O_CLOEXEC the program would inherit the write end of its own standard input and
    // never see its end. The dup2 copies below do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        fail("pipe");

    std::vector<std::string> args = run.argv;
    std::vector<std::string> env = run.env;
    std::unique_ptr<TempDir> memcheckDir;
    if (run.memcheck && underMemcheck()) {
#ifdef ORVO_VALGRIND
        memcheckDir = std::make_unique<TempDir>();
        // Valgrind becomes argv[0], so it is what execve starts. Leaks are kept out of the error
        // summary because checkMemcheckReport weighs them by exit status.
        args.insert(args.begin(), {ORVO_VALGRIND, "--log-file=" + memcheckDir->path + "/report",
                                   "--leak-check=full", "--errors-for-leak-kinds=none",
                                   "--"});
#else
        throw std::runtime_error("ORVO_MEMCHECK is set, but valgrind was not found when the tests were built");
#endif
    }
#ifdef ORVO_SANITIZE
    // A sanitizer's finding must not pass for one of the program's own statuses.
    addUnlessSet(env, "ASAN_OPTIONS=abort_on_error=1:detect_leaks=1");
    addUnlessSet(env, "UBSAN_OPTIONS=abort_on_error=1:print_stacktrace=1");
#endif

    // These point into the strings of args and env, which must not change from here until execve.
    std::vector<char *> argv, envp;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    // Opened before the fork, so a failure throws in the test and a relative path is resolved in
    // the test's folder, not in workingDirectory.
    int inputFile = -1;
    if (!run.inputPath.empty() && (inputFile = open(run.inputPath.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
        fail("open input");

    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        dup2(inputFile >= 0 ? inputFile : in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (!run.workingDirectory.empty() && chdir(run.workingDirectory.c_str()) != 0)
            _exit(126);
        // Returns only on failure. _exit then skips the exit handlers and stream buffers copied
        // from the test.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held a write end, reading the outputs would never reach their end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (inputFile >= 0)
        close(inputFile);

    // The program may answer before it has read all of its input, or never
    // read it: feed and drain at once, and stop feeding if it goes away.
    std::signal(SIGPIPE, SIG_IGN);
    ProcessResult result;
    std::size_t written = 0;
    int inFd = in[1];
    if (run.closeInputEarly || run.input.empty() || !run.inputPath.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        // A blocking write could wait on a full pipe while the program waits for its own output to
        // be drained.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    int outFd = out[0], errFd = err[0];
    while (outFd >= 0 || errFd >= 0) {
        // poll skips negative descriptors and clears their revents, so closed ends can keep their
        // places.
        pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        // An error event counts too: the write then fails with EPIPE, which ends the feeding.
        if (inFd >= 0 && fds[2].revents != 0) {
            const ssize_t n = write(inFd, run.input.data() + written, run.input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN) || written == run.input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
        std::string *sinks[2] = {&result.out, &result.err};
        int *ends[2] = {&outFd, &errFd};
        for (int i = 0; i < 2; ++i) {
            // A hang-up also leads to a read, which yields what is left in the pipe before it
            // returns 0.
            if (*ends[i] < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t n = read(*ends[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(*ends[i]);
                *ends[i] = -1;
            }
        }
    }
    if (inFd >= 0)
        close(inFd);

    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR)
            fail("wait4");
    // Exit status 3 stays 3; death by SIGSEGV, signal 11, gives 139.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peakMemoryKiB = usage.ru_maxrss;
    if (memcheckDir)
        checkMemcheckReport(memcheckDir->path + "/report", result.status);
    return result;
}

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place, so path is taken only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvo-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp");
    path = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void TempDir::write(const std::string &name, const std::string &bytes) const
{
    std::ofstream file(path + "/" + name, std::ios::binary);
    file << bytes;
    if (!file)
        throw std::runtime_error("cannot write " + name);
}
