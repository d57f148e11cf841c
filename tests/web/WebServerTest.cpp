// SealForm and OrvoSandbox behind real web servers, lighttpd and Apache httpd
// with mod_cgi, on free loopback ports, asked by a real HTTP client (curl).
// What comes back must be the very page that SealForm writes: nothing in the
// kit depends on one server.
#include "OrvoTools.h"
#include "Process.h"
#include "WebServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string KEY = "0123456789abcdef0123456789abcdef";
const std::string SANDBOX = "/cgi-bin/OrvoSandbox";

// SealForm's page as the browser gets it: the server has taken the header line.
const std::string PAGE_HEAD = "<HTML>\n"
                              "<HEAD>\n"
                              "<TITLE>Sample ORVO OrderHash Generator</TITLE>\n"
                              "<SCRIPT>\n"
                              "function singleSubmit(trgForm)\n"
                              "{\n"
                              "    trgForm.submitButton.disabled = true;\n"
                              "}\n"
                              "</SCRIPT>\n"
                              "</HEAD>\n"
                              "<BODY>\n"
                              "<CENTER>\n"
                              "    <H1>Sample ORVO Merchant OrderHash</H1>\n"
                              "    <p>\n";
const std::string EXPLANATION = "This page creates an OrderHash of submitted items.<BR>\n"
                                "Changing any fields should result in a validation error at the ORVO.<BR>\n"
                                "Press Submit to submit the data to the ORVO.<BR>\n";
const std::string ERROR_END =
    "<input type=\"submit\" name=\"backButton\" value=\"Back\" onClick=\"window.history.back(1);\"><BR>\n"
    "</BODY>\n"
    "</HTML>";

std::string hashOf(std::vector<const char *> values)
{
    values.push_back(nullptr);
    char *hash = GenerateHash(values.data(), KEY.c_str());
    std::string text = hash ? hash : "";
    DestroyHash(hash);
    return text;
}

struct Row {
    std::string name;  // as the page writes it, escaped
    std::string value; // as the page writes it, escaped
};

std::string sealedPage(const std::string &action, const std::string &hash, const std::vector<Row> &rows)
{
    std::string page = PAGE_HEAD + EXPLANATION + "<FORM name=\"orvoForm\" action=\"" + action +
                       "\" method=\"POST\" onSubmit=\"singleSubmit(this)\">\n"
                       "    <INPUT TYPE=\"submit\" NAME=\"submitButton\" VALUE=\"Submit\">\n"
                       "    <BR>\n"
                       "    <TABLE>\n"
                       "        <TR><TD>OrderHash:</TD><TD><INPUT type=\"text\" name=\"OrderHash\" value=\"" +
                       hash + "\"></TD></TR>\n";
    for (const Row &row : rows)
        page += "\t\t\t<TR><TD>" + row.name + ":</TD><TD><INPUT type=\"text\" name=\"" + row.name +
                "\" value=\"" + row.value + "\"></TD></TR>\n";
    return page + "    </TABLE>\n"
                  "    <BR>\n"
                  "    <INPUT TYPE=\"submit\" NAME= \"submitButton\" VALUE=\"Submit\">\n"
                  "    <BR>\n"
                  "</FORM>\n"
                  "</CENTER>\n"
                  "</BODY>\n"
                  "</HTML>\n";
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The runtime folder gets a known secret first, which the layout keeps.
void putSecret(const std::string &runtime)
{
    std::filesystem::create_directories(runtime + "/cgi-bin");
    writeFile(runtime + "/cgi-bin/ss.txt", KEY + "\n");
}

std::unique_ptr<WebServer> startLighttpd(const std::string &runtime)
{
    putSecret(runtime);
    return startKitLighttpd(runtime);
}

std::unique_ptr<WebServer> startApache(const std::string &runtime)
{
    putSecret(runtime);
    return startWebServer(
        [&](int port) {
            // The same folder as lighttpd serves; its lighttpd.conf goes unused.
            const ProcessResult layout = runProcess(
                {{"/bin/bash", SOURCE_DIR "/scripts/runtime-layout", runtime, std::to_string(port), BUILD_DIR},
                 {"PATH=/usr/bin:/bin"}, "", ""});
            if (layout.status != 0)
                throw std::runtime_error("runtime-layout failed: " + layout.err);
            // As root, Apache serves as www-data, which must reach the folder,
            // the secret and the library.
            std::string user;
            if (::geteuid() == 0) {
                user = "User www-data\nGroup www-data";
                ::chmod(runtime.c_str(), 0755);
                ::chmod((runtime + "/cgi-bin/ss.txt").c_str(), 0644);
            }
            std::filesystem::create_directories(runtime + "/lib");
            for (const auto &entry : std::filesystem::directory_iterator(LIBRARY_DIR)) {
                if (entry.path().filename().string().rfind("libOrvoTools.so", 0) == 0)
                    std::filesystem::copy(entry.path(), runtime + "/lib/" + entry.path().filename().string(),
                                          std::filesystem::copy_options::overwrite_existing |
                                              std::filesystem::copy_options::copy_symlinks);
            }
            std::string config = readFile(SOURCE_DIR "/tests/web/apache2.conf.in");
            for (const auto &[key, text] : {std::pair<std::string, std::string>{"@RUNTIME@", runtime},
                                            {"@PORT@", std::to_string(port)}, {"@USER@", user}}) {
                for (std::size_t at; (at = config.find(key)) != std::string::npos;)
                    config.replace(at, key.size(), text);
            }
            writeFile(runtime + "/apache2.conf", config);
            return std::vector<std::string>{APACHE2, "-f", runtime + "/apache2.conf", "-DFOREGROUND"};
        },
        runtime + "/server.log");
}

struct ServerKind {
    const char *name;
    std::unique_ptr<WebServer> (*start)(const std::string &runtime);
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
        {"a plain order: the design note's hash",
         "OrderNumber=A1001&Amount=12.50&OrvoUrl=%2Fcgi-bin%2FOrvoSandbox",
         PAGE_HEAD + EXPLANATION +
             "<FORM name=\"orvoForm\" action=\"/cgi-bin/OrvoSandbox\" method=\"POST\" "
             "onSubmit=\"singleSubmit(this)\">\n"
             "    <INPUT TYPE=\"submit\" NAME=\"submitButton\" VALUE=\"Submit\">\n"
             "    <BR>\n"
             "    <TABLE>\n"
             "        <TR><TD>OrderHash:</TD><TD><INPUT type=\"text\" name=\"OrderHash\" "
             "value=\"3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3\"></TD></TR>\n"
             "\t\t\t<TR><TD>OrderNumber:</TD><TD><INPUT type=\"text\" name=\"OrderNumber\" value=\"A1001\"></TD></TR>\n"
             "\t\t\t<TR><TD>Amount:</TD><TD><INPUT type=\"text\" name=\"Amount\" value=\"12.50\"></TD></TR>\n"
             "    </TABLE>\n"
             "    <BR>\n"
             "    <INPUT TYPE=\"submit\" NAME= \"submitButton\" VALUE=\"Submit\">\n"
             "    <BR>\n"
             "</FORM>\n"
             "</CENTER>\n"
             "</BODY>\n"
             "</HTML>\n"},
        {"markup, escapes and UTF-8 as a browser posts them",
         "Description=%22%3C%3E%2B%25&submitButton=Seal&CustomerName=Zo%C3%AB+M%C3%BCller&Empty="
         "&OrvoUrl=https%3A%2F%2Forvo.example%2Fpay%3Fshop%3D%22x%22",
         sealedPage("https://orvo.example/pay?shop=&quot;x&quot;", hashOf({"\"<>+%", "Zo\xc3\xab M\xc3\xbcller"}),
                    {{"Description", "&quot;&lt;&gt;+%"}, {"CustomerName", "Zo\xc3\xab M\xc3\xbcller"}})},
        // SealForm decodes the post before it splits it, so an encoded '&'
        // ends the value; what follows it is a field of its own, without a
        // value unless it holds an '='.
        {"an encoded & in a value", "Note=Tom+%26+Jerry&Pair=a%26b%3Dc&OrvoUrl=u",
         sealedPage("u", hashOf({"Tom ", "a", "c"}), {{"Note", "Tom "}, {"Pair", "a"}, {"b", "c"}})},
        {"no OrvoUrl", "OrderNumber=A1001", PAGE_HEAD + EXPLANATION +
                                                "<H3>ERROR: ORVO URL not found.</H3>\n" + ERROR_END},
    };
    for (const Case &c : cases) {
        const HttpAnswer answer = httpRequest(server->url("/cgi-bin/SealForm"), c.post);
        EXPECT_EQ(answer.status, 200) << c.what;
        EXPECT_EQ(answer.body, c.page) << c.what;
    }

    // A GET carries no body and no CONTENT_LENGTH.
    const HttpAnswer get = httpRequest(server->url("/cgi-bin/SealForm"), "", false);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, PAGE_HEAD + "<H3>ERROR: No Content-Length header was found.</H3>\n" + ERROR_END);
}

TEST_P(WebServerTest, SandboxAnswersWithItsStatus)
{
    const std::string hash = hashOf({"A1001", "12.50"});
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
        EXPECT_EQ(answer.body.find(KEY), std::string::npos) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, WebServerTest,
                         testing::Values(ServerKind{"lighttpd", startLighttpd}, ServerKind{"Apache", startApache}),
                         [](const testing::TestParamInfo<ServerKind> &param) { return param.param.name; });

} // namespace
