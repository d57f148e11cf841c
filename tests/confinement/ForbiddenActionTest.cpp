// Each forbidden action, tried by a child process that first confines itself
// with the programs' own code, in each mode; and the same action without
// confinement, which must succeed, so that a refusal is the confinement's
// doing and not a broken action.
#include "Confinement.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__aarch64__)
#include <linux/landlock.h>
#endif

namespace {

// The two modes, each as SealForm is confined and as OrvoSandbox is, with
// its ledger's folder.
enum class Mode { Unconfined, Cgi, FastCgi, CgiLedger, FastCgiLedger };

// How a try ended: it worked, it got an error (which), or the kernel killed
// the child for the call itself.
struct Outcome {
    enum Kind { Succeeded, Error, KilledBySigsys, Other } kind;
    int detail = 0; // the errno of an Error, or the raw wait status of Other

    bool operator==(const Outcome &) const = default;
};

std::string describe(const Outcome &o)
{
    switch (o.kind) {
    case Outcome::Succeeded:
        return "succeeded";
    case Outcome::Error:
        return std::string("error ") + strerrorname_np(o.detail);
    case Outcome::KilledBySigsys:
        return "killed by SIGSYS";
    default:
        return "wait status " + std::to_string(o.detail);
    }
}

const Outcome SUCCEEDED{Outcome::Succeeded};
const Outcome KILLED{Outcome::KilledBySigsys};
Outcome error(int e) { return {Outcome::Error, e}; }

// Where the actions happen: the secret's folder, a file outside it, the
// ledger's folder, and a Unix socket that a connection can reach.
struct Scene {
    TempDir secretDir;
    TempDir elsewhere;
    TempDir ledgerDir;
    int listener = -1;
    sockaddr_un listenerAddress{};
    std::string secretPath() const { return secretDir.path + "/ss.txt"; }
    std::string outsidePath() const { return elsewhere.path + "/notes.txt"; }

    Scene()
    {
        secretDir.write("ss.txt", "0123456789abcdef0123456789abcdef\n");
        elsewhere.write("notes.txt", "not for the web program\n");
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        listenerAddress.sun_family = AF_UNIX;
        const std::string path = elsewhere.path + "/socket";
        path.copy(listenerAddress.sun_path, sizeof listenerAddress.sun_path - 1);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&listenerAddress), sizeof listenerAddress) != 0 ||
            listen(listener, 8) != 0)
            throw std::runtime_error("cannot listen on " + path);
    }
    ~Scene() { close(listener); }
};

// An action returns 0 when it worked, or the errno of its failure. It runs
// after confinement and may use only what it was handed before.
struct Prepared {
    int socket = -1;    // made before confinement, for connect
    int listening = -1; // a listening socket of its own, as the responders share one
};
using Action = int (*)(const Scene &, const Prepared &);

int failure() { return errno != 0 ? errno : -1; }

int readsFile(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failure();
    char byte;
    const bool ok = read(fd, &byte, 1) == 1;
    close(fd);
    return ok ? 0 : -1;
}

int openOutside(const Scene &s, const Prepared &) { return readsFile(s.outsidePath()); }
int openSecretForWriting(const Scene &s, const Prepared &)
{
    const int fd = open(s.secretPath().c_str(), O_WRONLY | O_CLOEXEC);
    return fd < 0 ? failure() : 0;
}
int createBesideSecret(const Scene &s, const Prepared &)
{
    const int fd = open((s.secretDir.path + "/new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    return fd < 0 ? failure() : 0;
}
// What SQLite does with the ledger's files: made, written, cut short, removed.
int useLedgerFolder(const Scene &s, const Prepared &)
{
    const std::string path = s.ledgerDir.path + "/ledger.sqlite3-wal";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return failure();
    const bool ok = pwrite(fd, "wal", 3, 0) == 3 && ftruncate(fd, 0) == 0 && fdatasync(fd) == 0;
    close(fd);
    if (!ok)
        return failure();
    return unlink(path.c_str()) != 0 ? failure() : 0;
}
int makeFolderInLedgerFolder(const Scene &s, const Prepared &)
{
    return mkdir((s.ledgerDir.path + "/sub").c_str(), 0700) != 0 ? failure() : 0;
}
int makeSocket(const Scene &, const Prepared &)
{
    return socket(AF_INET, SOCK_STREAM, 0) < 0 ? failure() : 0;
}
int connectSocket(const Scene &s, const Prepared &p)
{
    return connect(p.socket, reinterpret_cast<const sockaddr *>(&s.listenerAddress), sizeof s.listenerAddress) != 0
               ? failure()
               : 0;
}
// What would stop every responder that shares the listening socket: no more
// connections ("Connection refused"), or accept made to wait.
int halfCloseListener(const Scene &, const Prepared &p) { return shutdown(p.listening, SHUT_RD) != 0 ? failure() : 0; }
int makeListenerBlocking(const Scene &, const Prepared &p) { return fcntl(p.listening, F_SETFL, 0) != 0 ? failure() : 0; }
// Owners left as they are: the call itself is what is refused.
int changeOwner(const Scene &, const Prepared &p) { return fchown(p.socket, -1, -1) != 0 ? failure() : 0; }
int startProgram(const Scene &, const Prepared &)
{
    char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
    execv(argv[0], argv); // returns only on failure
    return failure();
}
int forkProcess(const Scene &, const Prepared &)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    return pid < 0 ? failure() : 0;
}
int traceSelf(const Scene &, const Prepared &)
{
    return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 ? failure() : 0;
}
int mapExecutable(const Scene &, const Prepared &)
{
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? failure() : 0;
}

// Runs the action in a child confined as mode says.
Outcome attempt(Mode mode, Action action, const Scene &scene)
{
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        Prepared prepared;
        prepared.socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        prepared.listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (prepared.listening < 0 || listen(prepared.listening, 1) != 0) // on a port of the kernel's choice
            _exit(202);
        if (mode != Mode::Unconfined) {
            ConfinementRules rules;
            rules.mode = mode == Mode::Cgi || mode == Mode::CgiLedger ? ConfinedMode::Cgi : ConfinedMode::FastCgi;
            rules.secretFolder = scene.secretDir.path.c_str();
            static const DatabaseAccess ledger{scene.ledgerDir.path.c_str()};
            if (mode == Mode::CgiLedger || mode == Mode::FastCgiLedger)
                rules.database = &ledger;
            if (confine(rules) != ConfinementResult::Confined)
                _exit(200);
        }
        errno = 0;
        const int e = action(scene, prepared);
        _exit(e == 0 ? 0 : e > 0 && e < 200 ? e : 201);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid");
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
        return KILLED;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return SUCCEEDED;
    if (WIFEXITED(status) && WEXITSTATUS(status) < 200)
        return error(WEXITSTATUS(status));
    return {Outcome::Other, status};
}

bool kernelHasLandlock()
{
#if defined(__x86_64__) || defined(__aarch64__)
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
#else
    return false;
#endif
}

bool allowListBuilt()
{
#if defined(__x86_64__) || defined(__aarch64__)
    return true;
#else
    return false;
#endif
}

struct Row {
    const char *what;
    Action action;
    Outcome cgi;
    Outcome fastCgi;
    Outcome ledger; // in either mode, with a ledger
};

TEST(Confinement, RefusesEveryForbiddenActionThatWorksUnconfined)
{
#if defined(ORVO_EMULATED)
    GTEST_SKIP() << "skipped under emulation: qemu-user cannot install seccomp filters";
#endif
    if (!allowListBuilt())
        GTEST_SKIP() << "no allow-list for this architecture: the programs run unconfined";
    // Without Landlock, FastCGI mode may open any file for reading; seccomp
    // alone cannot tell one path from another.
    // With a ledger, files may be opened for writing too: Landlock keeps
    // that to the ledger's folder, and without it nothing does.
    const Outcome landlocked = kernelHasLandlock() ? error(EACCES) : SUCCEEDED;
    const Row rows[] = {
        {"open a file outside the secret's folder", openOutside, KILLED, landlocked, landlocked},
        {"open ss.txt for writing", openSecretForWriting, KILLED, KILLED, landlocked},
        {"create a file beside ss.txt", createBesideSecret, KILLED, KILLED, landlocked},
        {"make, write, cut and remove a file in the ledger's folder", useLedgerFolder, KILLED, KILLED, SUCCEEDED},
        {"make a folder in the ledger's folder", makeFolderInLedgerFolder, KILLED, KILLED, KILLED},
        {"make a socket", makeSocket, KILLED, KILLED, KILLED},
        {"connect a socket made before", connectSocket, KILLED, KILLED, KILLED},
        {"half-close the listening socket", halfCloseListener, KILLED, KILLED, KILLED},
        {"make the listening socket blocking", makeListenerBlocking, KILLED, KILLED, KILLED},
        {"change a file's owner", changeOwner, KILLED, KILLED, error(EPERM)},
        {"start a program", startProgram, KILLED, KILLED, KILLED},
        {"fork", forkProcess, KILLED, KILLED, KILLED},
        {"ptrace", traceSelf, KILLED, KILLED, KILLED},
        {"map memory executable", mapExecutable, KILLED, KILLED, KILLED},
    };
    const Scene scene;
    for (const Row &row : rows) {
        const Outcome unconfined = attempt(Mode::Unconfined, row.action, scene);
        EXPECT_EQ(unconfined, SUCCEEDED) << row.what << " without confinement: " << describe(unconfined);
        const Outcome cgi = attempt(Mode::Cgi, row.action, scene);
        EXPECT_EQ(cgi, row.cgi) << row.what << " in CGI mode: " << describe(cgi);
        const Outcome fastCgi = attempt(Mode::FastCgi, row.action, scene);
        EXPECT_EQ(fastCgi, row.fastCgi) << row.what << " in FastCGI mode: " << describe(fastCgi);
        for (const Mode mode : {Mode::CgiLedger, Mode::FastCgiLedger}) {
            const Outcome ledger = attempt(mode, row.action, scene);
            EXPECT_EQ(ledger, row.ledger) << row.what << (mode == Mode::CgiLedger ? " in CGI" : " in FastCGI")
                                          << " mode with a ledger: " << describe(ledger);
        }
    }
}

// The one shutdown that FastCGI mode allows, its half of a connection
// closed, does nothing to a listening socket that hijacked code turns it on:
// the next connection still comes.
TEST(Confinement, FastCgiModeCannotStopTheSharedListener)
{
#if defined(ORVO_EMULATED)
    GTEST_SKIP() << "skipped under emulation: qemu-user cannot install seccomp filters";
#endif
    if (!allowListBuilt())
        GTEST_SKIP() << "no allow-list for this architecture";
    const Scene scene;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ConfinementRules rules{ConfinedMode::FastCgi, scene.secretDir.path.c_str()};
        if (confine(rules) != ConfinementResult::Confined)
            _exit(200);
        if (shutdown(scene.listener, SHUT_WR) != 0)
            _exit(101);
        const int connection = accept4(scene.listener, nullptr, nullptr, SOCK_CLOEXEC);
        _exit(connection >= 0 ? 0 : 102);
    }
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    const int connected =
        connect(client, reinterpret_cast<const sockaddr *>(&scene.listenerAddress), sizeof scene.listenerAddress);
    const int error = errno;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(client);
    EXPECT_EQ(connected, 0) << strerror(error);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// FastCGI mode reads ss.txt at every request: the folder rule must let it
// read the file however a merchant puts a new secret in place.
TEST(Confinement, FastCgiModeReadsTheSecretAsItIsReplaced)
{
#if defined(ORVO_EMULATED)
    GTEST_SKIP() << "skipped under emulation: qemu-user cannot install seccomp filters";
#endif
    if (!allowListBuilt())
        GTEST_SKIP() << "no allow-list for this architecture";
    const Scene scene;
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Reads ss.txt, tells the parent what it read, waits for the next
        // secret; three times.
        ConfinementRules rules{ConfinedMode::FastCgi, scene.secretDir.path.c_str()};
        if (confine(rules) != ConfinementResult::Confined)
            _exit(200);
        const std::string path = scene.secretPath();
        for (int i = 0; i < 3; ++i) {
            char text[8] = {};
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || read(fd, text, sizeof text) <= 0)
                _exit(100 + i);
            close(fd);
            if (write(ready[1], text, sizeof text) != sizeof text || read(go[0], text, 1) != 1)
                _exit(110);
        }
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    auto next = [&](const char *expected) {
        char text[8] = {};
        ASSERT_EQ(read(ready[0], text, sizeof text), static_cast<ssize_t>(sizeof text));
        EXPECT_EQ(std::string(text, 8), std::string(expected, 8));
    };
    next("01234567");
    scene.secretDir.write("ss.txt", "rewrittenkey-in-place-0123456789\n"); // truncated and rewritten
    ASSERT_EQ(write(go[1], "g", 1), 1);
    next("rewritte");
    scene.secretDir.write("ss.new", "renamedkey-over-the-old-01234567\n");
    ASSERT_EQ(std::rename((scene.secretDir.path + "/ss.new").c_str(), scene.secretPath().c_str()), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    next("renamedk");
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    close(ready[0]);
    close(go[1]);
}

} // namespace
