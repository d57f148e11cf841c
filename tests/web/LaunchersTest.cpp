// Several SealForm processes serving as FastCGI responders, as each launcher
// that the guide shows starts them: spawn-fcgi -F 2 (two processes on one
// socket) and lighttpd's max-procs 2 (two processes, a socket each). A
// request whose body is still coming holds one process; another request must
// still get its page from the other, and the held one its own once the rest
// of its body arrives. Both processes work in the folder that holds ss.txt.
#include "ExpectedPage.h"
#include "Process.h"
#include "WebServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Environment of one FastCGI request, as cgi-fcgi passes its own on.
std::vector<std::string> requestEnv(const std::string &post)
{
    return {"PATH=/usr/bin:/bin", "REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(post.size())};
}

// One whole request straight to a responder's socket; cgi-fcgi prints what
// the responder wrote, CGI header and page. A responder that never answers
// makes timeout end it (status 124).
ProcessResult fastCgiRequest(const std::string &socket, const std::string &post)
{
    return runProcess({{TIMEOUT, "10", CGI_FCGI, "-bind", "-connect", socket}, requestEnv(post), post, ""});
}

// A request whose body is still coming: cgi-fcgi with its standard input
// held open, so that the responder that took it waits for the rest.
struct HeldRequest {
    int pid = -1;
    int input = -1;
    TempDir output;

    HeldRequest(const std::string &socket, const std::string &post, std::size_t sentNow)
    {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const std::vector<std::string> env = requestEnv(post);
        const std::string outPath = output.path + "/out";
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pipeFds[0], STDIN_FILENO);
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            std::vector<char *> envp;
            for (const std::string &e : env)
                envp.push_back(const_cast<char *>(e.c_str()));
            envp.push_back(nullptr);
            const char *argv[] = {TIMEOUT, "20", CGI_FCGI, "-bind", "-connect", socket.c_str(), nullptr};
            ::execve(argv[0], const_cast<char **>(argv), envp.data());
            _exit(127);
        }
        ::close(pipeFds[0]);
        input = pipeFds[1];
        send(post.substr(0, sentNow));
    }

    void send(const std::string &bytes) const
    {
        if (::write(input, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("could not write to cgi-fcgi");
    }

    // Sends the rest of the body, and returns cgi-fcgi's output and status.
    ProcessResult finish(const std::string &rest)
    {
        send(rest);
        ::close(input);
        input = -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        ProcessResult result;
        result.out = readFile(output.path + "/out");
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

    ~HeldRequest()
    {
        if (input >= 0)
            ::close(input);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Whether a process holds a connection: a socket open beside the listening
// one on its standard input.
bool holdsConnection(int pid)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(fds, error)) {
        if (entry.path().filename() == "0")
            continue;
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
        if (target.rfind("socket:", 0) == 0)
            return true;
    }
    return false;
}

// Waits until one of pids has taken a connection.
bool oneTakesAConnection(const std::vector<int> &pids)
{
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        for (const int pid : pids)
            if (holdsConnection(pid))
                return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string workingDirectory(int pid)
{
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string();
}

// The processes whose parent is parent and whose name is name.
std::vector<int> childrenNamed(int parent, const std::string &name)
{
    std::vector<int> pids;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ..."; comm holds no ')' here.
        const std::string stat = readFile(entry.path().string() + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.substr(stat.find('(') + 1, close - stat.find('(') - 1) != name)
            continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z')
            pids.push_back(std::stoi(pid));
    }
    return pids;
}

// Two SealForm processes as a launcher started them, with the socket for
// the held request and the one for the other (the same with one socket).
struct Launched {
    TempDir runtime;
    std::unique_ptr<WebServer> server;
    Responders responders;
    std::vector<int> pids;
    std::string heldSocket;
    std::string otherSocket;
    std::string secretFolder;
};

void putSecret(const std::string &folder)
{
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/ss.txt", std::ios::binary) << TEST_SECRET << "\n";
}

void startWithSpawnFcgi(Launched &launched)
{
    launched.secretFolder = launched.runtime.path + "/secret";
    putSecret(launched.secretFolder);
    const std::string socket = launched.runtime.path + "/sealform.sock";
    spawnResponders(launched.responders, BUILD_DIR "/sealform/SealForm", socket, launched.secretFolder, 2);
    launched.pids = launched.responders.pids;
    launched.heldSocket = launched.otherSocket = socket;
}

void startWithLighttpd(Launched &launched)
{
    launched.secretFolder = launched.runtime.path + "/cgi-bin";
    putSecret(launched.secretFolder);
    launched.server = startKitLighttpdFastCgi(launched.runtime.path);
    // lighttpd forks its responders before it listens, but a child may not
    // have become SealForm (exec) yet: wait for both, a few seconds at most.
    for (int i = 0; i < 250; ++i) {
        launched.pids = childrenNamed(launched.server->pid, "SealForm");
        if (launched.pids.size() >= 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    launched.heldSocket = launched.runtime.path + "/run/sealform.sock-0";
    launched.otherSocket = launched.runtime.path + "/run/sealform.sock-1";
}

struct Launcher {
    const char *name;
    void (*start)(Launched &launched);
};

void PrintTo(const Launcher &launcher, std::ostream *out) { *out << launcher.name; }

class LaunchersTest : public testing::TestWithParam<Launcher> {};

TEST_P(LaunchersTest, TwoProcessesServeWhileOneWaitsForItsBody)
{
    Launched launched;
    GetParam().start(launched);
    ASSERT_EQ(launched.pids.size(), 2u);
    for (const int pid : launched.pids)
        EXPECT_EQ(workingDirectory(pid), launched.secretFolder) << "where responder " << pid << " reads ss.txt";

    const std::string slowPost = "OrderNumber=A1001&Amount=12.50&OrvoUrl=%2Fpay";
    HeldRequest held(launched.heldSocket, slowPost, 12);
    ASSERT_TRUE(oneTakesAConnection(launched.pids)) << "no responder took the held request";

    const ProcessResult other = fastCgiRequest(launched.otherSocket, "OrderNumber=B2002&OrvoUrl=u");
    EXPECT_EQ(other.status, 0) << "the other request got no answer while one was held";
    EXPECT_EQ(other.out, formPage("u", {{"OrderNumber", "B2002"}}));

    const ProcessResult slow = held.finish(slowPost.substr(12));
    EXPECT_EQ(slow.status, 0);
    EXPECT_EQ(slow.out, formPage("/pay", {{"OrderNumber", "A1001"}, {"Amount", "12.50"}}));
}

INSTANTIATE_TEST_SUITE_P(Launchers, LaunchersTest,
                         testing::Values(Launcher{"spawnFcgi", startWithSpawnFcgi},
                                         Launcher{"lighttpdMaxProcs", startWithLighttpd}),
                         [](const testing::TestParamInfo<Launcher> &param) { return param.param.name; });

} // namespace
