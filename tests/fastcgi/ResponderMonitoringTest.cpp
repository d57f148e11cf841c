// What a responder tells of itself, seen as a web server and systemd see it:
// the health and counters answers at the paths of its own environment, the
// counters summed over responders and kept across a responder's death, and
// the READY=1 and STATUS= messages on systemd's notify socket.
#include "ExpectedPage.h"
#include "OrvoTools.h"
#include "RawClient.h"
#include "NotifySocket.h"
#include "TestSite.h"

#include "MappedFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using std::chrono::seconds;

const std::string ORDER = "OrvoUrl=u&OrderNumber=A1001&Amount=12.50";
const std::string NO_URL = "OrderNumber=A1001&Amount=12.50";
const std::string HEALTH = "/orvokit/sealform/health";
const std::string METRICS = "/orvokit/sealform/metrics";

SiteMode responderWith(std::vector<std::string> environment)
{
    SiteMode mode;
    mode.fastCgi = true;
    mode.memcheck = false;
    mode.environment = std::move(environment);
    mode.environment.push_back("ORVO_HEALTH_PATH=" + HEALTH);
    mode.environment.push_back("ORVO_METRICS_PATH=" + METRICS);
    return mode;
}

RawAnswer ask(const TestSite &site, const std::string &scriptName, const std::string &body = {},
              std::vector<std::pair<std::string, std::string>> more = {})
{
    const RawConnection client(site.socketPath());
    more.push_back({"SCRIPT_NAME", scriptName});
    more.push_back({"CONTENT_LENGTH", std::to_string(body.size())});
    EXPECT_TRUE(client.send(fastCgiRequest(more, body)));
    return client.answer(seconds(10));
}

void order(const TestSite &site, const std::string &body) { ask(site, "/cgi-bin/SealForm", body); }

// How the status line ends, with the kit's own stand-in loaded.
const std::string STAND_IN_STATUS = "; stand-in library " + std::filesystem::canonical(STAND_IN).string();

// The value of an unlabelled or labelled sample, as its line says it.
std::string sample(const std::string &page, const std::string &name)
{
    const std::size_t at = page.find("\n" + name + " ");
    if (at == std::string::npos)
        return "(none)";
    const std::size_t start = at + 1 + name.size() + 1;
    return page.substr(start, page.find('\n', start) - start);
}

// The secret's fingerprint, as anyone can make it from the secret.
std::string fingerprintOf(const std::string &secret)
{
    const char *elements[] = {"", "orvokit secret fingerprint", nullptr};
    char *hash = GenerateHash(elements, secret.c_str());
    const std::string tag(hash, 16);
    DestroyHash(hash);
    return tag;
}

TEST(ResponderMonitoring, CountersAreSummedOverRespondersAndKeptAcrossADeath)
{
    TempDir runtime;
    const std::string file = runtime.path + "/sealform.counters";
    const auto instance = [&](const std::string &name) {
        auto site = std::make_unique<TestSite>(
            SEALFORM, responderWith({"ORVO_COUNTERS=" + file, "ORVO_INSTANCE=" + name}));
        site->setSecret(TEST_SECRET);
        return site;
    };
    auto first = instance("1");
    const auto second = instance("2");
    for (int i = 0; i < 3; ++i)
        order(*first, ORDER);
    order(*first, NO_URL);
    order(*second, ORDER);
    order(*second, ORDER);
    // Instance 1 dies mid-life and is started again under its name.
    kill(first->responder(), SIGKILL);
    first->stop();
    first = instance("1");
    order(*first, ORDER);
    order(*first, NO_URL);
    order(*first, "");

    for (const TestSite *site : {first.get(), second.get()}) {
        const RawAnswer answer = ask(*site, METRICS);
        ASSERT_TRUE(answer.ended);
        EXPECT_EQ(answer.page.substr(0, answer.page.find('\n')), "Status: 200 OK");
        EXPECT_EQ(sample(answer.page, "orvokit_sealform_orders_sealed_total"), "6");
        EXPECT_EQ(sample(answer.page, "orvokit_sealform_error_pages_total{kind=\"no-url\"}"), "2");
        EXPECT_EQ(sample(answer.page, "orvokit_sealform_error_pages_total{kind=\"no-length\"}"), "1");
        EXPECT_EQ(sample(answer.page, "orvokit_sealform_responders_started_total"), "3");
        EXPECT_EQ(sample(answer.page, "orvokit_sealform_request_duration_seconds_count"), "9");
        EXPECT_EQ(sample(answer.page, "orvokit_sealform_secret_usable"), "1");
        EXPECT_EQ(sample(answer.page, "orvokit_sealform_secret_info{fingerprint=\"" + fingerprintOf(TEST_SECRET) + "\"}"),
                  "1");
        // The scrape itself is no order and no error page.
        EXPECT_EQ(answer.page.find("_total{kind=\"no-length\"} 2"), std::string::npos);
    }
    // What Prometheus' own checker makes of it.
    const std::string page = ask(*second, METRICS).page;
    TempDir checked;
    checked.write("metrics", page.substr(page.find("\n\n") + 2));
    EXPECT_EQ(std::system(("promtool check metrics < " + checked.path + "/metrics").c_str()), 0);
    const std::string openMetrics =
        ask(*second, METRICS, {}, {{"HTTP_ACCEPT", "application/openmetrics-text;version=1.0.0,text/plain;q=0.5"}}).page;
    EXPECT_NE(openMetrics.find("Content-Type: application/openmetrics-text; version=1.0.0"), std::string::npos);
    EXPECT_EQ(openMetrics.substr(openMetrics.size() - 6), "# EOF\n");
}

// A counters file cut short under a serving responder (a full /run cleared
// by hand, say): the responder serves on, counts on in its own memory, and
// says so once; no signal ends it.
TEST(ResponderMonitoring, AResponderWhoseCountersFileIsCutShortServesAndCountsOn)
{
    TempDir runtime;
    const std::string file = runtime.path + "/sealform.counters";
    TestSite site(SEALFORM, responderWith({"ORVO_COUNTERS=" + file, "ORVO_INSTANCE=1"}));
    site.setSecret(TEST_SECRET);
    order(site, ORDER);
    EXPECT_EQ(sample(ask(site, METRICS).page, "orvokit_sealform_orders_sealed_total"), "1");
    ASSERT_EQ(truncate(file.c_str(), 0), 0);
    const std::string page = formPage("u", {{"OrderNumber", "A1001"}, {"Amount", "12.50"}});
    EXPECT_EQ(ask(site, "/cgi-bin/SealForm", ORDER).page, page);
    EXPECT_EQ(ask(site, "/cgi-bin/SealForm", ORDER).page, page);
    // From zero: what the file held is gone with it.
    EXPECT_EQ(sample(ask(site, METRICS).page, "orvokit_sealform_orders_sealed_total"), "2");
    const ProcessResult end = site.stop();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out, "SealForm: ORVO_COUNTERS: " + file +
                           ": the file was cut short while this responder served: its counters cover itself alone from "
                           "now on, from zero; restart the responder to count in the file again (the first responder "
                           "to start makes it anew)\n");
}

// Unmounts a mount of this test process's own at its end, before its folder
// is removed.
struct Mounted {
    std::string at;
    ~Mounted() { umount2(at.c_str(), MNT_DETACH); }
};

// Responders that started while the runtime folder was full count alone,
// and then, within a second or so of room being made there, in the file,
// with what they counted alone: every one's answer shows every count. The
// next responder to start makes the file whole where it is.
TEST(ResponderMonitoring, RespondersStartedOnAFullRuntimeFolderCountTogetherOnceThereIsRoom)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a small tmpfs in a mount namespace of its own";
    TempDir runtime;
    // This process's own mount namespace, which its responders share.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("counters-test", runtime.path.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    const Mounted mounted{runtime.path};
    {
        const std::string zeros(4096, '\0');
        FILE *fill = std::fopen((runtime.path + "/fill").c_str(), "w");
        ASSERT_NE(fill, nullptr);
        while (std::fwrite(zeros.data(), 1, zeros.size(), fill) == zeros.size() && std::fflush(fill) == 0) {
        }
        std::fclose(fill);
    }
    const std::string file = runtime.path + "/sealform.counters";
    const auto instance = [&](const std::string &name) {
        auto site = std::make_unique<TestSite>(
            SEALFORM, responderWith({"ORVO_COUNTERS=" + file, "ORVO_INSTANCE=" + name}));
        site->setSecret(TEST_SECRET);
        return site;
    };
    const auto first = instance("1");
    const auto second = instance("2");
    order(*first, ORDER);
    order(*first, ORDER);
    order(*second, ORDER);
    const auto sealed = [&](const TestSite &site) {
        const std::string page = ask(site, METRICS).page;
        return sample(page, "orvokit_sealform_orders_sealed_total") + " sealed, " +
               sample(page, "orvokit_sealform_responders_started_total") + " started";
    };
    EXPECT_EQ(sealed(*first), "2 sealed, 1 started");
    EXPECT_EQ(sealed(*second), "1 sealed, 1 started");

    ASSERT_EQ(unlink((runtime.path + "/fill").c_str()), 0);
    for (int i = 0; i < 50 && (sealed(*first) != "3 sealed, 2 started" || sealed(*second) != "3 sealed, 2 started"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sealed(*first), "3 sealed, 2 started");
    EXPECT_EQ(sealed(*second), "3 sealed, 2 started");
    const auto third = instance("3");
    order(*third, ORDER);
    for (const TestSite *site : {first.get(), second.get(), third.get()})
        EXPECT_EQ(sealed(*site), "4 sealed, 3 started");

    for (TestSite *site : {first.get(), second.get()}) {
        const ProcessResult end = site->stop();
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(end.out, "SealForm: ORVO_COUNTERS: cannot use " + file +
                               " yet: there is no room for it in its file system: No space left on device; this "
                               "responder counts alone until there is room, then in the file, with the counts it has: "
                               "make room there\nSealForm: ORVO_COUNTERS: " + file +
                               ": there is room for it now: this responder counts in it, with the counts it had\n");
    }
}

// A counters file that the responder cannot use as it is: made anew where
// it can be, refused where it is not the responders' own; either way the
// responder serves and counts, and says what it did, once.
TEST(ResponderMonitoring, ACountersFileThatCannotBeUsedAsItIsNeverStopsAResponder)
{
    struct Case {
        const char *name;
        std::string bytes;
        mode_t mode;
        std::string said; // after "SealForm: ORVO_COUNTERS: "
        const char *started; // responders started, as the counters say
    };
    // A file of the layout before slots had pages of their own.
    std::string earlier(40 + 64 * 576, '\0');
    earlier.replace(0, 16, "orvokit counters");
    earlier[16] = 1;
    const Case cases[] = {
        {"an earlier version's", earlier, 0600,
         "FILE: it was not a counters file of this version, and was made anew; counts kept in the old one are gone "
         "from the sums, and responders that still count there count in the new one once restarted",
         "2"},
        {"group-writable", earlier, 0620,
         "cannot use FILE: users other than its owner may write to it; this responder's counters cover itself alone; "
         "remove it, then restart the responders: the first to start makes it anew",
         "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir runtime;
        const std::string file = runtime.path + "/sealform.counters";
        runtime.write("sealform.counters", c.bytes);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        const auto start = [&](const char *instance) {
            auto site = std::make_unique<TestSite>(
                SEALFORM, responderWith({"ORVO_COUNTERS=" + file, std::string("ORVO_INSTANCE=") + instance}));
            site->setSecret(TEST_SECRET);
            return site;
        };
        const auto first = start("1");
        order(*first, ORDER);
        // A second responder on the same file: it counts with the first
        // where the file was made anew, alone where it was refused.
        const auto second = start("2");
        order(*second, ORDER);
        const std::string counters = ask(*second, METRICS).page;
        EXPECT_EQ(sample(counters, "orvokit_sealform_responders_started_total"), c.started);
        EXPECT_EQ(sample(counters, "orvokit_sealform_orders_sealed_total"), c.started);
        std::string said = c.said;
        said.replace(said.find("FILE"), 4, file);
        const ProcessResult end = first->stop();
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(end.out, "SealForm: ORVO_COUNTERS: " + said + "\n");
        const ProcessResult other = second->stop();
        EXPECT_EQ(other.status, 0);
        EXPECT_EQ(other.out, std::string(c.started) == "2" ? "" : "SealForm: ORVO_COUNTERS: " + said + "\n");
    }
}

TEST(ResponderMonitoring, HealthSaysWhetherASealCanBeMadeWithTheFingerprintOfTheSecret)
{
    TestSite one(SEALFORM, responderWith({}));
    TestSite two(SEALFORM, responderWith({}));
    const std::string library = "Orvokit-Library: stand-in " + mappedFileText(STAND_IN) + "\n\n";
    const std::string head200 =
        "Status: 200 OK\nContent-Type: text/plain; charset=utf-8\nCache-Control: no-store\n" + library;
    const std::string head503 =
        "Status: 503 Service Unavailable\nContent-Type: text/plain; charset=utf-8\nCache-Control: no-store\n" + library;
    // Two hosts with one secret: one fingerprint, which is not the secret.
    one.setSecret(TEST_SECRET);
    two.setSecret(TEST_SECRET);
    const std::string same = head200 + "ok " + fingerprintOf(TEST_SECRET) + "\n";
    EXPECT_EQ(ask(one, HEALTH).page, same);
    EXPECT_EQ(ask(two, HEALTH).page, same);
    // A rotation on one: its fingerprint changes at its next request.
    const std::string rotated = "fedcba9876543210fedcba9876543210";
    two.setSecret(rotated);
    EXPECT_EQ(ask(two, HEALTH).page, head200 + "ok " + fingerprintOf(rotated) + "\n");
    EXPECT_NE(fingerprintOf(rotated), fingerprintOf(TEST_SECRET));

    two.setSecret(std::nullopt);
    EXPECT_EQ(ask(two, HEALTH).page, head503 + "no-secret -\n");
    two.setSecret("too short");
    EXPECT_EQ(ask(two, HEALTH).page, head503 + "malformed -\n");
    // A folder in its place, which cannot be read as a file, even by root.
    two.setSecret(std::nullopt);
    ASSERT_EQ(mkdir((two.dir.path + "/ss.txt").c_str(), 0700), 0);
    EXPECT_EQ(ask(two, HEALTH).page, head503 + "unreadable -\n");
    rmdir((two.dir.path + "/ss.txt").c_str());

    // Another path, one that only begins like it, or none: the order page.
    for (const std::string &path : {std::string("/cgi-bin/SealForm"), HEALTH + "/x", HEALTH.substr(0, 8)}) {
        const RawAnswer answer = ask(one, path, ORDER);
        EXPECT_EQ(answer.page, formPage("u", {{"OrderNumber", "A1001"}, {"Amount", "12.50"}})) << path;
    }
}

// The fingerprint is shown to whoever may ask for health, the order hash to
// every customer: no order may be sealed with a hash that gives the
// fingerprint away, not even one whose sole value is the label.
TEST(ResponderMonitoring, NoOrderHashShowsTheFingerprint)
{
    TestSite site(SEALFORM, responderWith({}));
    site.setSecret(TEST_SECRET);
    const std::string health = ask(site, HEALTH).page;
    const std::string fingerprint = health.substr(health.size() - 17, 16);
    ASSERT_EQ(fingerprint, fingerprintOf(TEST_SECRET));
    const std::string page = ask(site, "/cgi-bin/SealForm", "OrvoUrl=u&x=orvokit+secret+fingerprint").page;
    const std::string field = "name=\"OrderHash\" value=\"";
    const std::size_t at = page.find(field);
    ASSERT_NE(at, std::string::npos) << page;
    EXPECT_NE(page.substr(at + field.size(), 16), fingerprint);
}

// The samples that count requests. Each request is counted in one of them,
// the one whose help text names what it ended in, or (the responder's own
// answers) in none.
const char *const REQUEST_COUNTERS[] = {
    "orvokit_sealform_orders_sealed_total",
    "orvokit_sealform_error_pages_total{kind=\"no-length\"}",
    "orvokit_sealform_error_pages_total{kind=\"read-failed\"}",
    "orvokit_sealform_error_pages_total{kind=\"no-url\"}",
    "orvokit_sealform_error_pages_total{kind=\"no-secret\"}",
    "orvokit_sealform_error_pages_total{kind=\"no-hash\"}",
    "orvokit_sealform_requests_refused_total{reason=\"address-list\"}",
    "orvokit_sealform_requests_refused_total{reason=\"deadline\"}",
    "orvokit_sealform_requests_refused_total{reason=\"protocol\"}",
    "orvokit_sealform_requests_refused_total{reason=\"over-bound\"}",
};

TEST(ResponderMonitoring, CountsEachRequestOnceInTheCounterItsHelpNames)
{
    // A stall of a second ends a request, for the test.
    TestSite site(SEALFORM, responderWith({"ORVO_READ_DEADLINE=1"}));
    site.setSecret(TEST_SECRET);
    const auto request = [](std::vector<std::pair<std::string, std::string>> params, const std::string &body) {
        params.push_back({"SCRIPT_NAME", "/cgi-bin/SealForm"});
        params.push_back({"CONTENT_LENGTH", std::to_string(body.size())});
        return fastCgiRequest(params, body);
    };
    const std::string full = request({}, ORDER);
    const std::string paramsOnly = full.substr(0, full.size() - 2 * 8 - ORDER.size()); // no body, no body's end
    const std::string malformedPage =
        "Status: 400 Bad Request\nContent-Type: text/plain\n\nThe web server sent parameters that cannot be read.\n";
    struct Case {
        const char *what;
        std::string sent;
        std::string page;    // what the client gets
        std::string counter; // the one that counts it
    };
    const Case cases[] = {
        {"an order", full, formPage("u", {{"OrderNumber", "A1001"}, {"Amount", "12.50"}}), REQUEST_COUNTERS[0]},
        {"an order without OrvoUrl", request({}, NO_URL), errorPage(::NO_URL), REQUEST_COUNTERS[3]},
        {"a connection that sends nothing", "", "", REQUEST_COUNTERS[7]},
        {"half the parameters, then a stall", full.substr(0, 8 + 8 + 10), "", REQUEST_COUNTERS[7]},
        {"half the body, then a stall: its error page, and no refusal besides",
         paramsOnly + fastCgiRecord(5, ORDER.substr(0, 10)), errorPage(READ_FAILED), REQUEST_COUNTERS[2]},
        {"a parameters' record inside the body: its error page, and no refusal besides",
         paramsOnly + fastCgiRecord(5, ORDER.substr(0, 10)) + fastCgiRecord(4, "x"), errorPage(READ_FAILED),
         REQUEST_COUNTERS[2]},
        {"bytes that are no FastCGI", std::string{9, 1, 0, 1, 0, 8, 0, 0} + std::string(8, '\0'), "", REQUEST_COUNTERS[8]},
        // Read up to its zero bytes, the header's value would make a
        // SCRIPT_NAME of its own, before the real one, and get the counters.
        {"a header's value whose zero bytes name the counters' path",
         request({{"HTTP_X_FORWARDED_FOR", std::string("a\0SCRIPT_NAME\0", 14) + METRICS}}, ORDER), malformedPage,
         REQUEST_COUNTERS[8]},
        {"a parameter's name with a zero byte", request({{std::string("HTTP_X\0Y", 8), "1"}}, ORDER), malformedPage,
         REQUEST_COUNTERS[8]},
    };
    const auto counts = [&] {
        const std::string page = ask(site, METRICS).page;
        std::vector<std::string> values;
        for (const char *name : REQUEST_COUNTERS)
            values.push_back(sample(page, name));
        return values;
    };
    std::vector<std::string> before = counts();
    for (const Case &c : cases) {
        {
            const RawConnection client(site.socketPath());
            ASSERT_TRUE(client.send(c.sent));
            EXPECT_EQ(client.answer(seconds(10)).page, c.page) << c.what;
        }
        const std::vector<std::string> after = counts();
        for (std::size_t i = 0; i < after.size(); ++i) {
            const bool counted = REQUEST_COUNTERS[i] == c.counter;
            EXPECT_EQ(after[i], std::to_string(std::stoull(before[i]) + (counted ? 1 : 0)))
                << c.what << ": " << REQUEST_COUNTERS[i];
        }
        before = after;
    }
}

TEST(ResponderMonitoring, WithoutItsOwnSettingsItAnswersEveryPathWithTheOrderPage)
{
    SiteMode mode;
    mode.fastCgi = true;
    mode.memcheck = false;
    TestSite site(SEALFORM, mode);
    site.setSecret(TEST_SECRET);
    for (const std::string &path : {HEALTH, METRICS})
        EXPECT_EQ(ask(site, path, ORDER).page, formPage("u", {{"OrderNumber", "A1001"}, {"Amount", "12.50"}}));
}

TEST(ResponderMonitoring, TheSandboxCountsItsVerdicts)
{
    TempDir ledger;
    SiteMode mode = responderWith({"ORVO_LEDGER=" + ledger.path + "/ledger.sqlite3"});
    TestSite site(ORVOSANDBOX, mode);
    site.setSecret(TEST_SECRET);
    const std::string sealed = "OrderNumber=A1001&Amount=12.50&OrderHash=" + orderHash({"A1001", "12.50"});
    const std::string forged = "OrderNumber=A1001&Amount=99.50&OrderHash=" + orderHash({"A1001", "12.50"});
    const std::vector<std::pair<std::string, std::string>> post{{"REQUEST_METHOD", "POST"}};
    EXPECT_EQ(ask(site, "/orvo-sandbox", sealed, post).page.substr(0, 14), "Status: 200 OK");
    ask(site, "/orvo-sandbox", sealed, post); // the same seal again: a repeat
    ask(site, "/orvo-sandbox", forged, post);
    ask(site, "/orvo-sandbox", forged, post);
    ask(site, "/orvo-sandbox", {}, {{"REQUEST_METHOD", "GET"}}); // the listing: no verdict
    const std::string page = ask(site, METRICS).page;
    EXPECT_EQ(sample(page, "orvokit_sandbox_verdicts_total{verdict=\"accepted\"}"), "1");
    EXPECT_EQ(sample(page, "orvokit_sandbox_verdicts_total{verdict=\"refused-repeat\"}"), "1");
    EXPECT_EQ(sample(page, "orvokit_sandbox_verdicts_total{verdict=\"refused-invalid\"}"), "2");
    EXPECT_EQ(sample(page, "orvokit_sandbox_request_duration_seconds_count"), "5");
    EXPECT_EQ(ask(site, HEALTH).page.substr(0, 14), "Status: 200 OK");
}

TEST(ResponderMonitoring, TellsSystemdItIsReadyAndKeepsItsStatusCurrent)
{
    const NotifySocket systemd("orvokit-notify-test-");
    TestSite site(SEALFORM, responderWith({"NOTIFY_SOCKET=" + systemd.name}));
    const std::string fingerprint = fingerprintOf(TEST_SECRET);
    site.setSecret(TEST_SECRET);
    // Whether ss.txt was there yet when it started is the site's business.
    const std::string ready = systemd.next(seconds(10));
    EXPECT_EQ(ready.rfind("READY=1\nSTATUS=serving; 0 sealed, 0 error pages; ", 0), 0u) << ready;
    for (int i = 0; i < 20; ++i)
        order(site, ORDER);
    order(site, NO_URL);
    // Twenty-one requests, and at most about one message a second: the last
    // one says all of them.
    std::string last;
    for (std::string message = systemd.next(seconds(5)); !message.empty(); message = systemd.next(seconds(3)))
        last = message;
    EXPECT_EQ(last, "STATUS=serving; 20 sealed, 1 error page; secret ok " + fingerprint + STAND_IN_STATUS);
    // A scrape or a health check changes nothing that the status says.
    ask(site, HEALTH);
    EXPECT_EQ(systemd.next(seconds(2)), "");
}

TEST(ResponderMonitoring, KeepsItsStatusLineCurrentWithTheSecretWhileIdle)
{
    const NotifySocket systemd("orvokit-notify-test-");
    SiteMode mode = responderWith({"NOTIFY_SOCKET=" + systemd.name});
    // Root reads a file of mode 000 all the same: the responder is then
    // started without the capabilities that let it, as the units' own user
    // has none.
    if (geteuid() == 0)
        mode.launcher = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search"};
    TestSite site(SEALFORM, mode);
    site.setSecret(TEST_SECRET);
    const std::string ss = site.dir.path + "/ss.txt";
    const std::string status = "STATUS=serving; 0 sealed, 0 error pages; ";
    const std::string ok = status + "secret ok " + fingerprintOf(TEST_SECRET) + STAND_IN_STATUS;
    // Whether ss.txt was there yet when it started is the site's business.
    std::string message = systemd.next(seconds(10));
    while (!message.empty() && !message.ends_with(ok))
        message = systemd.next(seconds(5));
    ASSERT_TRUE(message.ends_with(ok)) << message;

    // No request comes: the responder looks at the secret by itself.
    ASSERT_EQ(chmod(ss.c_str(), 0), 0);
    EXPECT_EQ(systemd.next(seconds(5)), status + "no usable secret: Permission denied" + STAND_IN_STATUS);
    ASSERT_EQ(chmod(ss.c_str(), 0600), 0);
    EXPECT_EQ(systemd.next(seconds(5)), ok);
    // A rotation, as orvokit-install-secret makes it: the new file renamed into place.
    const std::string rotated = "fedcba9876543210fedcba9876543210";
    site.dir.write("ss.txt.new", rotated);
    ASSERT_EQ(std::rename((ss + ".new").c_str(), ss.c_str()), 0);
    EXPECT_EQ(systemd.next(seconds(5)), status + "secret ok " + fingerprintOf(rotated) + STAND_IN_STATUS);
    // Nothing changes, nothing is said.
    EXPECT_EQ(systemd.next(seconds(3)), "");
}

} // namespace
