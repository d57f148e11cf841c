// OrvoSealer as a process, asked through the client as the responders ask
// it: the hashes of the stand-in and of a provider's library, the secret read
// afresh, what it says when there is no secret or no library, its status,
// its peers, its bound and SIGTERM.
#include "SealerProcess.h"

#include "Fingerprint.h"
#include "NotifySocket.h"
#include "OrvoTools.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 32 characters, the length that a key in ss.txt must have.
const std::string KEY = "0123456789abcdef0123456789abcdef";
const std::string STAND_IN_DIR = std::filesystem::path(STAND_IN).parent_path().string();
const std::string CLIENTS = "ORVO_SEALER_CLIENTS=root";

// The child gets PATH and these variables only, so nothing in the test's own environment decides
// which library it loads.
std::vector<std::string> standIn() { return {"LD_LIBRARY_PATH=" + STAND_IN_DIR, CLIENTS}; }

// The stand-in's hash, made in this process.
std::string standInHash(const std::vector<std::string> &elements, const std::string &key)
{
    std::vector<const char *> list;
    for (const std::string &element : elements)
        list.push_back(element.c_str());
    list.push_back(nullptr);
    char *hash = GenerateHash(list.data(), key.c_str());
    // Copied before DestroyHash releases it. A failed hash becomes an empty text, which no sealed
    // answer equals.
    const std::string text = hash != nullptr ? hash : "";
    DestroyHash(hash);
    return text;
}

std::string commandOutput(const std::string &command)
{
    std::string text;
    // The command goes through a shell, so the caller must quote its arguments. If it cannot run,
    // the text is empty.
    FILE *pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        text += buffer;
    if (pipe != nullptr)
        ::pclose(pipe);
    return text;
}

// A connection made by hand, to send what the client never would.
struct RawPeer {
    // Initialised before the constructor's body runs, which connects it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    explicit RawPeer(const std::string &path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // One byte is left out of the copy, so the zeroed address keeps its closing zero byte.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }
    ~RawPeer() { ::close(fd); }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;
    void send(const std::string &bytes) const
    {
        // MSG_NOSIGNAL turns a connection that the sealer has closed into a failed expectation;
        // SIGPIPE would end the whole test program.
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Everything until the sealer closes, or until the time is up.
    std::string untilClosed(milliseconds within) const
    {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            // Worked out afresh each round, so bytes that trickle in cannot stretch the wait.
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // The mark keeps a connection that was never closed from passing for one closed after
            // the same bytes.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return bytes + "(still open)";
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // An error such as a reset counts as closed too, and what came before it is returned.
            if (n <= 0)
                return bytes;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }
};

TEST(Sealer, SealsTheReadmeVectorsWithTheStandInOnOneConnection)
{
    SealerProcess sealer(standIn());
    // The newline must not become part of the key: the first vector's hash is the one other tests
    // get from a file without it.
    sealer.setSecret(KEY + "\n");
    struct Vector {
        std::vector<std::string> elements;
        const char *hash;
    };
    // No elements and one empty element have different hashes, and so have ab, c and a, bc: the
    // bounds between elements count, not just the joined text.
    const Vector vectors[] = {
        {{"A1001", "12.50"}, "3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3"},
        {{}, "796cd3078af14636753d26b3b5555422ff55a3e261cf847b48e95371b9bd0aa2"},
        {{""}, "8a2ff90d899794d4150bde58107fb62992d66cdb6ca12f5fa231a25f58714281"},
        {{"ab", "c"}, "f707c64a98ee21a9a0d852151c74a908e3830f90c9e22eeaaac845d237a028ce"},
        {{"a", "bc"}, "6494c3837eec2abd9fe4f8e487b3a3e72d35a753f526e95d8824e91f569058c8"},
    };
    // One connection serves all the vectors, so an answer left partly unread would spoil the next.
    SealerConnection connection{sealer.socketPath.c_str()};
    for (const Vector &v : vectors) {
        const SealerAnswer answer = sealThrough(connection, v.elements);
        EXPECT_EQ(answer.verdict, SealerVerdict::Sealed);
        EXPECT_STREQ(answer.hash, v.hash);
    }
    closeSealerConnection(connection);
    const ProcessResult end = sealer.stop();
    EXPECT_EQ(end.status, 0) << end.err;
    // Compared whole, so one extra line of output, on standard error too, fails the test.
    EXPECT_EQ(end.out, libraryLine(STAND_IN, true)) << "one line at start, naming the file; nothing of the secret";
}

TEST(Sealer, SealsWithTheProvidersLibraryInTheStandInsPlace)
{
    SealerProcess sealer({"LD_LIBRARY_PATH="s + PROVIDER_IN_PLACE, CLIENTS});
    sealer.setSecret(KEY);
    const std::vector<std::vector<std::string>> orders = {{"A1001", "12.50"}, {"a", "bc"}, {"Zürich", "€ 12"}};
    SealerConnection connection{sealer.socketPath.c_str()};
    for (const std::vector<std::string> &elements : orders) {
        // Single quotes carry spaces and non-ASCII text through the shell unchanged; an element
        // with a single quote of its own would break the command.
        std::string command = PYTHON_EXECUTABLE " " PROVIDER_HMAC " " + KEY;
        for (const std::string &element : elements)
            command += " '" + element + "'";
        std::string reference = commandOutput(command);
        // 64 hex digits and a newline. A command that failed and printed nothing stops the test
        // here, before pop_back.
        ASSERT_EQ(reference.size(), 65u) << command;
        reference.pop_back();
        const SealerAnswer answer = sealThrough(connection, elements);
        EXPECT_EQ(answer.verdict, SealerVerdict::Sealed);
        EXPECT_EQ(answer.hash, reference);
        EXPECT_NE(answer.hash, standInHash(elements, KEY));
    }
    SealerStatus status;
    // The deadline is a point on the client's clock, here 30 seconds from now.
    askSealerStatus(connection, sealerClockMillis() + 30000, status);
    // The status names the file that was really loaded, not the link in the folder on the search
    // path.
    EXPECT_STREQ(status.library.path, std::filesystem::canonical(PROVIDER).c_str());
    EXPECT_FALSE(status.library.standIn);
    closeSealerConnection(connection);
    const ProcessResult end = sealer.stop();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.out, libraryLine(PROVIDER, false));
}

TEST(Sealer, ANewSecretTakesEffectAtTheNextOrder)
{
    SealerProcess sealer(standIn());
    const std::string other = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";
    SealerConnection connection{sealer.socketPath.c_str()};
    // Back to the first key at the end, so neither a key kept from the start nor one kept from the
    // last change would pass. The connection stays open throughout, so a new secret needs no new
    // connection.
    for (const std::string &key : {KEY, other, KEY}) {
        sealer.setSecret(key);
        const SealerAnswer answer = sealThrough(connection, {"A1001", "12.50"});
        EXPECT_EQ(answer.verdict, SealerVerdict::Sealed);
        EXPECT_EQ(answer.hash, standInHash({"A1001", "12.50"}, key)) << key;
    }
    closeSealerConnection(connection);
}

TEST(Sealer, SaysWhyThereIsNoSecretAndNeverSealsWithout)
{
    struct Case {
        const char *what;
        std::optional<std::string> secret; // none: no ss.txt
        bool folder;
        SealerVerdict verdict;
        int error;
        std::size_t length;
        const char *problem; // the status answer's word
    };
    // An error number and a length tell apart a file that could not be read and one of the wrong
    // size: 31 bytes give error 0 and length 31. The last file has the right 32 bytes, but read as
    // a C string its key is empty, so the refusal comes as NoHash; the status still calls it
    // malformed.
    const Case cases[] = {
        {"no ss.txt", std::nullopt, false, SealerVerdict::NoSecret, ENOENT, 0, "no-secret"},
        {"ss.txt a folder", std::nullopt, true, SealerVerdict::NoSecret, EISDIR, 0, "unreadable"},
        {"ss.txt of 31 bytes", KEY.substr(0, 31), false, SealerVerdict::NoSecret, 0, 31, "malformed"},
        {"ss.txt empty", "", false, SealerVerdict::NoSecret, 0, 0, "malformed"},
        {"a zero byte first: an empty key", "\0"s + KEY.substr(1), false, SealerVerdict::NoHash, 0, 0, "malformed"},
    };
    SealerProcess sealer(standIn());
    SealerConnection connection{sealer.socketPath.c_str()};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the case before left, a folder included, so create_directory finds the name
        // free.
        sealer.setSecret(c.secret);
        if (c.folder)
            std::filesystem::create_directory(sealer.dir.path + "/ss.txt");
        const SealerAnswer answer = sealThrough(connection, {"A1001"});
        EXPECT_EQ(answer.verdict, c.verdict);
        EXPECT_EQ(answer.secretError, c.error);
        EXPECT_EQ(answer.secretLength, c.length);
        // A refusal must leave no hash behind, not even one from an earlier answer.
        EXPECT_STREQ(answer.hash, "");
        SealerStatus status;
        askSealerStatus(connection, sealerClockMillis() + 30000, status);
        // The status query itself succeeds although there is no usable secret; the reason is in
        // problem.
        EXPECT_EQ(status.reached, SealerVerdict::Sealed);
        EXPECT_STREQ(status.problem, c.problem);
        EXPECT_STREQ(status.fingerprint, "");
        // A bad secret must not be reported as a missing library.
        EXPECT_TRUE(status.libraryLoaded);
    }
    closeSealerConnection(connection);
    const ProcessResult end = sealer.stop();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.out, libraryLine(STAND_IN, true));
}

TEST(Sealer, AnswersNoLibraryWithoutTheFileAndSealsOnceItAppears)
{
    // Declared before the sealer, so the folder outlives the process that searches it.
    TempDir libraries;
    SealerProcess sealer({"LD_LIBRARY_PATH=" + libraries.path, CLIENTS});
    sealer.setSecret(KEY);
    SealerConnection connection{sealer.socketPath.c_str()};
    // Twice, to show that a failed load neither ends the sealer nor changes its next answer.
    for (int order = 0; order < 2; ++order) {
        EXPECT_EQ(sealThrough(connection, {"A1001", "12.50"}).verdict, SealerVerdict::NoLibrary);
        SealerStatus status;
        askSealerStatus(connection, sealerClockMillis() + 30000, status);
        EXPECT_EQ(status.reached, SealerVerdict::Sealed);
        EXPECT_STREQ(status.problem, "no-library");
        EXPECT_FALSE(status.libraryLoaded);
        EXPECT_NE(std::string(status.libraryProblem).find("libOrvoTools.so.1"), std::string::npos)
            << status.libraryProblem;
        // A time of 0 looks once without waiting.
        EXPECT_FALSE(sealer.endsWithin(milliseconds(0))) << "the sealer ended";
    }
    // The provider's file put in place, as update-alternatives would.
    std::filesystem::create_symlink(std::filesystem::canonical(STAND_IN), libraries.path + "/libOrvoTools.so.1");
    // Same process, same connection: the sealer must look for the library again at an order, with
    // no restart.
    const SealerAnswer answer = sealThrough(connection, {"A1001", "12.50"});
    EXPECT_EQ(answer.verdict, SealerVerdict::Sealed);
    EXPECT_STREQ(answer.hash, "3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3");
    closeSealerConnection(connection);
    const ProcessResult end = sealer.stop();
    EXPECT_EQ(end.status, 0) << end.err;
    const std::string said = end.out;
    // Up to and including the first newline; the rest is compared whole below.
    const std::string first = said.substr(0, said.find('\n') + 1);
    EXPECT_TRUE(first.starts_with("OrvoSealer: no order-hash library: libOrvoTools.so.1: cannot open shared object "
                                  "file: No such file or directory; every order is answered no-library"))
        << said;
    // Nothing else may stand between the two lines, so the two orders refused before the link
    // appeared added no line of their own.
    EXPECT_EQ(said.substr(first.size()), libraryLine(STAND_IN, true)) << "the library, once, when it loaded";
}

TEST(Sealer, SaysItsStatusAndTellsSystemdItServes)
{
    // Made before the sealer starts, since the sealer reports to it as soon as it serves.
    const NotifySocket systemd("orvokit-sealer-test-");
    std::vector<std::string> environment = standIn();
    environment.push_back("NOTIFY_SOCKET=" + systemd.name);
    TempDir unused; // the secret is in place before the sealer starts
    SealerProcess sealer(environment);
    sealer.setSecret(KEY);
    char fingerprint[FINGERPRINT_DIGITS + 1];
    ASSERT_TRUE(secretFingerprintWith(GenerateHash, DestroyHash, KEY.c_str(), fingerprint));
    const std::string path = std::filesystem::canonical(STAND_IN).string();

    SealerConnection connection{sealer.socketPath.c_str()};
    SealerStatus status;
    askSealerStatus(connection, sealerClockMillis() + 30000, status);
    EXPECT_EQ(status.reached, SealerVerdict::Sealed);
    EXPECT_EQ(status.problem, nullptr);
    EXPECT_STREQ(status.fingerprint, fingerprint);
    EXPECT_TRUE(status.libraryLoaded);
    EXPECT_EQ(status.library.path, path);
    struct stat file {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    // Device and inode together identify the file itself, so a copy at another path would not
    // match.
    EXPECT_EQ(status.library.device, file.st_dev);
    EXPECT_EQ(status.library.inode, file.st_ino);
    EXPECT_TRUE(status.library.standIn);
    EXPECT_EQ(status.pid, sealer.pid());
    closeSealerConnection(connection);

    // The secret may have been read before the test put it there.
    const std::string ready = systemd.next(seconds(30));
    EXPECT_TRUE(ready == "READY=1\nSTATUS=serving; secret ok "s + fingerprint + "; stand-in library " + path ||
                ready == "READY=1\nSTATUS=serving; no usable secret: No such file or directory; stand-in library " + path)
        << ready;
}

TEST(Sealer, AsksOnlyTheUsersItIsToldOfAndRoot)
{
    // Only root may change the child's user and group below.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to ask as another user";
    struct Case {
        const char *what;
        std::optional<std::string> clients;
        bool nobodyAllowed;
        std::string said; // at start
    };
    // Where a case expects a line about the variable, it comes before the library's line. An
    // unknown name is reported and skipped; it does not keep the sealer from starting.
    const Case cases[] = {
        {"unset: the socket file's permissions alone", std::nullopt, true,
         "OrvoSealer: ORVO_SEALER_CLIENTS is not set: every process that may open the socket file may ask for hashes\n"},
        {"nobody among them", "daemon,nobody", true, ""},
        {"nobody not among them", "daemon,no-such-user", false,
         "OrvoSealer: ORVO_SEALER_CLIENTS: no user \"no-such-user\": it is not allowed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Built without the shared CLIENTS setting, so that the first case can leave the variable
        // unset.
        std::vector<std::string> environment = {"LD_LIBRARY_PATH=" + STAND_IN_DIR};
        if (c.clients)
            environment.push_back("ORVO_SEALER_CLIENTS=" + *c.clients);
        SealerProcess sealer(environment);
        sealer.setSecret(KEY);
        ::chmod(sealer.dir.path.c_str(), 0755);
        ::chmod(sealer.socketPath.c_str(), 0777);
        // The folder and the socket are now open to every user, so a refusal can come only from
        // the sealer's own check of its peer. The child changes its user in a process of its own,
        // so the test stays root.
        const pid_t child = ::fork();
        if (child == 0) {
            // The group goes first: once the user is no longer root, the group could not be
            // changed. 100 lies outside the verdicts' numbers.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(100);
            ::signal(SIGPIPE, SIG_IGN);
            // The verdict travels back as the exit status. _exit also skips the destructor of the
            // copied SealerProcess, which would kill the sealer.
            const SealerAnswer answer = sealOnce(sealer.socketPath, {"A1001", "12.50"});
            ::_exit(static_cast<int>(answer.verdict));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child ended by a signal has no exit status to read as a verdict.
        ASSERT_TRUE(WIFEXITED(status));
        // A refused user gets Failed, an answer, rather than being told that the sealer cannot be
        // reached.
        EXPECT_EQ(static_cast<SealerVerdict>(WEXITSTATUS(status)),
                  c.nobodyAllowed ? SealerVerdict::Sealed : SealerVerdict::Failed);
        // None of the lists names root, yet it is served each time.
        EXPECT_EQ(sealOnce(sealer.socketPath, {"A1001", "12.50"}).verdict, SealerVerdict::Sealed) << "root";
        const ProcessResult end = sealer.stop();
        EXPECT_EQ(end.status, 0) << end.err;
        // The child's pid is in the line, so it must be this very connection that was refused.
        const std::string refusal = "OrvoSealer: refused a connection of user nobody (uid 65534, pid " +
                                    std::to_string(child) + "): not among ORVO_SEALER_CLIENTS\n";
        EXPECT_EQ(end.out, c.said + libraryLine(STAND_IN, true) + (c.nobodyAllowed ? "" : refusal));
    }
}

TEST(Sealer, RefusesARequestBeyondTheBoundAndSealsOneAtIt)
{
    SealerProcess sealer(standIn());
    sealer.setSecret(KEY);
    // Refused on its header alone, before its body comes; the connection ends.
    const RawPeer peer(sealer.socketPath);
    // The length is 0x00fffff5, 16,777,205 bytes. With the 12 of the header that makes 16 MiB and
    // one byte.
    peer.send("OR\x01\x01"s + "\xf5\xff\xff\x00"s + "\x01\0\0\0"s);
    // A body of 12 bytes with verdict 4, TooLarge, and then the close. No body was sent, so a
    // sealer that waited for one would fail here.
    EXPECT_EQ(peer.untilClosed(seconds(30)), "OA\x01\x01"s + "\x0c\0\0\0"s + "\x04\0\0\0"s + std::string(8, '\0'));

    // The 5 bytes are the element's length and its zero byte, which makes the whole request
    // exactly REQUEST_LIMIT bytes.
    const std::string largest(REQUEST_LIMIT - REQUEST_HEADER_SIZE - 5, 'x');
    SealerConnection connection{sealer.socketPath.c_str()};
    // Under memcheck, hashing 16 MiB takes longer than the guard allows a call.
    if (!underMemcheck()) {
        const SealerAnswer answer = sealThrough(connection, {largest});
        EXPECT_EQ(answer.verdict, SealerVerdict::Sealed);
        EXPECT_EQ(answer.hash, standInHash({largest}, KEY));
    }
    // One character more must be refused, and the order after it must still be sealed through the
    // same SealerConnection.
    EXPECT_EQ(sealThrough(connection, {largest + "x"}).verdict, SealerVerdict::TooLarge);
    EXPECT_EQ(sealThrough(connection, {"A1001", "12.50"}).verdict, SealerVerdict::Sealed);
    closeSealerConnection(connection);
}

TEST(Sealer, DropsARequestThatIsNotOneAndAPeerThatStalls)
{
    SealerProcess sealer(standIn());
    sealer.setSecret(KEY);
    const RawPeer malformed(sealer.socketPath);
    // The first bytes are not OR, so this fails as a header; at 18 bytes it is long enough to be
    // judged as one.
    malformed.send("GET / HTTP/1.1\r\n\r\n");
    // Verdict 7 is Failed; the peer is told before the connection closes.
    EXPECT_EQ(malformed.untilClosed(seconds(30)), "OA\x01\x01"s + "\x0c\0\0\0"s + "\x07\0\0\0"s + std::string(8, '\0'));

    // Taken before the connection is made, so the time measured is never shorter than the sealer's
    // wait.
    const auto start = std::chrono::steady_clock::now();
    const RawPeer stalled(sealer.socketPath);
    // Eight of the header's 12 bytes: the count is missing, so the sealer cannot judge the request
    // yet.
    stalled.send("OR\x01\x01"s + "\x14\0\0\0"s);
    // Meanwhile others are served.
    EXPECT_EQ(sealOnce(sealer.socketPath, {"A1001", "12.50"}).verdict, SealerVerdict::Sealed);
    // Unlike the malformed request, a stalled one gets no answer, only the close.
    EXPECT_EQ(stalled.untilClosed(seconds(30)), "");
    const auto took = std::chrono::steady_clock::now() - start;
    // The bounds hold the sealer to a wait of about five seconds: a slow peer is not cut off at
    // once, nor kept for long.
    EXPECT_GE(took, milliseconds(4900));
    EXPECT_LT(took, seconds(8));
    const ProcessResult end = sealer.stop();
    EXPECT_EQ(end.status, 0) << end.err;
}

TEST(Sealer, OnSigtermAnswersTheRequestInHandThenEnds)
{
    SealerProcess sealer(standIn());
    sealer.setSecret(KEY);
    // 32 bytes, 12 of header and 20 of body, written by hand so that they can be sent in two
    // parts.
    const std::string request = "OR\x01\x01"s + "\x14\0\0\0\x02\0\0\0"s + "\x05\0\0\0A1001\0"s + "\x05\0\0\0" "12.50\0"s;
    // An idle connection, kept by a responder between orders, holds nothing up.
    SealerConnection idle{sealer.socketPath.c_str()};
    ASSERT_EQ(sealThrough(idle, {"A1001"}).verdict, SealerVerdict::Sealed);
    const RawPeer peer(sealer.socketPath);
    // 17 bytes are the header, the first element's length and its first letter, so the sealer
    // stops in the middle of the body.
    peer.send(request.substr(0, 17));
    // Gives the sealer time to read the first part. Had the signal come first, there might be no
    // request in hand.
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(::kill(sealer.pid(), SIGTERM), 0);
    // Long enough for a sealer that drops its request on SIGTERM to have ended, which the next
    // check would notice.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(sealer.endsWithin(milliseconds(0))) << "ended with a request in hand";
    // The other 15 bytes complete the request after the signal.
    peer.send(request.substr(17));
    const std::string answer = peer.untilClosed(seconds(30));
    // 0x4c is 76: 12 fixed bytes and 64 digits. The 12 zero bytes are the verdict Sealed, its
    // padding, no error and no length.
    EXPECT_EQ(answer, "OA\x01\x01"s + "\x4c\0\0\0"s + std::string(12, '\0') +
                          "3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3");
    // The child has not been collected yet, so its status is still there even if it has already
    // ended.
    const ProcessResult end = sealer.stop();
    EXPECT_EQ(end.status, 0) << end.err;
    // Closed only now, after the sealer has ended, so its end cannot have waited for this client
    // to leave.
    closeSealerConnection(idle);
}

} // namespace

namespace {

// A CGI run of SealForm, confined as it runs under a web server, in a folder
// with no ss.txt: the secret is the sealer's alone.
ProcessResult cgiRun(const std::string &sealerPath, const TempDir &folder)
{
    // The fields in form encoding, with the order number and amount of the first vector, so the
    // page must hold that vector's hash.
    const std::string body = "OrvoUrl=https%3A%2F%2Forvo.example%2Fpay&OrderNumber=A1001&Amount=12.50";
    // CONTENT_LENGTH is counted from the body itself, as a CGI program reads no more than it says.
    return runProcess({{SEALFORM},
                       {"CONTENT_LENGTH=" + std::to_string(body.size()), "ORVO_SEALER=" + sealerPath,
                        "ORVO_LOG_ERRORS=1"},
                       body,
                       folder.path});
}

} // namespace

// The web server names the sealer in the CGI environment: the run connects
// before it confines itself and waits for the answer under its filter.
TEST(Sealer, ACgiRunAsksTheSealerThatTheWebServerNames)
{
    SealerProcess sealer(standIn());
    sealer.setSecret(KEY + "\n");
    // Stays empty, so a hash on the page cannot come from a secret in the run's own folder.
    const TempDir folder;
    struct Case {
        std::string sealerPath;
        int status;
        std::string page;
        std::string err;
    };
    // The second path names a socket that does not exist. The visitor's page then says only that
    // no hash could be made, while the reason goes to standard error.
    const Case cases[] = {
        {sealer.socketPath, 0, "3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3", ""},
        {folder.path + "/none.sock", 1, "Unable to generate an OrderHash.",
         "SealForm: unable to generate an OrderHash: no sealer answers at ORVO_SEALER's socket\n"},
    };
    for (const Case &c : cases) {
        const ProcessResult run = cgiRun(c.sealerPath, folder);
        EXPECT_EQ(run.status, c.status) << c.sealerPath << "\n" << run.err;
        // Searched for, not compared, since the hash or message stands within a larger page;
        // standard error is compared whole, so a good run must write nothing there.
        EXPECT_NE(run.out.find(c.page), std::string::npos) << run.out;
        EXPECT_EQ(run.err, c.err);
    }
    // The sealer must still be running, and end in order, after its CGI client has gone.
    EXPECT_EQ(sealer.stop().status, 0);
}
