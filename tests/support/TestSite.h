// A web program as the page tests run it: in a folder of its own that holds
// its ss.txt, posts in, pages and statuses out. The same tables of cases run
// in both of the program's modes:
//
// - CGI (the default): every post starts the program afresh in the folder,
//   as a web server's CGI does.
// - FastCGI (ORVO_FASTCGI=1 in the test's environment, or asked for): the
//   site starts the program once, as a responder on a listening socket in
//   its folder, and Debian's cgi-fcgi carries each post to it with the CGI
//   environment and standard input of the post, so that one process serves
//   every post of the site, ss.txt changing between them. When the site ends
//   it sends SIGTERM; the responder must then exit with status 0, having
//   written nothing on its standard output or error but the line that names
//   its order-hash library (libraryLine).
//
// With ORVO_MEMCHECK=1 the program runs under valgrind's memcheck in either
// mode (see runProcess); the responder's report is checked when it exits.
#ifndef TESTS_TEST_SITE_H
#define TESTS_TEST_SITE_H

#include "Process.h"

#include <optional>
#include <string>
#include <sys/types.h>

// Whether the tests ask for FastCGI mode (ORVO_FASTCGI=1).
bool underFastCgi();

struct SiteMode {
    bool fastCgi = underFastCgi();
    bool memcheck = underMemcheck();
    // FastCGI mode: the responder listens on 127.0.0.1, on a port of the
    // system's choice, rather than on a Unix socket.
    bool tcp = false;
    // FastCGI mode: more of the responder's own environment ("NAME=value").
    std::vector<std::string> environment{};
    // FastCGI mode: a command that the responder is started under, which
    // runs the program's path given as its last argument.
    std::vector<std::string> launcher{};
};

class TestSite {
public:
    explicit TestSite(std::string program, SiteMode mode = {});
    ~TestSite();
    TestSite(const TestSite &) = delete;
    TestSite &operator=(const TestSite &) = delete;

    // The site's folder, the program's working directory.
    TempDir dir;

    // Makes ss.txt hold bytes; none: no ss.txt at all.
    void setSecret(const std::optional<std::string> &bytes) const;

    // One request: run.env is its CGI environment (CONTENT_LENGTH and the
    // rest), run.input or run.inputPath its body; run.argv and
    // run.workingDirectory are the site's own. In FastCGI mode status is the
    // request's application status, err what came on its error stream, and
    // peakMemoryKiB is not the program's.
    ProcessResult post(ProcessRun run) const;

    // FastCGI mode: the responder's process, and its folder's socket (for
    // TCP, "127.0.0.1:PORT").
    pid_t responder() const { return pid_; }
    const std::string &socketPath() const { return socket_; }

    // FastCGI mode: stops the responder with SIGTERM and returns how it ended
    // (out holds what it wrote on standard output and error, less the line
    // that names its library, which every responder writes at start; under
    // memcheck, less its note that it runs without Landlock, which valgrind
    // does not know). The site then has no responder.
    ProcessResult stop();

    // FastCGI mode, once stopped: the responder's line that names its
    // order-hash library, without its line end; empty when it wrote none.
    const std::string &libraryLine() const { return libraryLine_; }

private:
    std::string program_;
    SiteMode mode_;
    TempDir own_; // the responder's output and memcheck report, out of the site's folder
    std::string socket_;
    pid_t pid_ = -1;
    std::string libraryLine_;
};

// A request's CGI environment with CONTENT_LENGTH set to length.
inline std::vector<std::string> withLength(const std::string &length) { return {"CONTENT_LENGTH=" + length}; }

// A request with this CGI environment and body, for TestSite::post.
inline ProcessRun requestOf(std::vector<std::string> env, std::string body)
{
    ProcessRun run;
    run.env = std::move(env);
    run.input = std::move(body);
    return run;
}

#endif
