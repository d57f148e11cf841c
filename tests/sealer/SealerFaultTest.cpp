// A library that hangs or crashes, and a sealer killed between orders: the
// client gets an answer in time, the sealer ends by itself rather than hang,
// and once started again (systemd restarts it) it seals.
#include "SealerProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string KEY = "0123456789abcdef0123456789abcdef";

// A crash is the kernel's to report: a sanitized build's runtime would
// otherwise catch the fault and exit with a status of its own.
std::vector<std::string> faulty()
{
    return {"LD_LIBRARY_PATH=" FAULTY_DIR, "ORVO_SEALER_CLIENTS=root", "ASAN_OPTIONS=handle_segv=0"};
}

TEST(SealerFaults, ALibraryCallThatHangsEndsTheSealerWithItsOwnStatus)
{
    SealerProcess sealer(faulty(), false);
    sealer.setSecret(KEY);
    const auto start = std::chrono::steady_clock::now();
    SealerConnection connection{sealer.socketPath.c_str()};
    const SealerAnswer hung = sealThrough(connection, {"hang"}, milliseconds(1500));
    EXPECT_EQ(hung.verdict, SealerVerdict::TimedOut);
    EXPECT_EQ(connection.fd, -1);
    EXPECT_EQ(sealer.endsWithin(seconds(5)), 3) << sealer.output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    EXPECT_NE(sealer.output().find("OrvoSealer: the order-hash library did not return within 2 seconds; exiting for "
                                   "systemd to start the sealer afresh\n"),
              std::string::npos)
        << sealer.output();

    sealer.start();
    const SealerAnswer sealed = sealThrough(connection, {"ok"});
    EXPECT_EQ(sealed.verdict, SealerVerdict::Sealed);
    EXPECT_STREQ(sealed.hash, "faulty:ok");
    closeSealerConnection(connection);
    EXPECT_EQ(sealer.stop().status, 0);
}

TEST(SealerFaults, ALibraryThatCrashesCostsTheOrderItHeldOnly)
{
    SealerProcess sealer(faulty(), false);
    sealer.setSecret(KEY);
    SealerConnection connection{sealer.socketPath.c_str()};
    const SealerAnswer crashed = sealThrough(connection, {"crash"});
    EXPECT_EQ(crashed.verdict, SealerVerdict::Failed);
    EXPECT_EQ(sealer.endsWithin(seconds(5)), 128 + SIGSEGV);

    sealer.start();
    const SealerAnswer sealed = sealThrough(connection, {"ok"});
    EXPECT_EQ(sealed.verdict, SealerVerdict::Sealed);
    EXPECT_STREQ(sealed.hash, "faulty:ok");
    closeSealerConnection(connection);
    EXPECT_EQ(sealer.stop().status, 0);
}

TEST(SealerFaults, ASealerKilledBetweenOrdersSealsTheNextThroughANewConnection)
{
    SealerProcess sealer({"LD_LIBRARY_PATH=" + std::filesystem::path(STAND_IN).parent_path().string(),
                          "ORVO_SEALER_CLIENTS=root"},
                         false);
    sealer.setSecret(KEY);
    SealerConnection connection{sealer.socketPath.c_str()};
    ASSERT_EQ(sealThrough(connection, {"A1001", "12.50"}).verdict, SealerVerdict::Sealed);
    ASSERT_GE(connection.fd, 0);
    ASSERT_EQ(::kill(sealer.pid(), SIGKILL), 0);
    EXPECT_EQ(sealer.endsWithin(seconds(5)), 128 + SIGKILL);
    sealer.start();
    const SealerAnswer answer = sealThrough(connection, {"A1001", "12.50"});
    EXPECT_EQ(answer.verdict, SealerVerdict::Sealed);
    EXPECT_STREQ(answer.hash, "3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3");
    closeSealerConnection(connection);
    EXPECT_EQ(sealer.stop().status, 0);
}

} // namespace
