/*
 * Runs a web program for the tests, in either of two modes. In FastCGI mode the constructor binds
 * a listening socket, forks and execs the program with that socket as standard input; post() then
 * reaches it through the cgi-fcgi client, and stop() ends it, reaps it and reads back what it
 * wrote. In CGI mode the constructor starts nothing and post() runs the program itself. pid_ ties
 * these together: while it is -1 there is no responder, so stop() and the destructor have nothing
 * to do.
 */
#include "TestSite.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The reason comes from errno, so call this before another library call can overwrite it.
void fail(const std::string &what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// A file that cannot be opened reads as an empty string, not as an error.
std::string fileText(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

bool underFastCgi()
{
    // Only the exact value "1" counts; unset, empty or "true" all mean CGI mode.
    const char *flag = std::getenv("ORVO_FASTCGI");
    return flag != nullptr && std::strcmp(flag, "1") == 0;
}

TestSite::TestSite(std::string program, SiteMode mode) : program_(std::move(program)), mode_(mode)
{
    if (!mode_.fastCgi)
        return;
    int listening = -1;
    if (mode_.tcp) {
        listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0 from this zeroing, so bind takes a free one, and getsockname below
        // writes the chosen number back into address.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listening < 0 || bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(listening, 64) != 0 || getsockname(listening, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            fail("bind and listen on 127.0.0.1");
        socket_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    } else {
        socket_ = dir.path + "/responder.sock";
        listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must fit with its terminating null, which the memcpy below copies too. On Linux
        // sun_path has 108 bytes, so 107 characters are the longest path accepted.
        if (listening < 0 || socket_.size() >= sizeof address.sun_path)
            fail("socket");
        std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
        if (bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listening, 64) != 0)
            fail("bind and listen");
    }

    // The order on the command line is valgrind and its options, then the launcher, then the
    // program: launcher {"a", "b"} gives a b PROGRAM.
    std::vector<std::string> args = mode_.launcher;
    args.push_back(program_);
    if (mode_.memcheck) {
#ifdef ORVO_VALGRIND
        args.insert(args.begin(), {ORVO_VALGRIND, "--log-file=" + own_.path + "/memcheck", "--leak-check=full",
                                   "--errors-for-leak-kinds=none", "--"});
#else
        throw std::runtime_error("memcheck asked for, but valgrind was not found when the tests were built");
#endif
    }
    // argv and envp point into the strings of args and env, so neither vector may change from here
    // on. Both are built before fork, which leaves the child with system calls only; allocating
    // there could deadlock if another thread held the heap's lock.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // As a web server starts it: a listening socket for standard input, and
    // an environment that says nothing of the requests, but for where
    // OrvoSandbox keeps its ledger: in the site's folder, the one folder it
    // may then write (the requests name their ledgers there too).
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ORVO_LEDGER=" + dir.path + "/ledger.sqlite3"};
    env.insert(env.end(), mode_.environment.begin(), mode_.environment.end());
#ifdef ORVO_SANITIZE
    env.push_back("ASAN_OPTIONS=abort_on_error=1:detect_leaks=1");
    env.push_back("UBSAN_OPTIONS=abort_on_error=1:print_stacktrace=1");
#endif
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string outputPath = own_.path + "/output";
    const int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0)
        fail("open the responder's output");

    pid_ = fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        // The copies that dup2 makes do not inherit close-on-exec, so the program keeps
        // descriptors 0, 1 and 2 while the originals close at execve.
        dup2(listening, STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        // A failed start shows up only later, as status 126 (folder) or 127 (exec) from stop().
        // _exit keeps the child from flushing the test's buffers or running its exit handlers.
        if (chdir(dir.path.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // With the parent's copy closed, connections are refused once the responder is gone, instead
    // of queueing on a socket that nobody serves.
    close(listening);
    close(output);
}

TestSite::~TestSite()
{
    if (pid_ < 0)
        return;
    const ProcessResult end = stop();
    EXPECT_EQ(end.status, 0) << program_ << " as a FastCGI responder did not exit cleanly on SIGTERM\n" << end.err;
    EXPECT_EQ(end.out, "") << program_ << " as a FastCGI responder wrote on its standard output or error";
}

ProcessResult TestSite::stop()
{
    ProcessResult result;
    if (pid_ < 0)
        return result;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t ended;
    // waitpid runs before the clock is looked at, so ended is still 0 after the loop only if the
    // responder outlived the deadline.
    while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        result.err = "the responder did not end within a minute of SIGTERM";
    }
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
    // Death by a signal is reported as a shell does it: SIGKILL is 9, which gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = fileText(own_.path + "/output");
    // Cuts out the whole line around the match. For "x: order hashes from y\n" the match is at 1,
    // from is 0 and end is 22: 22 characters go to libraryLine_ and 23 are erased. Only the first
    // such line is taken; a second stays in out.
    const std::size_t library = result.out.find(": order hashes from ");
    if (library != std::string::npos) {
        const std::size_t start = result.out.rfind('\n', library);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        const std::size_t end = result.out.find('\n', library);
        libraryLine_ = result.out.substr(from, end - from);
        result.out.erase(from, end == std::string::npos ? std::string::npos : end + 1 - from);
    }
    if (mode_.memcheck) {
        // Without memcheck this note is left in out, where the destructor's check would report it.
        const std::size_t note = result.out.find(": confined without Landlock");
        if (note != std::string::npos) {
            const std::size_t start = result.out.rfind('\n', note);
            const std::size_t from = start == std::string::npos ? 0 : start + 1;
            result.out.erase(from, result.out.find('\n', note) + 1 - from);
        }
        // The destructor calls stop() too, and an exception leaving it would end the test program,
        // so a bad report becomes status -1, which no real exit status equals.
        try {
            checkMemcheckReport(own_.path + "/memcheck", result.status);
        } catch (const std::exception &e) {
            result.err += e.what();
            result.status = -1;
        }
    }
    return result;
}

void TestSite::setSecret(const std::optional<std::string> &bytes) const
{
    // remove_all accepts a missing ss.txt and also clears a directory of that name.
    std::filesystem::remove_all(dir.path + "/ss.txt");
    if (bytes)
        dir.write("ss.txt", *bytes);
}

ProcessResult TestSite::post(ProcessRun run) const
{
    // run is a copy, so the site's command and folder replace the caller's without touching the
    // caller's object.
    if (!mode_.fastCgi) {
        run.argv = {program_};
        run.workingDirectory = dir.path;
        return runProcess(run);
    }
    run.argv = {ORVO_CGI_FCGI, "-bind", "-connect", socket_};
    run.workingDirectory = "";
    run.memcheck = false; // the program under test is the responder, not the client
    return runProcess(run);
}
