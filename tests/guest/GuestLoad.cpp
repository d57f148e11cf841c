// Posts the load test's varied orders to /cgi-bin/SealForm through a web
// server on 127.0.0.1:PORT (nginx in a booted guest), 32 at a time, and
// counts the answers that are not status 200 with exactly that order's page.
// The guest tests restart, upgrade or kill responders meanwhile.
//
//   GuestLoad PORT READY_FILE [ORDERS [SPREAD]]
//                                        prints one line of figures, then up
//                                        to 10 failures; status 0 when every
//                                        order got its own page, 1 if not
//   GuestLoad --secret                   prints the secret the pages are sealed with
//
// READY_FILE is made once a tenth of the orders are answered, so that the
// test acts while the load runs. The orders are spread over SPREAD seconds
// (each connection posts its next order at most every 32 * SPREAD / ORDERS
// seconds), since unpaced they all go in half a second, before a restart or
// an upgrade has begun; the test checks that what it did ended before the
// load. The run stops itself after two minutes, each answer after 30 s;
// nothing is retried.
#include "ExpectedPage.h"
#include "HttpConnection.h"
#include "Orders.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::size_t CONNECTIONS = 32;
const unsigned SEED = 18;
const auto RUN_LIMIT = std::chrono::seconds(120);
const auto ANSWER_LIMIT = std::chrono::seconds(30);

struct Run {
    Run(int serverPort, const std::vector<Order> &all, std::string ready, double spread)
        : port(serverPort), orders(all), problems(all.size()), readyFile(std::move(ready)),
          pace(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
              spread * CONNECTIONS / static_cast<double>(all.size())))),
          deadline(Clock::now() + RUN_LIMIT)
    {
    }
    int port;
    const std::vector<Order> &orders;
    std::vector<std::string> problems; // empty: the order got its own page
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> answered{0};
    std::string readyFile;
    Clock::duration pace; // between one connection's posts
    Clock::time_point deadline;
};

void postOrders(Run &run)
{
    HttpConnection connection(run.port);
    for (std::size_t i; (i = run.next++) < run.orders.size() && Clock::now() < run.deadline;) {
        const auto start = Clock::now();
        std::string &problem = run.problems[i];
        try {
            const HttpResponse answer =
                connection.post("/cgi-bin/SealForm", run.orders[i].post, std::min(start + ANSWER_LIMIT, run.deadline));
            if (answer.status != 200)
                problem = "status " + std::to_string(answer.status);
            else if (answer.body != run.orders[i].page)
                problem = "a page that is not its own (" + std::to_string(answer.body.size()) + " bytes)";
        } catch (const std::exception &e) {
            problem = e.what();
            connection.close();
        }
        if (++run.answered == run.orders.size() / 10)
            std::ofstream(run.readyFile) << "ready\n";
        std::this_thread::sleep_until(start + run.pace);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::string(argv[1]) == "--secret") {
        std::printf("%s", TEST_SECRET.c_str());
        return 0;
    }
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: GuestLoad PORT READY_FILE [ORDERS [SPREAD]] | GuestLoad --secret\n");
        return 2;
    }
    const std::size_t count = argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 2000;
    const double spread = argc == 5 ? std::strtod(argv[4], nullptr) : 6;
    const std::vector<Order> orders = makeOrders(count, SEED);
    const auto start = Clock::now();
    Run run(std::atoi(argv[1]), orders, argv[2], spread);
    {
        std::vector<std::jthread> workers;
        for (std::size_t c = 0; c < CONNECTIONS; ++c)
            workers.emplace_back(postOrders, std::ref(run));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t posted = std::min(run.next.load(), count);

    std::size_t failed = count - posted; // never posted: the run's time was up
    std::map<std::string, std::size_t> kinds;
    for (std::size_t i = 0; i < posted; ++i)
        if (!run.problems[i].empty()) {
            ++failed;
            ++kinds[run.problems[i]];
        }
    std::printf("orders %zu posted %zu failed %zu seconds %.1f\n", count, posted, failed, elapsed);
    std::size_t shown = 0;
    for (std::size_t i = 0; i < posted && shown < 10; ++i)
        if (!run.problems[i].empty()) {
            std::printf("  %s: %s\n", orders[i].number.c_str(), run.problems[i].c_str());
            ++shown;
        }
    for (const auto &[kind, n] : kinds)
        std::printf("  %zu x %s\n", n, kind.c_str());
    return failed == 0 ? 0 : 1;
}
