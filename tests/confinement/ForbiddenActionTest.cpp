// Each forbidden action, tried by a child process that first confines itself
// with the programs' own code, in each mode; and the same action without
// confinement, which must succeed, so that a refusal is the confinement's
// doing and not a broken action. A child has a SIGSYS handler, as a CGI run
// has, so that a call trapped (CGI mode) shows apart from one killed.
#include "Confinement.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#if defined(__x86_64__) || defined(__aarch64__)
#include <linux/landlock.h>
#endif

namespace {

// The two modes, each as SealForm is confined and as OrvoSandbox is, with
// its ledger's folder.
enum class Mode { Unconfined, Cgi, FastCgi, CgiLedger, FastCgiLedger, FastCgiSealer };

// How a try ended: it worked, it got an error (which), or the kernel killed
// the child for the call itself.
struct Outcome {
    enum Kind { Succeeded, Error, KilledBySigsys, Trapped, Other } kind;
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
    case Outcome::Trapped:
        return "trapped: SIGSYS to its handler";
    default:
        return "wait status " + std::to_string(o.detail);
    }
}

const Outcome SUCCEEDED{Outcome::Succeeded};
const Outcome KILLED{Outcome::KilledBySigsys};
const Outcome TRAPPED{Outcome::Trapped};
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

// What a library does in passing: its ids, and its locks' waits and wakes.
std::uint32_t lockWord = 0; // nobody waits on it
int getProcessId(const Scene &, const Prepared &) { return syscall(SYS_getpid) > 0 ? 0 : failure(); }
int getThreadId(const Scene &, const Prepared &) { return syscall(SYS_gettid) > 0 ? 0 : failure(); }
int wakePrivately(const Scene &, const Prepared &)
{
    return syscall(SYS_futex, &lockWord, FUTEX_WAKE_PRIVATE, 1, nullptr) < 0 ? failure() : 0;
}
// The word is not 1: the wait returns at once, with EAGAIN.
int waitPrivately(const Scene &, const Prepared &)
{
    const long r = syscall(SYS_futex, &lockWord, FUTEX_WAIT_BITSET_PRIVATE, 1, nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    return r < 0 && errno == EAGAIN ? 0 : failure();
}
int wakeShared(const Scene &, const Prepared &)
{
    return syscall(SYS_futex, &lockWord, FUTEX_WAKE, 1, nullptr) < 0 ? failure() : 0;
}
int startThread(const Scene &, const Prepared &)
{
    pthread_t thread;
    const int e = pthread_create(&thread, nullptr, [](void *) -> void * { return nullptr; }, nullptr);
    return e;
}
// A responder's question to its sealer: a Unix stream socket, made now,
// connected to a listening path.
int connectUnixStream(const Scene &s, const Prepared &)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failure();
    const int r = connect(fd, reinterpret_cast<const sockaddr *>(&s.listenerAddress), sizeof s.listenerAddress);
    return r != 0 ? failure() : 0;
}
int makeUnixDatagram(const Scene &, const Prepared &)
{
    return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) < 0 ? failure() : 0;
}
int readSecret(const Scene &s, const Prepared &) { return readsFile(s.secretPath()); }

constexpr int TRAPPED_STATUS = 203;

// As a CGI run's handler ends the run (web/RefusedCall.h), in short.
void onTrappedCall(int, siginfo_t *info, void *) { _exit(info->si_code == 1 /* SYS_SECCOMP */ ? TRAPPED_STATUS : 204); }

void handleTrappedCalls()
{
    struct sigaction action {};
    action.sa_sigaction = onTrappedCall;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSYS, &action, nullptr);
}

ConfinementRules rulesFor(Mode mode, const Scene &scene)
{
    ConfinementRules rules;
    rules.mode = mode == Mode::Cgi || mode == Mode::CgiLedger ? ConfinedMode::Cgi : ConfinedMode::FastCgi;
    rules.secretFolder = scene.secretDir.path.c_str();
    static const DatabaseAccess ledger{scene.ledgerDir.path.c_str()};
    if (mode == Mode::CgiLedger || mode == Mode::FastCgiLedger)
        rules.database = &ledger;
    rules.sealer = mode == Mode::FastCgiSealer;
    return rules;
}

// How the child ended, as an outcome.
Outcome waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid");
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
        return KILLED;
    if (WIFEXITED(status) && WEXITSTATUS(status) == TRAPPED_STATUS)
        return TRAPPED;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return SUCCEEDED;
    if (WIFEXITED(status) && WEXITSTATUS(status) < 200)
        return error(WEXITSTATUS(status));
    return {Outcome::Other, status};
}

// Runs the action in a child confined as mode says.
Outcome attempt(Mode mode, Action action, const Scene &scene)
{
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        handleTrappedCalls();
        Prepared prepared;
        prepared.socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        prepared.listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (prepared.listening < 0 || listen(prepared.listening, 1) != 0) // on a port of the kernel's choice
            _exit(202);
        if (mode != Mode::Unconfined && confine(rulesFor(mode, scene)) != ConfinementResult::Confined)
            _exit(200);
        errno = 0;
        const int e = action(scene, prepared);
        _exit(e == 0 ? 0 : e > 0 && e < 200 ? e : 201);
    }
    return waitFor(pid);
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
    Outcome ledger; // in either mode, with a ledger (KILLED: trapped in CGI mode)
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
        {"open a file outside the secret's folder", openOutside, TRAPPED, landlocked, landlocked},
        {"open ss.txt for writing", openSecretForWriting, TRAPPED, KILLED, landlocked},
        {"create a file beside ss.txt", createBesideSecret, TRAPPED, KILLED, landlocked},
        {"make, write, cut and remove a file in the ledger's folder", useLedgerFolder, TRAPPED, KILLED, SUCCEEDED},
        {"make a folder in the ledger's folder", makeFolderInLedgerFolder, TRAPPED, KILLED, KILLED},
        {"make a socket", makeSocket, TRAPPED, KILLED, KILLED},
        {"connect a socket made before", connectSocket, TRAPPED, KILLED, KILLED},
        {"half-close the listening socket", halfCloseListener, TRAPPED, KILLED, KILLED},
        {"make the listening socket blocking", makeListenerBlocking, TRAPPED, KILLED, KILLED},
        {"change a file's owner", changeOwner, TRAPPED, KILLED, error(EPERM)},
        {"start a program", startProgram, TRAPPED, KILLED, KILLED},
        {"fork", forkProcess, TRAPPED, KILLED, KILLED},
        {"ptrace", traceSelf, TRAPPED, KILLED, KILLED},
        {"map memory executable", mapExecutable, TRAPPED, KILLED, KILLED},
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
            // What kills a responder is trapped in a CGI run.
            const Outcome expected = mode == Mode::CgiLedger && row.ledger == KILLED ? TRAPPED : row.ledger;
            EXPECT_EQ(ledger, expected) << row.what << (mode == Mode::CgiLedger ? " in CGI" : " in FastCGI")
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

// What libraries do in passing is no fault in a CGI run; a responder runs no
// library code of its own, and is killed for it. What a CGI run refuses is
// trapped, not killed: its handler ends the page.
TEST(Confinement, CgiModeAllowsWhatLibrariesDoInPassing)
{
#if defined(ORVO_EMULATED)
    GTEST_SKIP() << "skipped under emulation: qemu-user cannot install seccomp filters";
#endif
    if (!allowListBuilt())
        GTEST_SKIP() << "no allow-list for this architecture";
    struct PassingRow {
        const char *what;
        Action action;
        Outcome cgi; // with a ledger too
        Outcome fastCgi;
    };
    const PassingRow rows[] = {
        {"ask for the process id", getProcessId, SUCCEEDED, KILLED},
        {"ask for the thread id", getThreadId, SUCCEEDED, KILLED},
        {"wake a private lock's waiter", wakePrivately, SUCCEEDED, KILLED},
        {"wait on a private lock, with a bitset", waitPrivately, SUCCEEDED, KILLED},
        {"wake a shared lock's waiter", wakeShared, TRAPPED, KILLED},
        {"start a thread", startThread, TRAPPED, KILLED},
    };
    const Scene scene;
    for (const PassingRow &row : rows) {
        EXPECT_EQ(attempt(Mode::Unconfined, row.action, scene), SUCCEEDED) << row.what << " without confinement";
        for (const Mode mode : {Mode::Cgi, Mode::CgiLedger}) {
            const Outcome cgi = attempt(mode, row.action, scene);
            EXPECT_EQ(cgi, row.cgi) << row.what << " in CGI mode: " << describe(cgi);
        }
        const Outcome fastCgi = attempt(Mode::FastCgi, row.action, scene);
        EXPECT_EQ(fastCgi, row.fastCgi) << row.what << " in FastCGI mode: " << describe(fastCgi);
    }
}

// A responder that asks a sealer may make a Unix stream socket and connect
// it, nothing else of sockets, and read no file at all: not ss.txt, which
// the sealer holds. Refused as Landlock refuses, with or without it.
TEST(Confinement, AResponderThatAsksASealerConnectsUnixStreamsAndReadsNoFile)
{
#if defined(ORVO_EMULATED)
    GTEST_SKIP() << "skipped under emulation: qemu-user cannot install seccomp filters";
#endif
    if (!allowListBuilt())
        GTEST_SKIP() << "no allow-list for this architecture";
    struct SealerRow {
        const char *what;
        Action action;
        Outcome sealer;
    };
    const SealerRow rows[] = {
        {"make a Unix stream socket and connect it", connectUnixStream, SUCCEEDED},
        {"make a Unix datagram socket", makeUnixDatagram, KILLED},
        {"make an Internet socket", makeSocket, KILLED},
        {"read ss.txt", readSecret, error(EACCES)},
        {"open a file outside the secret's folder", openOutside, error(EACCES)},
        {"open ss.txt for writing", openSecretForWriting, error(EACCES)},
        {"start a program", startProgram, KILLED},
    };
    const Scene scene;
    for (const SealerRow &row : rows) {
        EXPECT_EQ(attempt(Mode::Unconfined, row.action, scene), SUCCEEDED) << row.what << " without confinement";
        const Outcome sealer = attempt(Mode::FastCgiSealer, row.action, scene);
        EXPECT_EQ(sealer, row.sealer) << row.what << ": " << describe(sealer);
    }
    // Without a sealer, a responder still makes no socket.
    EXPECT_EQ(attempt(Mode::FastCgi, connectUnixStream, scene), KILLED);
}

// A thread that a library started before confinement (in the warm-up call)
// is confined with the rest: its status says so, and its refused call ends
// the process as the main thread's would.
TEST(Confinement, AThreadStartedBeforeIsConfinedToo)
{
#if defined(ORVO_EMULATED)
    GTEST_SKIP() << "skipped under emulation: qemu-user cannot install seccomp filters";
#endif
    if (!allowListBuilt())
        GTEST_SKIP() << "no allow-list for this architecture";
    const Scene scene;
    for (const auto &[mode, refused] : {std::pair{Mode::Cgi, TRAPPED}, std::pair{Mode::FastCgi, KILLED}}) {
        SCOPED_TRACE(mode == Mode::Cgi ? "CGI" : "FastCGI");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            handleTrappedCalls();
            int go[2], never[2];
            if (pipe(go) != 0 || pipe(never) != 0)
                _exit(210);
            std::atomic<pid_t> worker{0};
            std::thread([&] {
                worker = static_cast<pid_t>(syscall(SYS_gettid));
                char byte;
                if (read(go[0], &byte, 1) == 1)
                    socket(AF_INET, SOCK_STREAM, 0); // refused: this ends the process
                _exit(211);
            }).detach();
            while (worker == 0)
                sched_yield();
            const std::string path = "/proc/self/task/" + std::to_string(worker.load()) + "/status";
            const int status = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (status < 0 || confine(rulesFor(mode, scene)) != ConfinementResult::Confined)
                _exit(200);
            char text[4096] = {};
            if (read(status, text, sizeof text - 1) <= 0)
                _exit(212);
            if (std::strstr(text, "\nSeccomp:\t2\n") == nullptr || std::strstr(text, "\nNoNewPrivs:\t1\n") == nullptr)
                _exit(213);
            char byte = 'g';
            if (write(go[1], &byte, 1) != 1)
                _exit(214);
            read(never[0], &byte, 1); // until the worker's call ends the process
            _exit(215);
        }
        const Outcome outcome = waitFor(pid);
        EXPECT_EQ(outcome, refused) << describe(outcome) << " (error 13: the worker's status did not show it confined)";
    }
}

// A thread with a filter of its own, which the new filter cannot join, is a
// failure to confine: no filter is installed on any thread, and the program
// must not go on.
TEST(Confinement, AThreadThatCannotBeConfinedIsAFailure)
{
#if defined(ORVO_EMULATED)
    GTEST_SKIP() << "skipped under emulation: qemu-user cannot install seccomp filters";
#endif
    if (!allowListBuilt())
        GTEST_SKIP() << "no allow-list for this architecture";
    const Scene scene;
    for (const Mode mode : {Mode::Cgi, Mode::FastCgi}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::atomic<int> ready{0};
            std::thread([&] {
                sock_filter allowAll[] = {{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW}};
                const sock_fprog program{1, allowAll};
                const bool own = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                                 prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
                ready = own ? 1 : 2;
                for (;;)
                    pause();
            }).detach();
            while (ready == 0)
                sched_yield();
            if (ready != 1)
                _exit(220);
            const ConfinementResult result = confine(rulesFor(mode, scene));
            const int e = errno;
            // Not confined: a call that any filter would refuse still works.
            const bool unfiltered = syscall(SYS_getppid) > 0;
            _exit(result == ConfinementResult::Failed && e == EBUSY && unfiltered ? 0 : 221);
        }
        const Outcome outcome = waitFor(pid);
        EXPECT_EQ(outcome, SUCCEEDED) << (mode == Mode::Cgi ? "CGI: " : "FastCGI: ") << describe(outcome);
    }
}

} // namespace
