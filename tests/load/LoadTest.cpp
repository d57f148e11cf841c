// Orders posted to SealForm through a web server on loopback, many at a time,
// as a busy shop would: through lighttpd to SealForm as a CGI program, and
// through nginx to two SealForm processes as FastCGI responders on one socket. every answer must be status 200 and exactly the page for
// its own order, and every order must get one. The run bounds its own time;
// it measures speed and prints it, but passes or fails on correctness alone.
#include "ExpectedPage.h"
#include "HttpConnection.h"
#include "Orders.h"
#include "Process.h"
#include "WebServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/wait.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Under the sanitizers a SealForm run takes some 70 ms of CPU time instead
// of some 8 ms, so that build posts a tenth of the orders, still 32 at a
// time, and stays well within its time.
#ifdef ORVO_SANITIZE
const std::size_t ORDERS = 200;
#else
const std::size_t ORDERS = 2000;
#endif
const std::size_t CONNECTIONS = 32;
const unsigned SEED = 6;
const auto RUN_LIMIT = std::chrono::seconds(120);
const auto ANSWER_LIMIT = std::chrono::seconds(30);

struct Outcome {
    bool answered = false; // a whole HTTP answer came back, right or wrong
    std::string problem;   // empty: status 200 and exactly the expected page
    double seconds = 0;    // from the first byte sent to the last byte of the answer
};

// Where two pages part, for a failure message that can be read.
std::string firstDifference(const std::string &expected, const std::string &got)
{
    const auto [e, g] = std::mismatch(expected.begin(), expected.end(), got.begin(), got.end());
    const std::size_t at = static_cast<std::size_t>(e - expected.begin());
    const std::size_t from = at < 40 ? 0 : at - 40;
    return "the page differs at byte " + std::to_string(at) + " of " + std::to_string(expected.size()) +
           ": expected \"" + expected.substr(from, 80) + "\", got \"" + got.substr(from, 80) + "\" (" +
           std::to_string(got.size()) + " bytes)";
}

// One connection's share of the run: takes the next order not yet posted,
// posts it and checks the answer, until there are none left or time is up.
// Each order is posted exactly once; nothing is retried.
void postOrders(int port, const std::vector<Order> &orders, std::vector<Outcome> &outcomes,
                std::atomic<std::size_t> &next, Clock::time_point runDeadline)
{
    HttpConnection connection(port);
    for (std::size_t i; (i = next++) < orders.size() && Clock::now() < runDeadline;) {
        Outcome &outcome = outcomes[i];
        const auto start = Clock::now();
        try {
            const HttpResponse answer =
                connection.post("/cgi-bin/SealForm", orders[i].post, std::min(start + ANSWER_LIMIT, runDeadline));
            outcome.answered = true;
            if (answer.status != 200)
                outcome.problem = "status " + std::to_string(answer.status);
            else if (answer.body != orders[i].page)
                outcome.problem = firstDifference(orders[i].page, answer.body);
        } catch (const std::exception &e) {
            outcome.problem = e.what();
            connection.close();
        }
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
}

// The runtime folder gets a known secret first, which the layout keeps.
void putSecret(const std::string &runtime)
{
    std::filesystem::create_directories(runtime + "/cgi-bin");
    std::ofstream(runtime + "/cgi-bin/ss.txt", std::ios::binary) << TEST_SECRET << "\n";
}

// Posts every order through the server and checks every answer.
void expectEveryOrderAnswered(const WebServer &server)
{
    const std::vector<Order> orders = makeOrders(ORDERS, SEED);
    std::set<std::string> posts;
    std::size_t postBytes = 0;
    for (const Order &order : orders) {
        posts.insert(order.post);
        postBytes += order.post.size();
    }
    ASSERT_EQ(posts.size(), ORDERS) << "the orders are not all distinct";

    std::vector<Outcome> outcomes(ORDERS);
    std::atomic<std::size_t> next{0};
    const auto start = Clock::now();
    {
        std::vector<std::jthread> workers;
        for (std::size_t c = 0; c < CONNECTIONS; ++c)
            workers.emplace_back(postOrders, server.port, std::cref(orders), std::ref(outcomes), std::ref(next),
                                 start + RUN_LIMIT);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::size_t answered = 0;
    std::size_t right = 0;
    std::vector<double> latencies;
    std::size_t slowest = 0;
    for (std::size_t i = 0; i < ORDERS; ++i) {
        const Outcome &outcome = outcomes[i];
        answered += outcome.answered;
        right += outcome.answered && outcome.problem.empty();
        if (outcome.answered)
            latencies.push_back(outcome.seconds);
        if (outcome.seconds > outcomes[slowest].seconds)
            slowest = i;
    }
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    std::printf("load: %zu orders (%.1f MiB posted) over %zu connections: %zu answered, %zu right, in %.2f s\n"
                "load: %.0f requests/s; answer time median %.1f ms, slowest %.1f ms (%s)\n",
                ORDERS, static_cast<double>(postBytes) / (1024 * 1024), CONNECTIONS, answered, right, elapsed,
                static_cast<double>(answered) / elapsed, median * 1000, outcomes[slowest].seconds * 1000,
                orders[slowest].number.c_str());

    EXPECT_EQ(answered, ORDERS) << "orders without an answer (time up after " << RUN_LIMIT.count() << " s?)";
    EXPECT_EQ(right, ORDERS);
    std::size_t shown = 0;
    for (std::size_t i = 0; i < ORDERS && shown < 10; ++i) {
        if (!outcomes[i].problem.empty()) {
            ADD_FAILURE() << orders[i].number << ": " << outcomes[i].problem;
            ++shown;
        }
    }
    if (testing::Test::HasFailure())
        std::printf("the server's log:\n%s\n", readFile(server.log).c_str());
}

TEST(Load, EveryOrderGetsItsOwnPageThroughLighttpd)
{
    TempDir runtime;
    putSecret(runtime.path);
    expectEveryOrderAnswered(*startKitLighttpd(runtime.path));
}

TEST(Load, EveryOrderGetsItsOwnPageThroughNginxAndTwoFastCgiResponders)
{
    TempDir runtime;
    putSecret(runtime.path);
    const std::unique_ptr<WebServer> server = startKitNginx(runtime.path, 2);
    expectEveryOrderAnswered(*server);
    // Both responders were still there at the end: no request took one down.
    for (const int pid : server->responders->pids)
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "responder " << pid << " ended";
}

} // namespace
