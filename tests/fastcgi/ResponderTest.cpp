// SealForm and OrvoSandbox as FastCGI responders over many requests: nothing
// of one request reaches the next, whatever the one before did (a large post,
// a client that vanished, a lying length, bytes that are no FastCGI at all);
// ss.txt is read afresh for each request; SIGTERM lets the request in hand
// finish; memory stays clean and flat. Requests go through Debian's cgi-fcgi.
#include "ExpectedPage.h"
#include "OrvoTools.h"
#include "TestSite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const SiteMode FASTCGI{true, false};

const std::string SMALL = "OrvoUrl=u&OrderNumber=A1001&Amount=12.50";
// A function, since the expected pages are built from texts of another file.
std::string smallPage(const std::string &key = TEST_SECRET)
{
    return formPage("u", {{"OrderNumber", "A1001"}, {"Amount", "12.50"}}, key);
}

ProcessResult postTo(const TestSite &site, const std::string &body)
{
    return site.post(requestOf(withLength(std::to_string(body.size())), body));
}

// A request's environment with its length and, for OrvoSandbox, a ledger in the site's folder.
std::vector<std::string> withLengthAndLedger(const TestSite &site, const std::string &length)
{
    std::vector<std::string> env = withLength(length);
    env.push_back("ORVO_LEDGER=" + site.dir.path + "/ledger.sqlite3");
    return env;
}

void expectSmallOrderPage(const TestSite &site, const char *after)
{
    const ProcessResult result = postTo(site, SMALL);
    EXPECT_EQ(result.out, smallPage()) << after;
    EXPECT_EQ(result.status, 0) << after;
    EXPECT_EQ(result.err, "") << after;
}

// cgi-fcgi started with its standard input a pipe that the test feeds, so
// that a request can be left half sent.
struct OpenRequest {
    pid_t pid = -1;
    int input = -1;   // the post goes in here
    int output = -1;  // the page comes out here

    OpenRequest(const TestSite &site, const std::string &contentLength)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::string lengthVariable = "CONTENT_LENGTH=" + contentLength;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            char *argv[] = {const_cast<char *>(ORVO_CGI_FCGI), const_cast<char *>("-bind"),
                            const_cast<char *>("-connect"), const_cast<char *>(site.socketPath().c_str()), nullptr};
            char *envp[] = {lengthVariable.data(), nullptr};
            execve(argv[0], argv, envp);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input = in[1];
        output = out[0];
    }

    void send(const std::string &bytes) const
    {
        ASSERT_EQ(write(input, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Closes the input and returns the page and cgi-fcgi's status (the request's).
    ProcessResult finish()
    {
        close(input);
        ProcessResult result;
        char buffer[65536];
        ssize_t n;
        while ((n = read(output, buffer, sizeof buffer)) > 0)
            result.out.append(buffer, static_cast<std::size_t>(n));
        close(output);
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

    // The client vanishes: killed, its connection to the responder closed.
    void vanish()
    {
        kill(pid, SIGKILL);
        close(input);
        close(output);
        waitpid(pid, nullptr, 0);
    }
};

// Gives the responder time to take up a request that the test keeps open.
// Nothing is judged on time: a late responder would only make the step that
// the test takes next come earlier in the request.
void letItStart() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

// Bytes that are no FastCGI at all, sent straight to the socket; waits until
// the responder closes the connection.
void sendGarbage(const TestSite &site, const std::string &bytes)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, site.socketPath().c_str(), site.socketPath().size() + 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    static_cast<void>(write(fd, bytes.data(), bytes.size()));
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
}

// A FastCGI record header: version 1, type, request id 1, content length.
std::string record(unsigned char type, std::size_t length)
{
    return {1, static_cast<char>(type), 0, 1, static_cast<char>(length >> 8), static_cast<char>(length & 0xff), 0, 0};
}

TEST(Responder, ServesEachRequestAsIfItWereTheFirst)
{
    const std::string bigValue(3 * 1024 * 1024, 'x');
    std::string manyFields = "OrvoUrl=w";
    std::vector<Row> manyRows;
    for (int i = 0; i < 2000; ++i) {
        manyFields += "&f" + std::to_string(i) + "=%3C" + std::to_string(i);
        manyRows.emplace_back("f" + std::to_string(i), "<" + std::to_string(i));
    }
    struct Before {
        const char *what;
        std::function<void(const TestSite &)> run;
    };
    const Before cases[] = {
        {"a 3 MiB order", [&](const TestSite &site) {
             EXPECT_EQ(postTo(site, "OrvoUrl=v&big=" + bigValue).out, formPage("v", {{"big", bigValue}}));
         }},
        {"an order of 2000 fields", [&](const TestSite &site) {
             EXPECT_EQ(postTo(site, manyFields).out, formPage("w", manyRows));
         }},
        {"a client that vanished mid-post", [](const TestSite &site) {
             OpenRequest request(site, "100000");
             request.send("OrvoUrl=v&a=" + std::string(30000, 'y'));
             letItStart();
             request.vanish();
         }},
        {"a client that vanished before its page", [&](const TestSite &site) {
             OpenRequest request(site, std::to_string(SMALL.size() + 1));
             request.send(SMALL);
             letItStart();
             request.vanish();
         }},
        {"a body shorter than its length", [](const TestSite &site) {
             const ProcessResult result = site.post(requestOf(withLength("500"), "OrvoUrl=v&a=1"));
             EXPECT_EQ(result.out, errorPage(READ_FAILED));
             EXPECT_EQ(result.status, 1);
         }},
        {"a lying length of two thousand million", [](const TestSite &site) {
             const ProcessResult result = site.post(requestOf(withLength("2000000000"), "OrvoUrl=v&a=1"));
             EXPECT_EQ(result.out, errorPage(READ_FAILED));
         }},
        {"an order with no URL", [](const TestSite &site) {
             EXPECT_EQ(postTo(site, "a=1&b=2").out, errorPage(NO_URL));
         }},
        {"bytes that are no FastCGI", [](const TestSite &site) { sendGarbage(site, std::string(64, 'G')); }},
        {"a request that breaks off after its first record",
         [](const TestSite &site) { sendGarbage(site, record(1, 8) + std::string{0, 1, 0, 0, 0, 0, 0, 0}); }},
        {"a record claiming more than it holds",
         [](const TestSite &site) { sendGarbage(site, record(1, 8) + std::string{0, 1, 0, 0, 0, 0, 0, 0} + record(4, 60000) + "x"); }},
        {"a record of an unknown version", [](const TestSite &site) { sendGarbage(site, std::string{9, 1, 0, 1, 0, 8, 0, 0} + std::string(8, 0)); }},
    };
    const TestSite site(SEALFORM, FASTCGI);
    site.setSecret(TEST_SECRET);
    for (const Before &before : cases) {
        before.run(site);
        expectSmallOrderPage(site, before.what);
    }
}

TEST(Responder, ReadsSsTxtAfreshForEveryRequest)
{
    const std::string other = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";
    struct Step {
        const char *what;
        std::optional<std::string> secretFile;
        std::string page;
    };
    const Step steps[] = {
        {"the first secret", TEST_SECRET, smallPage()},
        {"replaced", other + "\n", smallPage(other)},
        {"removed", std::nullopt, errorPage(NO_SECRET)},
        {"still removed", std::nullopt, errorPage(NO_SECRET)},
        {"cut to 31 bytes", TEST_SECRET.substr(0, 31), errorPage(NO_SECRET)},
        {"put back", TEST_SECRET, smallPage()},
    };
    const TestSite site(SEALFORM, FASTCGI);
    for (const Step &step : steps) {
        site.setSecret(step.secretFile);
        const ProcessResult result = postTo(site, SMALL);
        EXPECT_EQ(result.out, step.page) << step.what;
        EXPECT_EQ(result.status, step.page == errorPage(NO_SECRET) ? 1 : 0) << step.what;
    }
}

TEST(Responder, SandboxReadsSsTxtAfreshForEveryRequest)
{
    const char *values[] = {"A1001", nullptr};
    char *hash = GenerateHash(values, TEST_SECRET.c_str());
    const std::string post = std::string("OrderHash=") + hash + "&OrderNumber=A1001";
    DestroyHash(hash);
    struct Step {
        const char *what;
        std::optional<std::string> secretFile;
        std::string status;
    };
    const Step steps[] = {
        {"the secret that sealed it", TEST_SECRET, "Status: 200 OK\n"},
        {"replaced", std::string(32, 'z'), "Status: 422 Unprocessable Content\n"},
        {"removed", std::nullopt, "Status: 500 Internal Server Error\n"},
        // Valid again, and in the ledger since the first step.
        {"put back", TEST_SECRET, "Status: 409 Conflict\n"},
    };
    const TestSite site(ORVOSANDBOX, FASTCGI);
    for (const Step &step : steps) {
        site.setSecret(step.secretFile);
        const ProcessResult result = site.post(requestOf(withLengthAndLedger(site, std::to_string(post.size())), post));
        EXPECT_EQ(result.out.substr(0, step.status.size()), step.status) << step.what;
        EXPECT_EQ(result.status, step.status == "Status: 200 OK\n" ? 0 : 1) << step.what;
    }
}

TEST(Responder, FinishesTheRequestInHandOnSigtermThenExitsWithZero)
{
    TestSite site(SEALFORM, FASTCGI);
    site.setSecret(TEST_SECRET);
    const std::string body = "OrvoUrl=u&a=" + std::string(100000, 'q');
    OpenRequest request(site, std::to_string(body.size()));
    request.send(body.substr(0, 50000));
    letItStart();
    ASSERT_EQ(kill(site.responder(), SIGTERM), 0);
    letItStart();
    request.send(body.substr(50000));
    const ProcessResult page = request.finish();
    EXPECT_EQ(page.out, formPage("u", {{"a", std::string(100000, 'q')}}));
    EXPECT_EQ(page.status, 0);

    const ProcessResult end = site.stop();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out, "");
}

TEST(Responder, SurvivesAClientThatStopsReadingItsPage)
{
    // cgi-fcgi dies of SIGPIPE when its reader goes, so the responder writes
    // the rest of a 12 MiB page to a closed connection.
    const TestSite site(SEALFORM, FASTCGI);
    site.setSecret(TEST_SECRET);
    const std::string post = site.dir.path + "/post";
    {
        std::ofstream file(post, std::ios::binary);
        file << "OrvoUrl=u&a=" << std::string(2 * 1024 * 1024, '"');
    }
    ProcessRun run;
    run.argv = {"/bin/sh", "-c", std::string(ORVO_CGI_FCGI) + " -bind -connect '" + site.socketPath() +
                                     "' < '" + post + "' | head -c 100"};
    run.env = withLength(std::to_string(12 + 2 * 1024 * 1024));
    run.memcheck = false;
    EXPECT_EQ(runProcess(run).out.size(), 100u);
    expectSmallOrderPage(site, "a client that stopped reading");
}

// Varied requests, from forms to every error page, for the memory tests.
std::vector<std::pair<std::string, std::string>> variedRequests(int count)
{
    std::vector<std::pair<std::string, std::string>> requests;
    for (int i = 0; i < count; ++i) {
        std::string body = "OrvoUrl=https%3A%2F%2Forvo.example%2Fpay&OrderNumber=A" + std::to_string(i);
        for (int f = 0; f < i % 50; ++f)
            body += "&f" + std::to_string(f) + "=%3C" + std::string(static_cast<std::size_t>(i % 17) * 40, 'v');
        std::string length = std::to_string(body.size());
        switch (i % 10) {
        case 7:
            length = std::to_string(body.size() + 10); // a body short of its length
            break;
        case 8:
            body = "a=1&b=2"; // no URL
            length = "7";
            break;
        case 9:
            length = "abc"; // no length
            break;
        }
        requests.emplace_back(length, body);
    }
    return requests;
}

TEST(Responder, StaysCleanUnderMemcheckOverManyRequests)
{
#if defined(ORVO_SANITIZE) || !defined(ORVO_MEMCHECK_AVAILABLE)
    GTEST_SKIP() << "memcheck cannot watch a sanitized program";
#else
    for (const char *program : {SEALFORM, ORVOSANDBOX}) {
        TestSite site(program, {true, true});
        site.setSecret(TEST_SECRET);
        int i = 0;
        for (const auto &[length, body] : variedRequests(300)) {
            if (++i % 100 == 0)
                site.setSecret(i % 200 == 0 ? std::optional<std::string>() : TEST_SECRET);
            const ProcessResult result = site.post(requestOf(withLengthAndLedger(site, length), body));
            ASSERT_NE(result.out, "") << program << " request " << i;
        }
        const ProcessResult end = site.stop(); // memcheck's report is checked here
        EXPECT_EQ(end.status, 0) << program << "\n" << end.err;
        EXPECT_EQ(end.out, "") << program;
    }
#endif
}

long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST(Responder, KeepsItsMemoryFlatOverThousandsOfOrders)
{
#if defined(ORVO_EMULATED)
    GTEST_SKIP() << "skipped under emulation: qemu-user has memory of its own, and 6,000 emulated requests take minutes";
#endif
#if defined(ORVO_SANITIZE)
    GTEST_SKIP() << "the sanitizers keep freed memory in quarantine";
#else
    if (underMemcheck())
        GTEST_SKIP() << "valgrind has memory of its own";
    for (const char *program : {SEALFORM, ORVOSANDBOX}) {
        const TestSite site(program, FASTCGI);
        site.setSecret(TEST_SECRET);
        const auto requests = variedRequests(300);
        long after300 = 0;
        for (int i = 1; i <= 3000; ++i) {
            const auto &[length, body] = requests[static_cast<std::size_t>(i) % requests.size()];
            ASSERT_NE(site.post(requestOf(withLengthAndLedger(site, length), body)).out, "") << program << " request " << i;
            if (i == 300)
                after300 = residentKiB(site.responder());
        }
        const long after3000 = residentKiB(site.responder());
        RecordProperty(std::string(program) + " resident KiB after 300 and 3000 orders",
                       std::to_string(after300) + " " + std::to_string(after3000));
        EXPECT_LE(after3000, after300 + 1024) << program << ": " << after300 << " KiB after 300 orders, " << after3000
                                              << " KiB after 3000";
    }
#endif
}

} // namespace
