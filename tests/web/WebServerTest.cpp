// SealForm and OrvoSandbox behind real web servers on free loopback ports,
// asked by a real HTTP client (curl): as CGI programs under lighttpd and
// Apache httpd (mod_cgi), and as FastCGI responders behind nginx, lighttpd
// (mod_fastcgi) and Apache httpd (mod_proxy_fcgi), each set up with the
// kit's own configuration files. What comes back must be the very page that
// SealForm writes: nothing in the kit depends on one server or one way to run.
#include "ExpectedPage.h"
#include "Process.h"
#include "OrvoTools.h"
#include "WebServer.h"

#include "MappedFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string SANDBOX = "/cgi-bin/OrvoSandbox";

// SealForm's pages as the browser gets them.
std::string sealedPage(const std::string &url, const std::vector<Row> &rows)
{
    return withoutCgiHeader(formPage(url, rows));
}

std::string errorPageBody(const std::string &message) { return withoutCgiHeader(errorPage(message)); }

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Replaces each marker in text with replacement; throws when there is none,
// so that a configuration that changed its form fails the test loudly.
void replaceEach(std::string &text, const std::string &marker, const std::string &replacement)
{
    std::size_t found = 0;
    for (std::size_t at = 0; (at = text.find(marker, at)) != std::string::npos; at += replacement.size(), ++found)
        text.replace(at, marker.size(), replacement);
    if (found == 0)
        throw std::runtime_error("no \"" + marker + "\" in the configuration");
}

// Every error page also writes a line to the server's error log
// (ORVO_LOG_ERRORS=1), turned on as a merchant turns it on in their copy of
// the configuration. One that has it on already is left as it is.
bool hasLogSetting(const std::string &config) { return config.find("ORVO_LOG_ERRORS") != std::string::npos; }

// nginx: a fastcgi_param in each location. One in the server block would not
// do: a location with fastcgi_param lines of its own inherits none.
void logErrorsInNginx(const std::string &runtime)
{
    const std::string path = runtime + "/nginx-fastcgi.conf";
    std::string config = readFile(path);
    if (hasLogSetting(config))
        return;
    replaceEach(config, "include /etc/nginx/fastcgi_params;",
                "include /etc/nginx/fastcgi_params;\n    fastcgi_param ORVO_LOG_ERRORS 1;");
    writeFile(path, config);
}

// lighttpd: an entry in each setenv.add-environment list, since lighttpd
// takes the list of the last condition that matches whole, and a list for
// every other address.
void logErrorsInLighttpd(const std::string &path)
{
    std::string config = readFile(path);
    if (hasLogSetting(config))
        return;
    replaceEach(config, "setenv.add-environment = (", "setenv.add-environment = (\"ORVO_LOG_ERRORS\" => \"1\", ");
    if (config.find("\nsetenv.add-environment") == std::string::npos)
        config += "\nsetenv.add-environment = (\"ORVO_LOG_ERRORS\" => \"1\")\n";
    writeFile(path, config);
}

// The runtime folder gets a known secret first, which the layout keeps.
void putSecret(const std::string &runtime)
{
    std::filesystem::create_directories(runtime + "/cgi-bin");
    writeFile(runtime + "/cgi-bin/ss.txt", TEST_SECRET + "\n");
}

std::unique_ptr<WebServer> startLighttpd(const std::string &runtime)
{
    putSecret(runtime);
    return startKitLighttpd(runtime, [](const std::string &folder) { logErrorsInLighttpd(folder + "/lighttpd.conf"); });
}

// As root, Apache serves as www-data, which must reach the folder, the
// secret and, under CGI, the library; as FastCGI, the sockets.
std::string apacheUser(const std::string &runtime)
{
    if (::geteuid() != 0)
        return "";
    ::chmod(runtime.c_str(), 0755);
    ::chmod((runtime + "/cgi-bin/ss.txt").c_str(), 0644);
    // The ledger's folder: SQLite puts its WAL files beside the ledger.
    const passwd *server = ::getpwnam("www-data");
    if (server == nullptr || ::chown((runtime + "/ledger").c_str(), server->pw_uid, server->pw_gid) != 0)
        throw std::runtime_error("cannot give the ledger's folder to www-data");
    return "User www-data\nGroup www-data";
}

std::unique_ptr<WebServer> startApacheAs(const std::string &runtime, bool fastCgi, const ConfigChange &change = nullptr)
{
    putSecret(runtime);
    auto server = startWebServer(
        [&](int port) {
            // The same folder as lighttpd serves; its lighttpd.conf goes unused.
            layOutRuntime(runtime, port);
            if (change)
                change(runtime);
            const std::string user = apacheUser(runtime);
            std::filesystem::create_directories(runtime + "/lib");
            for (const auto &entry : std::filesystem::directory_iterator(LIBRARY_DIR)) {
                if (entry.path().filename().string().rfind("libOrvoTools.so", 0) == 0)
                    std::filesystem::copy(entry.path(), runtime + "/lib/" + entry.path().filename().string(),
                                          std::filesystem::copy_options::overwrite_existing |
                                              std::filesystem::copy_options::copy_symlinks);
            }
            std::string config = readFile(SOURCE_DIR "/tests/web/apache2.conf.in");
            for (const auto &[key, text] : {std::pair<std::string, std::string>{"@RUNTIME@", runtime},
                                            {"@PORT@", std::to_string(port)}, {"@USER@", user},
                                            {"@SOURCE@", SOURCE_DIR}}) {
                for (std::size_t at; (at = config.find(key)) != std::string::npos;)
                    config.replace(at, key.size(), text);
            }
            writeFile(runtime + "/apache2.conf", config);
            std::vector<std::string> argv{APACHE2, "-f", runtime + "/apache2.conf", "-DFOREGROUND"};
            if (fastCgi)
                argv.push_back("-DFASTCGI");
            return argv;
        },
        runtime + "/server.log");
    if (fastCgi) {
        server->responders = std::make_unique<Responders>();
        for (const char *program : {"SealForm", "OrvoSandbox"})
            spawnResponders(*server->responders, runtime + "/cgi-bin/" + program,
                            kitSocket(runtime, program), runtime + "/cgi-bin", 1, "www-data",
                            kitLedger(runtime));
    }
    return server;
}

std::unique_ptr<WebServer> startApache(const std::string &runtime) { return startApacheAs(runtime, false); }

std::unique_ptr<WebServer> startApacheFastCgi(const std::string &runtime) { return startApacheAs(runtime, true); }

std::unique_ptr<WebServer> startNginx(const std::string &runtime)
{
    putSecret(runtime);
    return startKitNginx(runtime, 1, logErrorsInNginx);
}

std::unique_ptr<WebServer> startLighttpdFastCgi(const std::string &runtime)
{
    putSecret(runtime);
    return startKitLighttpdFastCgi(
        runtime, [](const std::string &folder) { logErrorsInLighttpd(folder + "/lighttpd-fastcgi.conf"); });
}

struct ServerKind {
    const char *name;
    std::unique_ptr<WebServer> (*start)(const std::string &runtime);
    const char *errorLog; // in the runtime folder
};

// Names the server in the test's listing.
void PrintTo(const ServerKind &kind, std::ostream *out) { *out << kind.name; }

class WebServerTest : public testing::TestWithParam<ServerKind> {
protected:
    void SetUp() override { server = GetParam().start(runtime.path); }
    void TearDown() override
    {
        if (HasFailure() && server)
            std::cerr << "server log:\n" << readFile(server->log) << "\n";
        server.reset();
    }
    TempDir runtime;
    std::unique_ptr<WebServer> server;
};

TEST_P(WebServerTest, ServesTheOrderPage)
{
    const HttpAnswer answer = httpRequest(server->url("/"), "", false);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, readFile(SOURCE_DIR "/demo/order.html"));
}

TEST_P(WebServerTest, AnswersWithThePageSealFormWrites)
{
    struct Case {
        const char *what;
        std::string post;
        std::string page;
    };
    const Case cases[] = {
        {"a plain order", "OrderNumber=A1001&Amount=12.50&OrvoUrl=%2Fcgi-bin%2FOrvoSandbox",
         sealedPage("/cgi-bin/OrvoSandbox", {{"OrderNumber", "A1001"}, {"Amount", "12.50"}})},
        {"markup, escapes and UTF-8 as a browser posts them",
         "Description=%22%3C%3E%2B%25&submitButton=Seal&CustomerName=Zo%C3%AB+M%C3%BCller&Empty="
         "&OrvoUrl=https%3A%2F%2Forvo.example%2Fpay%3Fshop%3D%22x%22",
         sealedPage("https://orvo.example/pay?shop=\"x\"",
                    {{"Description", "\"<>+%"}, {"CustomerName", "Zo\xc3\xab M\xc3\xbcller"}})},
        // SealForm decodes the post before it splits it, so an encoded '&'
        // ends the value; what follows it is a field of its own, without a
        // value unless it holds an '='.
        {"an encoded & in a value", "Note=Tom+%26+Jerry&Pair=a%26b%3Dc&OrvoUrl=u",
         sealedPage("u", {{"Note", "Tom "}, {"Pair", "a"}, {"b", "c"}})},
        {"no OrvoUrl", "OrderNumber=A1001", errorPageBody(NO_URL)},
    };
    for (const Case &c : cases) {
        const HttpAnswer answer = httpRequest(server->url("/cgi-bin/SealForm"), c.post);
        EXPECT_EQ(answer.status, 200) << c.what;
        EXPECT_EQ(answer.body, c.page) << c.what;
    }

    // The design note's vector, through a real server.
    EXPECT_NE(cases[0].page.find("3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3"),
              std::string::npos);

    // A GET carries no body and no CONTENT_LENGTH.
    const HttpAnswer get = httpRequest(server->url("/cgi-bin/SealForm"), "", false);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, errorPageBody(NO_LENGTH));
}

TEST_P(WebServerTest, SandboxAnswersWithItsStatus)
{
    const std::string hash = orderHash({"A1001", "12.50"});
    struct Case {
        const char *what;
        std::string post;
        int status;
        std::string heading;
    };
    const Case cases[] = {
        {"as sealed", "submitButton=Submit&OrderHash=" + hash + "&OrderNumber=A1001&Amount=12.50", 200,
         "<h1>OrderHash is valid</h1>"},
        {"a value changed", "submitButton=Submit&OrderHash=" + hash + "&OrderNumber=A1001&Amount=1.50", 422,
         "<h1>Validation error</h1>"},
        {"no OrderHash", "OrderNumber=A1001&Amount=12.50", 422, "<h1>Validation error</h1>"},
    };
    for (const Case &c : cases) {
        const HttpAnswer answer = httpRequest(server->url(SANDBOX), c.post);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_NE(answer.body.find(c.heading), std::string::npos) << c.what << "\n" << answer.body;
        // The listing's link is the address the server ran the sandbox as.
        if (c.status == 200) {
            EXPECT_NE(answer.body.find("<p><a href=\"" + SANDBOX + "\">All orders received</a></p>"), std::string::npos)
                << answer.body;
        }
    }
}

TEST_P(WebServerTest, NeverServesTheSecretFile)
{
    // However the address is spelled, the file is refused. (A spelling that
    // names another file, such as SS.TXT, finds none.)
    const char *spellings[] = {
        "/cgi-bin/ss.txt",     "/cgi-bin/ss%2etxt",          "/cgi-bin/%73%73.txt", "/cgi-bin/./ss.txt",
        "/cgi-bin//ss.txt",    "/cgi-bin/SealForm/../ss.txt", "/cgi-bin/x/../ss.txt", "/cgi-bin/ss.txt/",
        "/cgi-bin/ss.txt/x",   "/cgi-bin/ss.txt?x=1",        "/cgi-bin/SS.TXT",     "/cgi-bin/ss.txt%00",
        "/cgi-bin%2fss.txt",   "/ss.txt",
    };
    for (const char *path : spellings) {
        const HttpAnswer answer = httpRequest(server->url(path), "", false);
        EXPECT_TRUE(answer.status == 400 || answer.status == 403 || answer.status == 404)
            << path << " got " << answer.status;
        EXPECT_EQ(answer.body.find(TEST_SECRET), std::string::npos) << path;
    }
}

TEST_P(WebServerTest, LabelsSealFormsPageUtf8HoweverItIsAsked)
{
    // The label is what keeps a browser from guessing the page's character
    // set, so no address that runs SealForm may get its page without it: a
    // path after the program's name runs the program too under CGI (and under
    // lighttpd's FastCGI set-up), while nginx's and Apache's exact matches
    // refuse it.
    const std::string post = "OrderNumber=A1001&OrvoUrl=u";
    const std::string page = sealedPage("u", {{"OrderNumber", "A1001"}});
    const bool pathAfterRuns =
        GetParam().name != std::string("nginxFastCgi") && GetParam().name != std::string("ApacheFastCgi");
    const struct {
        const char *path;
        bool mustRun; // false: a server may also refuse this spelling
    } spellings[] = {
        {"/cgi-bin/SealForm", true},          {"/cgi-bin/SealForm/x", pathAfterRuns},
        {"/cgi-bin/SealForm/", pathAfterRuns}, {"/cgi-bin/SealForm/x/y.html", pathAfterRuns},
        {"/cgi-bin/SealForm?x=1", true},      {"/cgi-bin/%53ealForm", true},
        {"/cgi-bin//SealForm", false},        {"/cgi-bin/./SealForm", false},
        {"/cgi-bin/x/../SealForm", false},    {"/cgi-bin/SealForm%2fx", false},
    };
    for (const auto &spelling : spellings) {
        const HttpAnswer answer = httpRequest(server->url(spelling.path), post);
        if (spelling.mustRun) {
            EXPECT_EQ(answer.body, page) << spelling.path;
        }
        if (answer.body == page) {
            EXPECT_EQ(answer.contentType, "text/html; charset=utf-8") << spelling.path;
        }
    }
}

// A shop whose ss.txt went missing still answers with the exact error page
// (HTTP 200 from SealForm, 500 from the sandbox), and with the setting on
// each program says why in the server's own error log, where monitoring
// looks: never the secret, never a posted value.
//
// A visitor's GET (no length: any crawler's) gets its error page and writes
// nothing to that log, so that the one line there is the one to act on.
TEST_P(WebServerTest, TellsTheErrorLogWhySsTxtCannotBeUsed)
{
    const HttpAnswer visited = httpRequest(server->url("/cgi-bin/SealForm"), "", false);
    EXPECT_EQ(visited.body, errorPageBody(NO_LENGTH));
    std::filesystem::remove(runtime.path + "/cgi-bin/ss.txt");
    const std::string card = "4111111111111111";
    const HttpAnswer sealed = httpRequest(server->url("/cgi-bin/SealForm"), "OrvoUrl=u&Card=" + card);
    EXPECT_EQ(sealed.status, 200);
    EXPECT_EQ(sealed.body, errorPageBody(NO_SECRET));
    const HttpAnswer checked =
        httpRequest(server->url(SANDBOX), "OrderHash=" + orderHash({card}) + "&Card=" + card);
    EXPECT_EQ(checked.status, 500);

    const std::string lines[] = {"SealForm: no shared secret: ss.txt: No such file or directory",
                                 "OrvoSandbox: no shared secret: ss.txt: No such file or directory"};
    // A server may write its log a moment after the answer has gone.
    const std::string logPath = runtime.path + "/" + GetParam().errorLog;
    std::string log;
    for (int i = 0; i < 100; ++i) {
        log = readFile(logPath);
        if (log.find(lines[0]) != std::string::npos && log.find(lines[1]) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const std::string &line : lines) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nnot in " << logPath << ":\n" << log;
        EXPECT_EQ(log.find(line), log.rfind(line)) << line << "\nmore than once in " << logPath << ":\n" << log;
    }
    EXPECT_EQ(log.find("Content-Length"), std::string::npos) << "a visitor's GET, logged:\n" << log;
    EXPECT_EQ(log.find(card), std::string::npos) << log;
    EXPECT_EQ(log.find(TEST_SECRET), std::string::npos) << log;
}

// The shipped files' health and counters locations, served from 127.0.0.1
// as a monitor on the host asks them: the answers of SealForm itself, at the
// paths that its unit sets, and those of OrvoSandbox through the trial files. CGI has none (each run is a process of its own),
// nor has the demo's lighttpd, which starts its own responders.
TEST_P(WebServerTest, AnswersHealthAndCountersFromTheLocalHost)
{
    if (std::string(GetParam().name) != "nginxFastCgi" && std::string(GetParam().name) != "ApacheFastCgi")
        GTEST_SKIP() << "the shipped files' locations are served by nginx and Apache here";
    const HttpAnswer order = httpRequest(server->url("/cgi-bin/SealForm"), "OrvoUrl=u&OrderNumber=A1001");
    ASSERT_EQ(order.status, 200);
    const char *elements[] = {"", "orvokit secret fingerprint", nullptr};
    char *hash = GenerateHash(elements, TEST_SECRET.c_str());
    const std::string fingerprint(hash, 16);
    DestroyHash(hash);
    const HttpAnswer health = httpRequest(server->url("/orvokit/sealform/health"), "", false);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok " + fingerprint + "\n");
    // The library that seals, in a header that the web server passes on.
    // The runtime folder's copy, beside the programs' copies (scripts/runtime-layout).
    EXPECT_EQ(health.library, "stand-in " + mappedFileText(runtime.path + "/orvotools/libOrvoTools.so.1"));
    const HttpAnswer metrics = httpRequest(server->url("/orvokit/sealform/metrics"), "", false);
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(metrics.body.find("\norvokit_sealform_orders_sealed_total 1\n"), std::string::npos) << metrics.body;
    // The sandbox's own, through the trial files, with its verdicts.
    const HttpAnswer verdict =
        httpRequest(server->url(SANDBOX), "OrderHash=" + orderHash({"A1001"}) + "&OrderNumber=A1001");
    ASSERT_EQ(verdict.status, 200) << verdict.body;
    const HttpAnswer sandboxHealth = httpRequest(server->url("/orvokit/sandbox/health"), "", false);
    EXPECT_EQ(sandboxHealth.status, 200);
    EXPECT_EQ(sandboxHealth.body, "ok " + fingerprint + "\n");
    const HttpAnswer sandboxMetrics = httpRequest(server->url("/orvokit/sandbox/metrics"), "", false);
    EXPECT_EQ(sandboxMetrics.status, 200);
    EXPECT_NE(sandboxMetrics.body.find("\norvokit_sandbox_verdicts_total{verdict=\"accepted\"} 1\n"), std::string::npos)
        << sandboxMetrics.body;
    // The secret unusable: 503 and why, which a load balancer acts on.
    std::filesystem::remove(runtime.path + "/cgi-bin/ss.txt");
    const HttpAnswer down = httpRequest(server->url("/orvokit/sealform/health"), "", false);
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.body, "no-secret -\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, WebServerTest,
                         testing::Values(ServerKind{"lighttpd", startLighttpd, "server.log"},
                                         ServerKind{"Apache", startApache, "apache2-error.log"},
                                         ServerKind{"nginxFastCgi", startNginx, "nginx/error.log"},
                                         ServerKind{"lighttpdFastCgi", startLighttpdFastCgi, "server.log"},
                                         ServerKind{"ApacheFastCgi", startApacheFastCgi, "apache2-error.log"}),
                         [](const testing::TestParamInfo<ServerKind> &param) { return param.param.name; });

// The shipped files with their monitoring locations' access rule turned to
// refuse everyone: the exact paths are then refused, and nothing beneath them,
// or beneath the programs' own paths, may reach a responder either. A
// location that matched more than its access rule covered passed such paths
// on to every visitor, as order pages that lacked the charset label.
std::unique_ptr<WebServer> startNginxRefusingMonitors(const std::string &runtime)
{
    putSecret(runtime);
    return startKitNginx(runtime, 1, [](const std::string &folder) {
        const std::string path = folder + "/nginx-fastcgi.conf";
        std::string config = readFile(path);
        replaceEach(config, "    allow 127.0.0.1;\n", "");
        replaceEach(config, "    allow ::1;\n", "");
        writeFile(path, config);
    });
}

std::unique_ptr<WebServer> startApacheRefusingMonitors(const std::string &runtime)
{
    putSecret(runtime);
    return startApacheAs(runtime, true, [](const std::string &folder) {
        const std::string path = folder + "/apache2-fastcgi.conf";
        std::string config = readFile(path);
        replaceEach(config, "Require local", "Require all denied");
        writeFile(path, config);
    });
}

// The same servers, each with its monitoring rule turned to deny-all.
class MonitorsRefused : public WebServerTest {};

TEST_P(MonitorsRefused, NothingBeneathTheirPathsReachesAResponder)
{
    for (const char *path : {"/orvokit/sealform/health", "/orvokit/sealform/metrics", "/orvokit/sealform/health?x=1",
                             "/orvokit/sandbox/health", "/orvokit/sandbox/metrics"}) {
        EXPECT_EQ(httpRequest(server->url(path), "", false).status, 403) << path;
    }
    const char *beneath[] = {
        "/orvokit/sealform/health/",    "/orvokit/sealform/health/x",     "/orvokit/sealform/metrics/",
        "/orvokit/sealform/metrics/x/y", "/orvokit/sealform/health%2fx",   "/orvokit/sealform/health;x",
        "//orvokit/sealform/health/x",  "/orvokit/sealform/./health/x",   "/orvokit/sandbox/health/x",
        "/orvokit/sandbox/metrics/",    "/cgi-bin/SealForm/orvokit/sealform/health",
        "/cgi-bin/SealForm/orvokit/sealform/metrics", "/cgi-bin/OrvoSandbox/orvokit/sandbox/health",
        "/cgi-bin/SealForm/",           "/cgi-bin/SealForm/x",           "/cgi-bin/OrvoSandbox/x",
    };
    for (const char *path : beneath) {
        const HttpAnswer answer = httpRequest(server->url(path), "", false);
        EXPECT_TRUE(answer.status == 400 || answer.status == 403 || answer.status == 404)
            << path << " got " << answer.status << ": " << answer.body.substr(0, 200);
    }
    // The programs' own paths still serve.
    EXPECT_EQ(httpRequest(server->url("/cgi-bin/SealForm"), "OrvoUrl=u&a=1").body, sealedPage("u", {{"a", "1"}}));
    EXPECT_EQ(httpRequest(server->url(SANDBOX), "", false).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Servers, MonitorsRefused,
                         testing::Values(ServerKind{"nginxFastCgi", startNginxRefusingMonitors, "nginx/error.log"},
                                         ServerKind{"ApacheFastCgi", startApacheRefusingMonitors, "apache2-error.log"}),
                         [](const testing::TestParamInfo<ServerKind> &param) { return param.param.name; });

// Under an alias (the trial set-ups serve the sandbox at /orvo-sandbox), the
// valid page's link leads to the listing: a relative "OrvoSandbox" there
// named a page that does not exist.
TEST(SandboxUnderAnAlias, LinksItsListingAtTheAlias)
{
    TempDir runtime;
    putSecret(runtime.path);
    const std::unique_ptr<WebServer> server = startKitNginx(runtime.path, 1, [](const std::string &folder) {
        std::ofstream(folder + "/nginx-fastcgi.conf", std::ios::app)
            << "location = /orvo-sandbox {\n"
               "    include /etc/nginx/fastcgi_params;\n"
               "    fastcgi_pass \"unix:" << kitSocket(folder, "OrvoSandbox") << "\";\n"
               "    fastcgi_param ORVO_LEDGER \"" << kitLedger(folder) << "\";\n"
               "}\n";
    });
    const std::string hash = orderHash({"A1001"});
    const HttpAnswer valid = httpRequest(server->url("/orvo-sandbox"), "OrderHash=" + hash + "&OrderNumber=A1001");
    ASSERT_EQ(valid.status, 200) << valid.body;
    const std::string link = "<p><a href=\"/orvo-sandbox\">All orders received</a></p>";
    EXPECT_NE(valid.body.find(link), std::string::npos) << valid.body;
    const HttpAnswer listing = httpRequest(server->url("/orvo-sandbox"), "", false);
    EXPECT_EQ(listing.status, 200);
    EXPECT_NE(listing.body.find("<h1>Orders received</h1>"), std::string::npos) << listing.body;
    EXPECT_NE(listing.body.find(hash.substr(0, 16)), std::string::npos) << listing.body;
}

// sed took an '&' in the folder's name for "the whole match" and wrote a
// broken configuration; such a name must serve like any other.
TEST(RuntimeLayout, ServesAFolderWhoseNameHoldsAnAmpersand)
{
    TempDir parent;
    const std::string runtime = parent.path + "/shop & co";
    const std::unique_ptr<WebServer> server = startLighttpd(runtime);
    const std::string config = readFile(runtime + "/lighttpd.conf");
    EXPECT_NE(config.find("server.document-root = \"" + runtime + "/htdocs\""), std::string::npos) << config;
    EXPECT_EQ(httpRequest(server->url("/"), "", false).body, readFile(SOURCE_DIR "/demo/order.html"));
    EXPECT_EQ(httpRequest(server->url("/cgi-bin/SealForm"), "a=1&OrvoUrl=u").body, sealedPage("u", {{"a", "1"}}));
    EXPECT_EQ(httpRequest(server->url("/cgi-bin/ss.txt"), "", false).status, 403);
}

// A name that cannot sit inside the configuration's quoted strings is refused
// with a message, never written into a broken file.
TEST(RuntimeLayout, RefusesAFolderNameItCannotQuote)
{
    for (const char *name : {"say \"hi\"", "back\\slash", "pi|pe", "line\nbreak"}) {
        TempDir parent;
        const std::string runtime = parent.path + "/" + name;
        const ProcessResult layout = runProcess(
            {{"/bin/bash", SOURCE_DIR "/scripts/runtime-layout", runtime, "8080", BUILD_DIR}, {"PATH=/usr/bin:/bin"}, "", ""});
        EXPECT_EQ(layout.status, 2) << name;
        EXPECT_NE(layout.err.find("runtime-layout: cannot use this folder name"), std::string::npos) << layout.err;
        EXPECT_FALSE(std::filesystem::exists(runtime + "/lighttpd.conf")) << name;
    }
}

} // namespace
