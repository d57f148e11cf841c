// A provider's order-hash library in the stand-in's place, as on a live shop:
// the programs seal and check with its hash in either mode, its first call
// made before they confine themselves, and every place that an operator
// looks (health, counters, systemctl status, the journal, SealProbe) names
// the file that seals and whether it is the stand-in.
#include "Confinement.h"
#include "OrvoTools.h"
#include "Process.h"
#include "NotifySocket.h"
#include "TestSite.h"

#include "MappedFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using std::chrono::seconds;

const std::string KEY = "0123456789abcdef0123456789abcdef";
const std::string ORDER = "OrvoUrl=u&OrderNumber=A1001&Amount=12.50";
// The stand-in's hash of the order, which the provider's must not be.
const std::string STAND_IN_HASH = "3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3";
// Where the loader finds the provider's file under the stand-in's name.
const std::string IN_PLACE = std::string("LD_LIBRARY_PATH=") + PROVIDER_IN_PLACE;

// The provider's hash, made by Python alone. Never by GenerateHash here:
// this test is linked against the provider's library, whose first call in
// this process would leave forked children set up already.
std::string providerHash(const std::vector<std::string> &elements)
{
    ProcessRun run{{PYTHON_EXECUTABLE, PROVIDER_HMAC, KEY}, {}, "", ""};
    run.argv.insert(run.argv.end(), elements.begin(), elements.end());
    run.memcheck = false;
    const ProcessResult result = runProcess(run);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out.substr(0, 64);
}

std::string orderHashOn(const std::string &page)
{
    const std::string field = "name=\"OrderHash\" value=\"";
    const std::size_t at = page.find(field);
    return at == std::string::npos ? "(none)" : page.substr(at + field.size(), 64);
}

SiteMode modeOf(bool fastCgi, std::vector<std::string> environment)
{
    SiteMode mode;
    mode.fastCgi = fastCgi;
    mode.memcheck = false;
    mode.environment = std::move(environment);
    return mode;
}

TEST(ProviderLibrary, SealFormSealsAndTheSandboxChecksWithItsHashInEitherMode)
{
    const std::string hash = providerHash({"A1001", "12.50"});
    ASSERT_EQ(hash.size(), 64u);
    ASSERT_NE(hash, STAND_IN_HASH);
    for (const bool fastCgi : {false, true}) {
        SCOPED_TRACE(fastCgi ? "FastCGI" : "CGI");
        // In CGI mode the request's environment is the program's.
        const std::vector<std::string> cgi = fastCgi ? std::vector<std::string>{} : std::vector<std::string>{IN_PLACE};
        TestSite sealForm(SEALFORM, modeOf(fastCgi, {IN_PLACE}));
        sealForm.setSecret(KEY);
        std::vector<std::string> env = cgi;
        env.push_back("CONTENT_LENGTH=" + std::to_string(ORDER.size()));
        const ProcessResult sealed = sealForm.post(requestOf(env, ORDER));
        EXPECT_EQ(sealed.status, 0) << sealed.out << sealed.err;
        EXPECT_EQ(orderHashOn(sealed.out), hash);

        TestSite sandbox(ORVOSANDBOX, modeOf(fastCgi, {IN_PLACE}));
        sandbox.setSecret(KEY);
        const std::string post = "OrderHash=" + hash + "&OrderNumber=A1001&Amount=12.50";
        env = cgi;
        env.push_back("CONTENT_LENGTH=" + std::to_string(post.size()));
        env.push_back("ORVO_LEDGER=" + sandbox.dir.path + "/ledger.sqlite3");
        const ProcessResult checked = sandbox.post(requestOf(env, post));
        EXPECT_EQ(checked.out.rfind("Status: 200 OK\n", 0), 0u) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("OrderHash is valid"), std::string::npos) << checked.out;
    }
}

// How a child's call of GenerateHash ended.
enum class Call { Hashed, NoHash, Killed };

// A child confines itself as a program does, in mode, with or without a first
// call before, then makes the call that a page makes.
Call callInConfinedChild(ConfinedMode mode, bool warmUp, const std::string &expected)
{
    const pid_t child = fork();
    if (child == 0) {
        if (warmUp) {
            const char *elements[] = {"warm-up", nullptr};
            DestroyHash(GenerateHash(elements, "a fixed key"));
        }
        if (confine(ConfinementRules{mode, ".", nullptr}) != ConfinementResult::Confined)
            _exit(9);
        const char *elements[] = {"A1001", "12.50", nullptr};
        char *hash = GenerateHash(elements, KEY.c_str());
        _exit(hash != nullptr && expected == hash ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
        return Call::Killed;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 9) << "wait status " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Call::Hashed : Call::NoHash;
}

// Why the programs make a first call before they confine themselves: the
// provider's library sets itself up then, which a confined process may not.
TEST(ProviderLibrary, ItsFirstCallIsRefusedOnceConfinedAndWorksAfterAWarmUp)
{
#if defined(ORVO_SANITIZE)
    GTEST_SKIP() << "the sanitizer build leaves confinement out";
#endif
    if (underEmulation())
        GTEST_SKIP() << "skipped under emulation: qemu-user cannot install seccomp filters";
    const std::string expected = providerHash({"A1001", "12.50"});
    // CGI mode may open no file: the settings' open kills it. FastCGI mode
    // may open files for reading, in ss.txt's folder alone where the kernel
    // has Landlock (the settings then cannot be read: no hash), anywhere
    // where it has not; asking the kernel's name kills it then.
    EXPECT_EQ(callInConfinedChild(ConfinedMode::Cgi, false, expected), Call::Killed);
    EXPECT_NE(callInConfinedChild(ConfinedMode::FastCgi, false, expected), Call::Hashed);
    EXPECT_EQ(callInConfinedChild(ConfinedMode::Cgi, true, expected), Call::Hashed);
    EXPECT_EQ(callInConfinedChild(ConfinedMode::FastCgi, true, expected), Call::Hashed);
}

TEST(ProviderLibrary, EveryPlaceAnOperatorLooksNamesTheFileThatSealsAndWhetherItIsTheStandIn)
{
    struct Case {
        const char *name;
        std::vector<std::string> environment;
        std::string file; // the real file, as the loader's link leads to it
        std::string kind;  // in the health header and the status line
        std::string standIn;
        std::string journal;
    };
    const std::string standIn = std::filesystem::canonical(STAND_IN).string();
    const std::string provider = std::filesystem::canonical(PROVIDER).string();
    ASSERT_NE(provider, std::filesystem::absolute(std::string(PROVIDER_IN_PLACE) + "/libOrvoTools.so.1").string());
    const Case cases[] = {
        {"the stand-in", {}, standIn, "stand-in", "yes",
         "SealForm: order hashes from " + standIn +
             " (the kit's stand-in, whose hashes the provider's order interface refuses)"},
        {"the provider's library in its place", {IN_PLACE}, provider, "provider", "no",
         "SealForm: order hashes from " + provider + " (not the kit's stand-in)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessRun probe{{SEALPROBE, "--library"}, c.environment, "", ""};
        const ProcessResult probed = runProcess(probe);
        struct stat mapped {};
        ASSERT_EQ(stat(c.file.c_str(), &mapped), 0);
        EXPECT_EQ(probed.out, "Library:  " + c.file + "\nIdentity:  device " + std::to_string(major(mapped.st_dev)) + ":" +
                                  std::to_string(minor(mapped.st_dev)) + ", inode " + std::to_string(mapped.st_ino) +
                                  "\nStand-in:  " + c.standIn + "\n");
        EXPECT_EQ(probed.status, 0);

        const NotifySocket systemd("orvokit-provider-test-");
        std::vector<std::string> environment = c.environment;
        environment.insert(environment.end(), {"ORVO_HEALTH_PATH=/health", "ORVO_METRICS_PATH=/metrics",
                                               "NOTIFY_SOCKET=" + systemd.name});
        TestSite site(SEALFORM, modeOf(true, environment));
        site.setSecret(KEY);
        const std::string status = systemd.next(seconds(10));
        EXPECT_TRUE(status.starts_with("READY=1\nSTATUS=serving; 0 sealed, 0 error pages; ")) << status;
        EXPECT_TRUE(status.ends_with("; " + c.kind + " library " + c.file)) << status;

        const ProcessResult health = site.post(requestOf({"SCRIPT_NAME=/health", "CONTENT_LENGTH=0"}, ""));
        const std::size_t body = health.out.find("\n\n");
        ASSERT_NE(body, std::string::npos) << health.out;
        EXPECT_NE(health.out.substr(0, body + 1).find("\nOrvokit-Library: " + c.kind + " " + mappedFileText(c.file) + "\n"),
                  std::string::npos)
            << health.out;
        // The line that monitors read is as it was: the state and the fingerprint.
        EXPECT_EQ(health.out.substr(body + 2, 3), "ok ") << health.out;
        EXPECT_EQ(health.out.size(), body + 2 + 3 + 16 + 1) << health.out;

        const ProcessResult metrics = site.post(requestOf({"SCRIPT_NAME=/metrics", "CONTENT_LENGTH=0"}, ""));
        EXPECT_NE(metrics.out.find("\norvokit_sealform_library_info{" + mappedFileLabels(c.file) + ",stand_in=\"" + c.standIn +
                                   "\"} 1\n"),
                  std::string::npos)
            << metrics.out;

        const ProcessResult end = site.stop();
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(site.libraryLine(), c.journal);
    }
}

} // namespace
