// A double click through a real web server: each of 200 distinct sealed orders
// is posted twice at the same moment, on two connections, to OrvoSandbox as a
// CGI program under lighttpd, and through nginx to two OrvoSandbox processes
// as FastCGI responders, so that two processes race to record the same seal,
// and the first pair also races to create the ledger. Exactly one post
// of each pair must be accepted (200) and the other refused as a repeat (409,
// naming the accepted one's time), none lost, and the ledger must hold each
// seal once, with its fields.
#include "ExpectedPage.h"
#include "HttpConnection.h"
#include "Process.h"
#include "WebServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sqlite3.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const std::size_t ORDERS = 200;
const std::size_t PAIRS = 8; // pairs of connections posting at once
const auto RUN_LIMIT = std::chrono::seconds(150);
const auto ANSWER_LIMIT = std::chrono::seconds(30);

struct Order {
    std::string seal;
    std::string post;
};

struct Outcome {
    int status[2] = {0, 0};
    std::string body[2];
    std::string problem;
};

std::vector<Order> makeOrders()
{
    std::vector<Order> orders;
    for (std::size_t i = 0; i < ORDERS; ++i) {
        const std::string number = "R" + std::to_string(10000 + i);
        const std::string amount = std::to_string(i % 97) + ".50";
        const std::string seal = orderHash({number, amount, "Zo\xc3\xab <M\xc3\xbcller>"});
        orders.push_back({seal, "submitButton=Submit&OrderHash=" + seal + "&OrderNumber=" + number +
                                    "&Amount=" + amount + "&CustomerName=Zo%C3%AB+%3CM%C3%BCller%3E"});
    }
    return orders;
}

// One side of a pair of connections. The two sides meet at the barrier
// before every post, so that the two posts of one seal leave together.
struct Pair {
    std::barrier<> meet{2};
    std::size_t current = 0;
};

void postSide(int port, int side, Pair &pair, const std::vector<Order> &orders, std::vector<Outcome> &outcomes,
              std::atomic<std::size_t> &next, Clock::time_point runDeadline)
{
    HttpConnection connection(port);
    for (;;) {
        if (side == 0)
            pair.current = Clock::now() < runDeadline ? next++ : orders.size();
        pair.meet.arrive_and_wait();
        const std::size_t i = pair.current;
        if (i >= orders.size())
            return;
        try {
            const HttpResponse answer = connection.post("/cgi-bin/OrvoSandbox", orders[i].post,
                                                        std::min(Clock::now() + ANSWER_LIMIT, runDeadline));
            outcomes[i].status[side] = answer.status;
            outcomes[i].body[side] = answer.body;
        } catch (const std::exception &e) {
            outcomes[i].problem += e.what();
            connection.close();
        }
        pair.meet.arrive_and_wait(); // side 0 takes the next order only after side 1 has read this one
    }
}

std::string timeOn(const std::string &page)
{
    std::smatch match;
    const std::regex time("(?:Recorded in the ledger at|received before, at) ([0-9T:.Z-]{24})");
    return std::regex_search(page, match, time) ? match[1].str() : "";
}

void putSecret(const std::string &runtime)
{
    std::filesystem::create_directories(runtime + "/cgi-bin");
    std::ofstream(runtime + "/cgi-bin/ss.txt") << TEST_SECRET << "\n";
}

void expectEachSealAcceptedOnce(const TempDir &runtime, const WebServer &server);

TEST(LedgerRace, EachSealPostedTwiceAtOnceIsAcceptedOnceThroughLighttpd)
{
    TempDir runtime;
    putSecret(runtime.path);
    expectEachSealAcceptedOnce(runtime, *startKitLighttpd(runtime.path));
}

TEST(LedgerRace, EachSealPostedTwiceAtOnceIsAcceptedOnceThroughNginxAndTwoFastCgiResponders)
{
    TempDir runtime;
    putSecret(runtime.path);
    const std::unique_ptr<WebServer> server = startKitNginx(runtime.path, 2);
    expectEachSealAcceptedOnce(runtime, *server);
}

void expectEachSealAcceptedOnce(const TempDir &runtime, const WebServer &server)
{
    const std::string ledger = runtime.path + "/ledger/ledger.sqlite3";
    ASSERT_FALSE(std::filesystem::exists(ledger)) << "the race is to start from no ledger at all";

    const std::vector<Order> orders = makeOrders();
    std::vector<Outcome> outcomes(orders.size());
    std::atomic<std::size_t> next{0};
    const auto deadline = Clock::now() + RUN_LIMIT;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < PAIRS; ++p) {
        pairs.push_back(std::make_unique<Pair>());
        for (int side = 0; side < 2; ++side)
            threads.emplace_back(postSide, server.port, side, std::ref(*pairs.back()), std::cref(orders),
                                 std::ref(outcomes), std::ref(next), deadline);
    }
    for (std::thread &thread : threads)
        thread.join();

    std::size_t accepted = 0, refused = 0, other = 0;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const Outcome &outcome = outcomes[i];
        EXPECT_EQ(outcome.problem, "") << "order " << i;
        for (int side = 0; side < 2; ++side) {
            accepted += outcome.status[side] == 200;
            refused += outcome.status[side] == 409;
            other += outcome.status[side] != 200 && outcome.status[side] != 409;
        }
        const bool firstWon = outcome.status[0] == 200;
        const std::string &won = outcome.body[firstWon ? 0 : 1];
        const std::string &lost = outcome.body[firstWon ? 1 : 0];
        EXPECT_EQ(std::multiset<int>(outcome.status, outcome.status + 2), (std::multiset<int>{200, 409}))
            << "order " << i << ":\n" << outcome.body[0] << "\n" << outcome.body[1];
        EXPECT_NE(won.find("<h1>OrderHash is valid</h1>"), std::string::npos) << "order " << i;
        EXPECT_NE(lost.find("<h1>Repeated order</h1>"), std::string::npos) << "order " << i;
        EXPECT_EQ(timeOn(lost), timeOn(won)) << "order " << i;
    }
    std::cout << "posts: " << 2 * orders.size() << ", accepted (200): " << accepted << ", refused as repeats (409): "
              << refused << ", other: " << other << "\n";
    testing::Test::RecordProperty("accepted", std::to_string(accepted));
    testing::Test::RecordProperty("refused", std::to_string(refused));
    EXPECT_EQ(accepted, ORDERS);
    EXPECT_EQ(refused, ORDERS);

    // Each seal once in the ledger, with its four fields.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(ledger.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::multiset<std::string> recorded;
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT order_hash, (SELECT count(*) FROM order_fields WHERE order_id = orders.id) FROM orders",
                       -1, &statement, nullptr);
    std::size_t rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        ++rows;
        recorded.insert(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        EXPECT_EQ(sqlite3_column_int(statement, 1), 5);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    std::multiset<std::string> expected;
    for (const Order &order : orders)
        expected.insert(order.seal);
    std::cout << "ledger rows: " << rows << ", distinct seals: " << std::set<std::string>(recorded.begin(), recorded.end()).size()
              << "\n";
    EXPECT_EQ(rows, ORDERS);
    EXPECT_EQ(recorded, expected);
    if (testing::Test::HasFailure())
        std::cerr << "server log:\n" << readFile(server.log) << "\n";
}

} // namespace
