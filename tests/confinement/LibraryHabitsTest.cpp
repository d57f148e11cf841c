// SealForm run as CGI with an order-hash library that has the habits of one
// written as vendors write them (LibraryHabits.c) in the stand-in's place: a
// call that confinement refuses, made by the library or by a thread that it
// started before confinement, ends the page as the no-hash error page and is
// named on standard error, never a bare signal; the calls that libraries
// make in passing, and their clean-up at exit, leave the sealed page whole.
// SealProbe, which never confines itself, shows that each habit works.
#include "ExpectedPage.h"
#include "Process.h"
#include "TestSite.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/syscall.h>

namespace {

const std::string ORDER = "OrvoUrl=u&OrderNumber=A1001&Amount=12.50";
const std::string IN_PLACE = std::string("LD_LIBRARY_PATH=") + HABITS_IN_PLACE;

// The sealed page with the library's text where the stand-in's hash would be.
std::string sealedWith(const std::string &hash)
{
    std::string page = formPage("u", {{"OrderNumber", "A1001"}, {"Amount", "12.50"}});
    const std::string standIn = orderHash({"A1001", "12.50"});
    return page.replace(page.find(standIn), standIn.size(), hash);
}

const std::string REFUSED_SOCKET = "SealForm: the order-hash library made a call that confinement refuses: socket (" +
                                   std::to_string(SYS_socket) + "); the page ends as an error page\n";

struct Habit {
    const char *name;
    std::string unconfinedHash; // what SealProbe prints
    int status;
    std::string page;
    std::string err;
};

TEST(LibraryHabits, ARefusedCallEndsTheCgiPageAsTheNoHashPageAndIsNamed)
{
#if defined(ORVO_EMULATED)
    GTEST_SKIP() << "skipped under emulation: qemu-user cannot install seccomp filters";
#endif
#if !ORVO_CONFINE_CGI
    GTEST_SKIP() << "built unconfined in CGI mode";
#endif
    const Habit habits[] = {
        {"socket", "socket-worked", 1, errorPage(NO_HASH), REFUSED_SOCKET},
        // The worker started in the first call, before confinement: the
        // filter is on it too, and its refused call ends the page alike.
        {"thread-socket", "worker-socket-worked", 1, errorPage(NO_HASH), REFUSED_SOCKET},
        {"thread", "worker-started", 0, sealedWith("seccomp-main-2-worker-2"), ""},
        // Its clean-up at exit would make a socket: the run ends before it.
        {"passing", "passing-calls-worked", 0, sealedWith("passing-calls-worked"), ""},
    };
    for (const Habit &habit : habits) {
        SCOPED_TRACE(habit.name);
        const std::string chosen = std::string("ORVO_HABIT=") + habit.name;
        ProcessRun probe{{SEALPROBE, TEST_SECRET, "A1001"}, {IN_PLACE, chosen}, "", ""};
        probe.memcheck = false;
        const ProcessResult probed = runProcess(probe);
        EXPECT_EQ(probed.out, "Hash value:  " + habit.unconfinedHash + "\n") << probed.err;
        EXPECT_EQ(probed.status, 0);
        if (habit.name == std::string("passing")) {
            EXPECT_NE(probed.err.find("clean-up at exit made a socket"), std::string::npos) << probed.err;
            EXPECT_NE(probed.err.find("destructor made a socket"), std::string::npos) << probed.err;
        }

        TestSite site(SEALFORM, SiteMode{false, false});
        site.setSecret(TEST_SECRET + "\n");
        ProcessRun run =
            requestOf({IN_PLACE, chosen, "CONTENT_LENGTH=" + std::to_string(ORDER.size())}, ORDER);
        const ProcessResult result = site.post(run);
        EXPECT_EQ(result.out, habit.page);
        EXPECT_EQ(result.err, habit.err);
        EXPECT_EQ(result.status, habit.status) << "128 + a signal's number: a bare signal";
    }
}

} // namespace
