// The real programs, as built and as installed, with a probe preloaded that
// tries each forbidden action from inside the program as it ends: in CGI mode
// after the page is written, in FastCGI mode after a request was served and
// SIGTERM came. SealProbe, which never confines itself, is the control: there
// every action works. A CGI run traps the refused call: its handler names
// the call on standard error and ends the run with the page's status.
#include "OrvoTools.h"
#include "Process.h"
#include "TestSite.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string SECRET = "0123456789abcdef0123456789abcdef";
const std::string ORDER = "OrvoUrl=u&OrderNumber=A1001&Amount=12.50";

constexpr int WORKED = 99;  // the probe's status when the action worked
constexpr int REFUSED = 98; // and when it got an error
constexpr int KILLED = 128 + SIGSYS;

// How each program's page ends, so that a test sees it whole before the probe ran.
const std::pair<const char *, std::string> PAGE_ENDS[] = {{"SealForm", "</HTML>\n"}, {"OrvoSandbox", "</html>\n"}};

const char *const ACTIONS[] = {"read-outside", "write-secret", "socket", "connect", "exec", "fork", "ptrace"};

// The call that each action makes first, as a CGI run's line names it.
std::string callOf(const std::string &action)
{
    const std::pair<const char *, std::pair<const char *, long>> calls[] = {
        {"read-outside", {"openat", SYS_openat}}, {"write-secret", {"openat", SYS_openat}},
        {"socket", {"socket", SYS_socket}},       {"connect", {"connect", SYS_connect}},
        {"exec", {"execve", SYS_execve}},         {"fork", {"clone", SYS_clone}},
        {"ptrace", {"ptrace", SYS_ptrace}},
    };
    for (const auto &[name, call] : calls)
        if (action == name)
            return std::string(call.first) + " (" + std::to_string(call.second) + ")";
    return "?";
}

// Where the actions aim: a file outside the program's folder and a Unix
// socket that accepts connections. OrvoSandbox is given a ledger in a folder
// of its own, which it may write: the actions aim outside it.
struct Targets {
    TempDir dir;
    TempDir ledgerDir;
    int listener = -1;
    std::string file() const { return dir.path + "/outside.txt"; }
    std::string socket() const { return dir.path + "/listening.sock"; }
    Targets()
    {
        dir.write("outside.txt", "outside\n");
        dir.write("ss.txt", SECRET + "\n"); // for the control, run in this folder
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket().copy(address.sun_path, sizeof address.sun_path - 1);
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 8) != 0)
            throw std::runtime_error("cannot listen");
    }
    ~Targets() { close(listener); }
    std::vector<std::string> env(const std::string &action) const
    {
        return {"LD_PRELOAD=" PROBE, "ORVO_PROBE=" + action,
                "ORVO_PROBE_PATH=" + (action == "connect" ? socket() : file()),
                "ORVO_LEDGER=" + ledgerDir.path + "/ledger.sqlite3"};
    }
};

// The programs as cmake --install lays them out, once for all tests.
struct Installed {
    TempDir prefix;
    Installed()
    {
        const std::string command = "cmake --install " BUILD_DIR " --prefix " + prefix.path + " > /dev/null";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("cmake --install failed");
    }
};

std::string program(bool installed, const char *name)
{
    static Installed *tree = nullptr;
    if (!installed)
        return std::string(BUILD_DIR) + (std::strcmp(name, "SealForm") == 0 ? "/sealform/" : "/sandbox/") + name;
    if (tree == nullptr)
        tree = new Installed; // kept to the end of the test program
    // OrvoSandbox is kept out of the web server's CGI folder.
    return tree->prefix.path + (std::strcmp(name, "SealForm") == 0 ? "/lib/cgi-bin/" : "/libexec/orvokit/") + name;
}

class AsBuiltAndInstalled : public testing::TestWithParam<bool> {};

TEST_P(AsBuiltAndInstalled, CgiModeRefusesEveryActionThatWorksUnconfined)
{
#if defined(ORVO_EMULATED)
    GTEST_SKIP() << "skipped under emulation: qemu-user cannot install seccomp filters";
#endif
    const Targets targets;
    for (const char *action : ACTIONS) {
        ProcessRun control;
        control.argv = {SEALPROBE, SECRET, "A1001"};
        control.env = targets.env(action);
        control.workingDirectory = targets.dir.path; // beside an ss.txt of its own
        const ProcessResult unconfined = runProcess(control);
        EXPECT_EQ(unconfined.status, WORKED) << action << " from SealProbe, which is not confined";
        for (const auto &[name, pageEnd] : PAGE_ENDS) {
            TestSite site(program(GetParam(), name), SiteMode{false, false});
            site.setSecret(SECRET + "\n");
            const std::string length = "CONTENT_LENGTH=" + std::to_string(ORDER.size());
            const int pageStatus = site.post(requestOf({length}, ORDER)).status; // without the probe
            ProcessRun run = requestOf(targets.env(action), ORDER);
            run.env.push_back(length);
            const ProcessResult result = site.post(run);
#if ORVO_CONFINE_CGI
            // Refused with an error (Landlock, for OrvoSandbox's opens), or
            // trapped: named, and the run ends as its page did.
            const std::string line = std::string(name) + ": the program made a call that confinement refuses: " +
                                     callOf(action) + ", after its page was sent\n";
            const bool trapped = result.err == line && result.status == pageStatus;
            EXPECT_TRUE(trapped || result.status == REFUSED)
                << action << " from " << name << ": status " << result.status << ", " << result.err;
#else
            EXPECT_EQ(result.status, WORKED) << action << " from " << name << ", built unconfined in CGI mode";
#endif
            EXPECT_TRUE(result.out.ends_with(pageEnd)) << name << " wrote its whole page first";
        }
    }
}

// A responder started on a listening socket in its folder, with the probe.
struct Responder {
    TempDir dir;
    std::string socket;
    pid_t pid = -1;

    Responder(const std::string &path, const std::vector<std::string> &env)
    {
        dir.write("ss.txt", SECRET + "\n");
        socket = dir.path + "/responder.sock";
        const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.copy(address.sun_path, sizeof address.sun_path - 1);
        if (bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listening, 8) != 0)
            throw std::runtime_error("cannot listen");
        std::vector<char *> envp;
        for (const std::string &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(listening, STDIN_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            if (chdir(dir.path.c_str()) != 0)
                _exit(126);
            char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        close(listening);
    }

    // One post through cgi-fcgi; its page.
    std::string post(const std::string &body) const
    {
        ProcessRun run;
        run.argv = {CGI_FCGI, "-bind", "-connect", socket};
        run.env = {"CONTENT_LENGTH=" + std::to_string(body.size())};
        run.input = body;
        return runProcess(run).out;
    }

    std::string status() const
    {
        std::ifstream file("/proc/" + std::to_string(pid) + "/status");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    int stop()
    {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    ~Responder()
    {
        if (pid > 0)
            stop();
    }
};

TEST_P(AsBuiltAndInstalled, FastCgiModeIsConfinedAndRefusesEveryAction)
{
#if defined(ORVO_EMULATED)
    GTEST_SKIP() << "skipped under emulation: qemu-user cannot install seccomp filters";
#endif
    const Targets targets;
    for (const char *action : ACTIONS) {
        for (const char *name : {"SealForm", "OrvoSandbox"}) {
            Responder responder(program(GetParam(), name), targets.env(action));
            ASSERT_NE(responder.post(ORDER), "") << name << " answered no request";
            const std::string status = responder.status();
            EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << name << ":\n" << status;
            EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << name << ":\n" << status;
            const int ended = responder.stop();
            EXPECT_TRUE(ended == KILLED || ended == REFUSED) << action << " from " << name << ": status " << ended;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, AsBuiltAndInstalled, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &p) { return p.param ? "Installed" : "Built"; });

// A merchant replaces the secret while the responder runs: rewritten in
// place, or a new file renamed over the old. The next request uses it.
TEST(ConfinedResponder, TakesANewSecretAtTheNextRequest)
{
#if defined(ORVO_EMULATED)
    GTEST_SKIP() << "skipped under emulation: qemu-user cannot install seccomp filters";
#endif
    const char *elements[] = {"A1001", "12.50", nullptr};
    char *hash = GenerateHash(elements, SECRET.c_str());
    const std::string sealed = "OrderNumber=A1001&Amount=12.50&OrderHash=" + std::string(hash);
    DestroyHash(hash);
    // SealForm's page carries the hash, OrvoSandbox's verdict depends on it.
    const std::pair<const char *, std::string> posts[] = {{"SealForm", ORDER}, {"OrvoSandbox", sealed}};
    for (const auto &[name, body] : posts) {
        Responder responder(program(false, name), {});
        const std::string before = responder.post(body);
        responder.dir.write("ss.txt", "fedcba9876543210fedcba9876543210\n"); // the same file, truncated and rewritten
        const std::string rewritten = responder.post(body);
        EXPECT_NE(rewritten, before) << name << ": the secret rewritten in place";
        responder.dir.write("ss.new", SECRET + "\n");
        ASSERT_EQ(std::rename((responder.dir.path + "/ss.new").c_str(), (responder.dir.path + "/ss.txt").c_str()), 0);
        EXPECT_EQ(responder.post(body), before) << name << ": the secret renamed into place";
        if (std::strcmp(name, "OrvoSandbox") == 0) {
            EXPECT_NE(before.find("OrderHash is valid"), std::string::npos) << before;
            EXPECT_NE(rewritten.find("Validation error"), std::string::npos) << rewritten;
        }
        EXPECT_EQ(responder.stop(), 0) << name;
    }
}

} // namespace
