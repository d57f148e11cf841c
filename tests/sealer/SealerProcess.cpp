/*
 * Runs the sealer program as a child process on a listening Unix socket that the test itself
 * holds, and offers calls that ask it for a hash. The constructor binds the socket and starts the
 * first child; once endsWithin has collected a child, start can fork another on the same socket.
 * pid_ carries the state between the methods: positive while a child is uncollected, -1
 * afterwards. The starts share one output file, while starts_ gives each its own memcheck report.
 */
#include "SealerProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

SealerProcess::SealerProcess(std::vector<std::string> environment, bool memcheck)
    : socketPath(dir.path + "/sealer.sock"), environment_(std::move(environment)), memcheck_(memcheck)
{
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its zero byte too, so a path exactly as long as sun_path is refused.
    if (listening_ < 0 || socketPath.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket");
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    // Listening begins before the child exists, so a client may connect at once: the kernel queues
    // it until the sealer accepts.
    if (::bind(listening_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listening_, 64) != 0)
        throw std::runtime_error(std::string("bind and listen: ") + std::strerror(errno));
    start();
}

SealerProcess::~SealerProcess()
{
    // After endsWithin or stop pid_ is -1, and kill with -1 would signal every process the test
    // may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(listening_);
}

void SealerProcess::setSecret(const std::optional<std::string> &bytes) const
{
    // remove_all, because a test may have put a folder in the file's place.
    std::filesystem::remove_all(dir.path + "/ss.txt");
    if (bytes)
        dir.write("ss.txt", *bytes);
}

void SealerProcess::start()
{
    ++starts_;
    std::vector<std::string> args = {ORVO_SEALER_PROGRAM};
    if (memcheck_) {
#ifdef ORVO_VALGRIND
        args.insert(args.begin(), {ORVO_VALGRIND, "--log-file=" + own_.path + "/memcheck" + std::to_string(starts_),
                                   "--leak-check=full", "--errors-for-leak-kinds=none", "--"});
#else
        throw std::runtime_error("memcheck asked for, but valgrind was not found when the tests were built");
#endif
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    env.insert(env.end(), environment_.begin(), environment_.end());
    // These point into the strings of args and env, which must not change from here on. Built
    // before the fork, they leave the child nothing to allocate.
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Appending keeps the lines of earlier starts.
    const int output = ::open((own_.path + "/output").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = ::fork();
    // dup2 leaves close-on-exec off on the copies, so the program keeps descriptors 0 to 2 while
    // the originals close at execve.
    if (pid_ == 0) {
        ::dup2(listening_, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        // _exit keeps the child from running the test's own exit handlers. 126 and 127 then tell a
        // folder not entered from a program not run.
        if (::chdir(dir.path.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output);
}

std::optional<int> SealerProcess::endsWithin(std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    int status = 0;
    for (;;) {
        if (pid_ < 0)
            return std::nullopt;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A signal is told as a shell does: SIGKILL, 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // Checked after waitpid, so a time of 0 still looks once.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ProcessResult SealerProcess::stop()
{
    ProcessResult result;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const std::optional<int> status = endsWithin(std::chrono::seconds(30));
        if (!status) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            result.err = "the sealer did not end within 30 s of SIGTERM";
        }
        // -1 marks a sealer that had to be killed, as no exit status is negative.
        result.status = status.value_or(-1);
    }
    result.out = output();
    // Only the last start's report is checked.
    if (memcheck_) {
        try {
            checkMemcheckReport(own_.path + "/memcheck" + std::to_string(starts_), result.status);
        } catch (const std::exception &e) {
            result.err += e.what();
            result.status = -1;
        }
    }
    return result;
}

std::string SealerProcess::output() const
{
    std::ifstream file(own_.path + "/output", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

SealerAnswer sealThrough(SealerConnection &sealer, const std::vector<std::string> &elements,
                         std::chrono::milliseconds within)
{
    std::vector<const char *> list;
    for (const std::string &element : elements)
        list.push_back(element.c_str());
    // The null pointer ends the list; the other pointers borrow from elements, which outlives the
    // call.
    list.push_back(nullptr);
    SealerAnswer answer;
    // The client takes a point in time on its own clock, not a duration.
    askToSeal(sealer, list.data(), sealerClockMillis() + within.count(), answer);
    return answer;
}

std::string libraryLine(const std::string &file, bool standIn)
{
    // Symbolic links are resolved, so the line names the real file and its own inode.
    const std::string path = std::filesystem::canonical(file).string();
    struct stat s {};
    ::stat(path.c_str(), &s);
    return "OrvoSealer: order hashes from " + path + " (device " + std::to_string(major(s.st_dev)) + ":" +
           std::to_string(minor(s.st_dev)) + ", inode " + std::to_string(s.st_ino) + "): " +
           (standIn ? "the kit's stand-in, whose hashes the provider's order interface refuses"
                    : "not the kit's stand-in") +
           "\n";
}
