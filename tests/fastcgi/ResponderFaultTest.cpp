// FastCGI responders where a request or the process meets trouble: a signal
// to end at any moment of a request, a stop and continue, a client that
// stalls half-way, a TCP socket, a system that refuses Landlock. Requests go
// through a hand-written client (RawClient.h), so that a test can stop
// anywhere in a request, and every wait has a bound: a responder that hangs
// fails the test rather than holding it.
#include "ExpectedPage.h"
#include "OrvoTools.h"
#include "RawClient.h"
#include "TestSite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string SMALL = "OrvoUrl=u&OrderNumber=A1001&Amount=12.50";
std::string smallPage() { return formPage("u", {{"OrderNumber", "A1001"}, {"Amount", "12.50"}}); }
std::string smallRequest() { return fastCgiRequest({{"CONTENT_LENGTH", std::to_string(SMALL.size())}}, SMALL); }

// The begin record and the first bytes of the parameters' record.
const std::size_t HALF_PARAMETERS = 8 + 8 + 10;

SiteMode fastCgi(std::vector<std::string> environment = {}, bool tcp = false)
{
    SiteMode mode;
    mode.fastCgi = true;
    mode.memcheck = false;
    mode.tcp = tcp;
    mode.environment = std::move(environment);
    return mode;
}

// Whether the process has ended within the time; it is left for TestSite::stop to reap.
bool endsWithin(pid_t pid, milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        std::this_thread::sleep_for(milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Ends the site's responder, by SIGKILL if it has not ended by now, and
// returns how it ended.
ProcessResult endOf(TestSite &site)
{
    if (!endsWithin(site.responder(), milliseconds(0)))
        kill(site.responder(), SIGKILL);
    return site.stop();
}

// Gives the responder time to take up what the test sent. Nothing is judged
// on time: a slow responder would only see the test's next step sooner.
void letItStart() { std::this_thread::sleep_for(milliseconds(300)); }

std::string describe(int signal) { return signal == SIGTERM ? "SIGTERM" : "SIGUSR1"; }

TEST(ResponderSignals, EndsOnlyAfterTheRequestInHandWhereverTheSignalComes)
{
    // How far the request has come when the signal arrives; none: no request at all.
    struct Moment {
        const char *what;
        std::optional<std::size_t> sent;
    };
    const Moment moments[] = {
        {"while idle", std::nullopt},
        {"while a new connection's first bytes are awaited", 0},
        {"while the parameters are arriving", HALF_PARAMETERS},
    };
    for (const int signal : {SIGTERM, SIGUSR1}) {
        for (const Moment &moment : moments) {
            const std::string what = describe(signal) + " " + moment.what;
            TestSite site(SEALFORM, fastCgi());
            site.setSecret(TEST_SECRET);
            std::unique_ptr<RawConnection> client;
            const std::string request = smallRequest();
            if (moment.sent) {
                client = std::make_unique<RawConnection>(site.socketPath());
                ASSERT_TRUE(client->send(request.substr(0, *moment.sent)));
            }
            letItStart();
            ASSERT_EQ(kill(site.responder(), signal), 0);
            letItStart();
            if (client) {
                // Sent after the signal: the responder must still take it.
                EXPECT_TRUE(client->send(request.substr(*moment.sent))) << what << ": the request was dropped";
                const RawAnswer answer = client->answer(seconds(10));
                EXPECT_EQ(answer.page, smallPage()) << what;
                EXPECT_TRUE(answer.ended) << what;
            }
            EXPECT_TRUE(endsWithin(site.responder(), seconds(10))) << what << ": the responder did not end";
            const ProcessResult end = endOf(site);
            EXPECT_EQ(end.status, 0) << what;
            EXPECT_EQ(end.out, "") << what;
        }
    }
}

TEST(ResponderSignals, SurvivesAStopAndContinueInATimedWait)
{
    // After a page, libfcgi waits up to two seconds for the client to close
    // its end; a stop cuts that wait short, and the kernel resumes it.
    TestSite site(SEALFORM, fastCgi());
    site.setSecret(TEST_SECRET);
    {
        const RawConnection lingering(site.socketPath());
        ASSERT_TRUE(lingering.send(smallRequest()));
        ASSERT_TRUE(lingering.answer(seconds(10)).ended);
        std::this_thread::sleep_for(milliseconds(100));
        ASSERT_EQ(kill(site.responder(), SIGSTOP), 0);
        std::this_thread::sleep_for(milliseconds(100));
        ASSERT_EQ(kill(site.responder(), SIGCONT), 0);
        EXPECT_FALSE(endsWithin(site.responder(), milliseconds(300))) << "the responder died of the stop";
    }
    const RawConnection next(site.socketPath());
    ASSERT_TRUE(next.send(smallRequest()));
    EXPECT_EQ(next.answer(seconds(10)).page, smallPage());
}

TEST(ResponderSockets, ServesRequestAfterRequestOnAConnectionKeptOpen)
{
    // A web server may ask for the connection to be kept (FCGI_KEEP_CONN):
    // the responder then waits on it for the next request, and SIGTERM still
    // ends that wait.
    TestSite site(SEALFORM, fastCgi());
    site.setSecret(TEST_SECRET);
    const RawConnection kept(site.socketPath());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(kept.send(fastCgiRequest({{"CONTENT_LENGTH", std::to_string(SMALL.size())}}, SMALL, true)));
        const RawAnswer answer = kept.answer(seconds(10));
        EXPECT_EQ(answer.page, smallPage()) << "request " << i;
        EXPECT_TRUE(answer.ended) << "request " << i;
    }
    ASSERT_EQ(kill(site.responder(), SIGTERM), 0);
    EXPECT_TRUE(endsWithin(site.responder(), seconds(10)));
    const ProcessResult end = endOf(site);
    EXPECT_EQ(end.status, 0);
}

TEST(ResponderSockets, ServesOnTcpTheWebServersItIsToldOf)
{
    // libfcgi asks for TCP_NODELAY on each TCP connection, a call that the
    // responder now makes itself; FCGI_WEB_SERVER_ADDRS, libfcgi's list of
    // the addresses that may connect, is heeded as libfcgi heeds it.
    struct Case {
        const char *what;
        std::vector<std::string> environment;
        bool served;
    };
    const Case cases[] = {
        {"any address", {}, true},
        {"127.0.0.1 among the web servers", {"FCGI_WEB_SERVER_ADDRS=10.0.0.5,127.0.0.1"}, true},
        {"127.0.0.1 not among them", {"FCGI_WEB_SERVER_ADDRS=10.0.0.5,127.0.0.2"}, false},
    };
    for (const Case &c : cases) {
        TestSite site(SEALFORM, fastCgi(c.environment, true));
        site.setSecret(TEST_SECRET);
        for (int i = 0; i < 2; ++i) {
            const RawConnection client(site.socketPath());
            ASSERT_TRUE(client.send(smallRequest()));
            const RawAnswer answer = client.answer(seconds(10));
            EXPECT_EQ(answer.page, c.served ? smallPage() : "") << c.what << ", request " << i;
            EXPECT_EQ(answer.ended, c.served) << c.what << ", request " << i;
        }
    }
}

TEST(ResponderSockets, RefusesToStartOnAListOfWebServersItCannotRead)
{
    // 0127.0.0.1 is 87.0.0.1 to a reader that takes a leading zero for octal.
    TempDir dir;
    const std::string path = dir.path + "/responder.sock";
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 8), 0);
    int errors[2];
    ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(listening, STDIN_FILENO);
        dup2(errors[1], STDERR_FILENO);
        char *const argv[] = {const_cast<char *>(SEALFORM), nullptr};
        char *const envp[] = {const_cast<char *>("FCGI_WEB_SERVER_ADDRS=10.0.0.5,0127.0.0.1"), nullptr};
        execve(SEALFORM, argv, envp);
        _exit(127);
    }
    close(errors[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(errors[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    close(errors[0]);
    close(listening);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_EQ(said, "SealForm: FCGI_WEB_SERVER_ADDRS: cannot use \"0127.0.0.1\": the list holds at most 64 IPv4 "
                    "addresses written a.b.c.d, in decimal without leading zeros, separated by commas\n");
}

TEST(ResponderDeadline, GivesUpAStalledRequestAndServesTheNext)
{
    // A deadline of one second, for the test (30 in production).
    const std::vector<std::string> oneSecond = {"ORVO_READ_DEADLINE=1"};
    const std::string params = fastCgiRequest({{"CONTENT_LENGTH", std::to_string(SMALL.size())}}, "");
    const std::string paramsOnly = params.substr(0, params.size() - 8); // without the body's end
    struct Stall {
        const char *what;
        std::string sent;
        std::optional<std::string> page; // what the stalled client gets, if anything is checked
    };
    const Stall stalls[] = {
        {"a connection that sends nothing", "", std::nullopt},
        {"half a record header", smallRequest().substr(0, 8 + 3), std::nullopt},
        {"half the parameters", smallRequest().substr(0, HALF_PARAMETERS), std::nullopt},
        {"the parameters and no body", paramsOnly, std::nullopt},
        {"half the body", paramsOnly + fastCgiRecord(5, SMALL).substr(0, 8 + 10), errorPage(READ_FAILED)},
    };
    for (const bool tcp : {false, true}) {
        TestSite site(SEALFORM, fastCgi(oneSecond, tcp));
        site.setSecret(TEST_SECRET);
        for (const Stall &stall : stalls) {
            const std::string what = std::string(stall.what) + (tcp ? " on TCP" : " on a Unix socket");
            const RawConnection stalled(site.socketPath());
            ASSERT_TRUE(stalled.send(stall.sent));
            letItStart();
            const RawConnection honest(site.socketPath());
            ASSERT_TRUE(honest.send(smallRequest()));
            // The deadline, then libfcgi's two seconds of waiting for the
            // stalled client to close its end.
            const RawAnswer answer = honest.answer(seconds(8));
            EXPECT_EQ(answer.page, smallPage()) << what;
            if (stall.page) {
                EXPECT_EQ(stalled.answer(seconds(1)).page, *stall.page) << what;
            }
            EXPECT_TRUE(stalled.closedWithin(seconds(1))) << what;
        }
    }
}

TEST(ResponderDeadline, LetsASlowClientThatKeepsSendingFinish)
{
    // The deadline is for a stall, not for the whole request: a body that
    // comes in pieces, each within the deadline, is served however long it takes.
    TestSite site(SEALFORM, fastCgi({"ORVO_READ_DEADLINE=1"}));
    site.setSecret(TEST_SECRET);
    const std::string request = smallRequest();
    const RawConnection client(site.socketPath());
    for (std::size_t at = 0; at < request.size(); at += 20) {
        ASSERT_TRUE(client.send(request.substr(at, 20)));
        std::this_thread::sleep_for(milliseconds(250));
    }
    EXPECT_EQ(client.answer(seconds(10)).page, smallPage());
}

// As a container whose seccomp profile refuses Landlock's calls with EPERM.
TEST(ResponderWithoutLandlock, ConfinesItselfWithSeccompAloneAndSaysSoOnce)
{
#if defined(ORVO_SANITIZE)
    GTEST_SKIP() << "the sanitizer build leaves confinement out";
#endif
    if (underEmulation())
        GTEST_SKIP() << "skipped under emulation: qemu-user cannot install seccomp filters";
    const char *values[] = {"A1001", nullptr};
    char *hash = GenerateHash(values, TEST_SECRET.c_str());
    const std::string seal = std::string("OrderHash=") + hash + "&OrderNumber=A1001";
    DestroyHash(hash);
    struct Program {
        const char *path;
        std::string post;
        std::string answerStart;
        std::string note;
    };
    const Program programs[] = {
        {SEALFORM, SMALL, smallPage(),
         "SealForm: confined without Landlock, which this system lacks or refuses (an old kernel, or a container's "
         "seccomp profile): the seccomp filter alone keeps it from sockets, programs and writing to files, but not "
         "from reading any file that its user may read\n"},
        {ORVOSANDBOX, seal, "Status: 200 OK\n",
         "OrvoSandbox: confined without Landlock, which this system lacks or refuses (an old kernel, or a "
         "container's seccomp profile): the seccomp filter alone keeps it from sockets and programs, but not from "
         "reading or writing any file that its user may, outside its ledger's folder too\n"},
    };
    for (const Program &program : programs) {
        SiteMode mode = fastCgi();
        mode.launcher = {REFUSE_LANDLOCK};
        TestSite site(program.path, mode);
        site.setSecret(TEST_SECRET);
        for (int i = 0; i < 2; ++i) {
            const RawConnection client(site.socketPath());
            EXPECT_TRUE(client.send(fastCgiRequest({{"CONTENT_LENGTH", std::to_string(program.post.size())},
                                        {"ORVO_LEDGER", site.dir.path + "/ledger.sqlite3"}},
                                       program.post)));
            const std::string page = client.answer(seconds(10)).page;
            // The sandbox's second post is the same seal again: a repeat.
            if (i == 0 || program.path == std::string(SEALFORM)) {
                EXPECT_EQ(page.substr(0, program.answerStart.size()), program.answerStart) << program.path;
            }
        }
        const ProcessResult end = site.stop();
        EXPECT_EQ(end.status, 0) << program.path;
        EXPECT_EQ(end.out, program.note) << program.path;

        // A CGI run writes nothing on standard error, which is the web server's error log.
        ProcessRun run = requestOf({"CONTENT_LENGTH=" + std::to_string(program.post.size()),
                                    "ORVO_LEDGER=" + site.dir.path + "/cgi-ledger.sqlite3"},
                                   program.post);
        run.argv = {REFUSE_LANDLOCK, program.path};
        run.workingDirectory = site.dir.path;
        run.memcheck = false;
        const ProcessResult cgi = runProcess(run);
        EXPECT_EQ(cgi.out.substr(0, program.answerStart.size()), program.answerStart) << program.path << " as CGI";
        EXPECT_EQ(cgi.err, "") << program.path << " as CGI";
    }
}

// What a web server or a client can do to a responder's connections that
// once held it or cost a request: each case here was reproduced against the
// responder on libfcgi.

std::string keptRequest()
{
    return fastCgiRequest({{"CONTENT_LENGTH", std::to_string(SMALL.size())}}, SMALL, true);
}

TEST(ResponderConnections, AnIdleKeptConnectionKeepsNoOtherClientWaiting)
{
    TestSite site(SEALFORM, fastCgi());
    site.setSecret(TEST_SECRET);
    const RawConnection idle(site.socketPath());
    ASSERT_TRUE(idle.send(keptRequest()));
    ASSERT_EQ(idle.answer(seconds(10)).page, smallPage());
    // The idle connection sends nothing more and stays open: the next client
    // is served at once, not after a deadline.
    const RawConnection other(site.socketPath());
    ASSERT_TRUE(other.send(smallRequest()));
    const RawAnswer answer = other.answer(seconds(3));
    EXPECT_EQ(answer.page, smallPage());
    EXPECT_TRUE(answer.ended);
}

TEST(ResponderConnections, ClosesAKeptConnectionThatStaysIdle)
{
    // Within the idle deadline (10 s) and a margin; the test runs the
    // production deadline, so it waits that long.
    TestSite site(SEALFORM, fastCgi());
    site.setSecret(TEST_SECRET);
    const RawConnection idle(site.socketPath());
    ASSERT_TRUE(idle.send(keptRequest()));
    ASSERT_EQ(idle.answer(seconds(10)).page, smallPage());
    EXPECT_TRUE(idle.closedWithin(seconds(15)));
}

TEST(ResponderConnections, AClientThatKeepsSendingAfterItsPageHoldsNoOne)
{
    TestSite site(SEALFORM, fastCgi());
    site.setSecret(TEST_SECRET);
    const RawConnection chatty(site.socketPath());
    ASSERT_TRUE(chatty.send(smallRequest()));
    ASSERT_EQ(chatty.answer(seconds(10)).page, smallPage());
    // A byte every fifth of a second after the page, for six seconds.
    std::atomic<bool> done = false;
    std::thread sender([&] {
        for (int i = 0; i < 30 && !done; ++i) {
            if (!chatty.send("x"))
                return;
            std::this_thread::sleep_for(milliseconds(200));
        }
    });
    const RawConnection other(site.socketPath());
    const bool sent = other.send(smallRequest());
    const RawAnswer answer = other.answer(seconds(4));
    done = true;
    sender.join();
    ASSERT_TRUE(sent);
    EXPECT_EQ(answer.page, smallPage());
}

TEST(ResponderConnections, WhatAPageLeftOfItsBodyNeverReachesTheNextRequest)
{
    // No CONTENT_LENGTH: the error page reads none of the 100 KiB body.
    TestSite site(SEALFORM, fastCgi());
    site.setSecret(TEST_SECRET);
    const RawConnection kept(site.socketPath());
    ASSERT_TRUE(kept.send(fastCgiRequest({{"REQUEST_METHOD", "POST"}}, std::string(100 * 1024, 'a'), true)));
    const RawAnswer first = kept.answer(seconds(10));
    EXPECT_EQ(first.page, errorPage(NO_LENGTH));
    EXPECT_TRUE(first.ended);
    ASSERT_TRUE(kept.send(keptRequest()));
    const RawAnswer second = kept.answer(seconds(10));
    EXPECT_EQ(second.page, smallPage());
    EXPECT_TRUE(second.ended);
}

TEST(ResponderConnections, AParameterThatAnnouncesTwoGigabytesIsAnswered)
{
    TestSite site(SEALFORM, fastCgi());
    site.setSecret(TEST_SECRET);
    {
        const RawConnection client(site.socketPath());
        // A name of 2^31 - 1 bytes announced, three sent.
        const std::string pairs = std::string{'\xff', '\xff', '\xff', '\xff', '\x01'} + "abc";
        ASSERT_TRUE(client.send(fastCgiRecord(1, {0, 1, 0, 0, 0, 0, 0, 0}) + fastCgiRecord(4, pairs) +
                                fastCgiRecord(4, "") + fastCgiRecord(5, "")));
        const RawAnswer answer = client.answer(seconds(10));
        EXPECT_EQ(answer.page.substr(0, 44), "Status: 431 Request Header Fields Too Large\n");
        EXPECT_TRUE(answer.ended);
    }
    const RawConnection next(site.socketPath());
    ASSERT_TRUE(next.send(smallRequest()));
    EXPECT_EQ(next.answer(seconds(10)).page, smallPage());
    EXPECT_FALSE(endsWithin(site.responder(), milliseconds(0)));
}

TEST(ResponderSignals, AStopAndContinueInTheMiddleOfARequestDropsNothing)
{
    const std::string request = smallRequest();
    for (const std::size_t sent : {HALF_PARAMETERS, request.size() - 20}) {
        TestSite site(SEALFORM, fastCgi());
        site.setSecret(TEST_SECRET);
        const RawConnection client(site.socketPath());
        ASSERT_TRUE(client.send(request.substr(0, sent)));
        letItStart();
        ASSERT_EQ(kill(site.responder(), SIGSTOP), 0);
        std::this_thread::sleep_for(milliseconds(200));
        ASSERT_EQ(kill(site.responder(), SIGCONT), 0);
        letItStart();
        ASSERT_TRUE(client.send(request.substr(sent))) << sent << " bytes before the stop";
        const RawAnswer answer = client.answer(seconds(10));
        EXPECT_EQ(answer.page, smallPage()) << sent << " bytes before the stop";
        EXPECT_TRUE(answer.ended) << sent << " bytes before the stop";
    }
}

TEST(ResponderSignals, EndsBeforeTheUnitsStopTimeoutWhateverAClientDoes)
{
    // The units stop with TimeoutStopSec=20s, after which systemd kills.
    // One client stalls half-way; the other sends its request a byte at a
    // time, never stalling: a deadline for stalls alone would never end it.
    TestSite site(SEALFORM, fastCgi());
    site.setSecret(TEST_SECRET);
    const std::string request = smallRequest();
    const RawConnection stalled(site.socketPath());
    ASSERT_TRUE(stalled.send(request.substr(0, HALF_PARAMETERS)));
    const RawConnection trickling(site.socketPath());
    std::atomic<bool> done = false;
    std::thread sender([&] {
        for (std::size_t at = 0; at < request.size() && !done; ++at) {
            if (!trickling.send(request.substr(at, 1)))
                return;
            std::this_thread::sleep_for(milliseconds(400));
        }
    });
    letItStart();
    ASSERT_EQ(kill(site.responder(), SIGTERM), 0);
    const bool ended = endsWithin(site.responder(), seconds(20));
    done = true;
    sender.join();
    EXPECT_TRUE(ended) << "still running 20 s after SIGTERM";
    const ProcessResult end = endOf(site);
    EXPECT_EQ(end.status, 0);
}

} // namespace
