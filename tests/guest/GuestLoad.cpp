// Posts the load test's varied orders to /cgi-bin/SealForm through a web
// server on 127.0.0.1:PORT (nginx in a booted guest), 32 at a time, and
// counts the answers that are not status 200 with exactly that order's page.
// The guest tests restart, upgrade or kill responders meanwhile.
//
//   GuestLoad [--either] PORT READY_FILE [ORDERS [SPREAD]]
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
//
// With --either a page may be sealed with the kit's stand-in library or with
// the test provider's (tests/provider), as while a host switches from one to
// the other: a second line counts the pages of each and says which library
// sealed the first and the last answer. A page with a hash of neither fails.
// The provider's hash is made here with Nettle, not by loading its library,
// so that a fault in that library cannot agree with itself.
#include "ExpectedPage.h"
#include "HttpConnection.h"
#include "Orders.h"

#include <nettle/hmac.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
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

enum Library : char { NONE, STAND_IN, PROVIDER };

// The test provider's hash: HMAC-SHA-512 over the values framed as
// netstrings, its first 32 bytes in lower-case hex.
std::string providerHash(const std::vector<std::string> &values, const std::string &key)
{
    hmac_sha512_ctx ctx;
    hmac_sha512_set_key(&ctx, key.size(), reinterpret_cast<const std::uint8_t *>(key.data()));
    for (const std::string &value : values) {
        const std::string framed = std::to_string(value.size()) + ":" + value + ",";
        hmac_sha512_update(&ctx, framed.size(), reinterpret_cast<const std::uint8_t *>(framed.data()));
    }
    std::uint8_t digest[32];
    hmac_sha512_digest(&ctx, sizeof digest, digest);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest)
        text += {hex[byte >> 4], hex[byte & 15]};
    return text;
}

// The order's page as the provider's library seals it: the first OrderHash
// field is the seal (a row may be named OrderHash too, after it).
std::string providerPage(const Order &order)
{
    const std::string field = "name=\"OrderHash\" value=\"";
    const std::size_t at = order.page.find(field);
    if (at == std::string::npos)
        throw std::logic_error("no OrderHash on the expected page");
    std::string page = order.page;
    page.replace(at + field.size(), 64, providerHash(order.values, TEST_SECRET));
    return page;
}

struct Run {
    Run(int serverPort, const std::vector<Order> &all, std::vector<std::string> otherPages, std::string ready,
        double spread)
        : port(serverPort), orders(all), providerPages(std::move(otherPages)), problems(all.size()),
          sealedBy(all.size(), NONE), answerAt(all.size()), readyFile(std::move(ready)),
          pace(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
              spread * CONNECTIONS / static_cast<double>(all.size())))),
          deadline(Clock::now() + RUN_LIMIT)
    {
    }
    int port;
    const std::vector<Order> &orders;
    std::vector<std::string> providerPages; // with --either, else empty
    std::vector<std::string> problems; // empty: the order got its own page
    std::vector<Library> sealedBy;
    std::vector<std::size_t> answerAt; // the answers' order, across connections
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
            else if (answer.body == run.orders[i].page)
                run.sealedBy[i] = STAND_IN;
            else if (!run.providerPages.empty() && answer.body == run.providerPages[i])
                run.sealedBy[i] = PROVIDER;
            else
                problem = "a page that is not its own (" + std::to_string(answer.body.size()) + " bytes)";
        } catch (const std::exception &e) {
            problem = e.what();
            connection.close();
        }
        const std::size_t answered = ++run.answered;
        run.answerAt[i] = answered;
        if (answered == run.orders.size() / 10)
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
    const bool either = argc > 1 && std::string(argv[1]) == "--either";
    if (either) {
        --argc;
        ++argv;
    }
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: GuestLoad [--either] PORT READY_FILE [ORDERS [SPREAD]] | GuestLoad --secret\n");
        return 2;
    }
    const std::size_t count = argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 2000;
    const double spread = argc == 5 ? std::strtod(argv[4], nullptr) : 6;
    const std::vector<Order> orders = makeOrders(count, SEED);
    std::vector<std::string> providerPages;
    if (either)
        for (const Order &order : orders)
            providerPages.push_back(providerPage(order));
    const auto start = Clock::now();
    Run run(std::atoi(argv[1]), orders, std::move(providerPages), argv[2], spread);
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
    if (either) {
        std::size_t sealed[3] = {0, 0, 0};
        Library first = NONE, last = NONE;
        std::size_t firstAt = 0, lastAt = 0;
        for (std::size_t i = 0; i < posted; ++i) {
            if (run.sealedBy[i] == NONE)
                continue;
            ++sealed[run.sealedBy[i]];
            if (firstAt == 0 || run.answerAt[i] < firstAt)
                firstAt = run.answerAt[i], first = run.sealedBy[i];
            if (run.answerAt[i] > lastAt)
                lastAt = run.answerAt[i], last = run.sealedBy[i];
        }
        const auto name = [](Library library) { return library == STAND_IN ? "stand-in" : library == PROVIDER ? "provider" : "none"; };
        std::printf("sealed stand-in %zu provider %zu first %s last %s\n", sealed[STAND_IN], sealed[PROVIDER],
                    name(first), name(last));
    }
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
