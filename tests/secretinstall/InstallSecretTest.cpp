// orvokit-install-secret as a merchant runs it: the secret on standard input,
// the folder and group on the command line; exact messages and status, the
// file it leaves, and what SealForm's reader sees while it replaces the file.
#include "Process.h"
#include "SharedSecret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string OLD_SECRET = "0123456789abcdef0123456789abcdef";
const std::string NEW_SECRET = "Zq7+/Kx2mN9pR4sT6uV8wY0aB3cD5eF=";
// Its fingerprint: HMAC-SHA-256 keyed with it of the netstring
// "0:,26:orvokit secret fingerprint,", first 16 digits; the responders'
// health answer shows the same.
const std::string NEW_FINGERPRINT = "c67ade70323527db";
const std::string PREFIX = "orvokit-install-secret: ";
const std::string RULE = "; the secret must be 32 printable ASCII characters; nothing was changed\n";

std::string readBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> folderEntries(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The test's own group, which it may give a file to as root or not.
std::string ownGroup()
{
    const group *g = ::getgrgid(::getegid());
    return g != nullptr ? g->gr_name : std::to_string(::getegid());
}

std::string ownUser()
{
    const passwd *p = ::getpwuid(::geteuid());
    return p != nullptr ? p->pw_name : std::to_string(::geteuid());
}

// A folder that holds the old secret as a merchant would have it: its group
// (the test's own) may enter it.
struct SecretFolder {
    TempDir dir;
    std::string secret = dir.path + "/ss.txt";
    SecretFolder()
    {
        dir.write("ss.txt", OLD_SECRET);
        ::chmod(secret.c_str(), 0640);
        ::chmod(dir.path.c_str(), 0750);
    }
};

ProcessResult install(const std::string &input, std::vector<std::string> args)
{
    ProcessRun run{{INSTALL_SECRET}, {}, input, ""};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    return runProcess(run);
}

TEST(InstallSecret, TakesThirtyTwoPrintableCharactersOrChangesNothing)
{
    struct Case {
        const char *what;
        std::string input;
        int status;
        std::string err; // exact; the file then holds NEW_SECRET after status 0, OLD_SECRET otherwise
    };
    const std::string longer = PREFIX + "note: the input goes on after 32 characters; only the first 32 are the secret\n";
    const Case cases[] = {
        {"exactly the secret", NEW_SECRET, 0, ""},
        {"the secret and a line end, as echo writes it", NEW_SECRET + "\n", 0, ""},
        {"more after the secret", NEW_SECRET + "tail\n", 0, longer},
        {"a line end that Windows writes", NEW_SECRET + "\r\n", 0, longer},
        {"two line ends", NEW_SECRET + "\n\n", 0, longer},
        {"nothing", "", 1, PREFIX + "the input holds only 0 bytes" + RULE},
        {"too short", NEW_SECRET.substr(0, 20), 1, PREFIX + "the input holds only 20 bytes" + RULE},
        {"31 characters and a line end", NEW_SECRET.substr(0, 31) + "\n", 1,
         PREFIX + "byte 32 of the input is a line end" + RULE},
        {"a zero byte", NEW_SECRET.substr(0, 16) + std::string(1, '\0') + NEW_SECRET.substr(17), 1,
         PREFIX + "byte 17 of the input is a zero byte" + RULE},
        {"a zero byte first", std::string(1, '\0') + NEW_SECRET.substr(1), 1,
         PREFIX + "byte 1 of the input is a zero byte" + RULE},
        {"a line end within", "abc\n" + NEW_SECRET, 1, PREFIX + "byte 4 of the input is a line end" + RULE},
        {"a tab", NEW_SECRET.substr(0, 31) + "\t", 1, PREFIX + "byte 32 of the input is a control character" + RULE},
        {"UTF-8", "\xc3\xa9" + NEW_SECRET.substr(2), 1, PREFIX + "byte 1 of the input is not an ASCII character" + RULE},
        {"random bytes, as head -c 32 /dev/urandom gives", "\x9f\x03\xe1" + NEW_SECRET.substr(3), 1,
         PREFIX + "byte 1 of the input is not an ASCII character" + RULE},
    };
    const std::string group = ownGroup();
    for (const Case &c : cases) {
        SecretFolder folder;
        const ProcessResult result = install(c.input, {"-g", group, folder.dir.path});
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.err, c.err) << c.what;
        const std::string installed = PREFIX + "the new secret is in " + folder.secret + " (mode 0640, owner " +
                                      ownUser() + ", group " + group + ")\n" + PREFIX + "its fingerprint is " +
                                      NEW_FINGERPRINT + "\n";
        EXPECT_EQ(result.out, c.status == 0 ? installed : "") << c.what;
        EXPECT_EQ(readBytes(folder.secret), c.status == 0 ? NEW_SECRET : OLD_SECRET) << c.what;
        // Nothing stray is left beside it, the temporary folder least of all.
        EXPECT_EQ(folderEntries(folder.dir.path), std::vector<std::string>{"ss.txt"}) << c.what;
        struct stat file {};
        ASSERT_EQ(::stat(folder.secret.c_str(), &file), 0);
        EXPECT_EQ(file.st_mode & 07777, 0640u) << c.what;
        EXPECT_EQ(file.st_uid, ::geteuid()) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(file.st_gid, ::getegid()) << c.what;
        }
    }
}

// The characters that install.md promises: bytes 0x20 (the space, at either
// end too) to 0x7E, kept as they are; DEL, just past them, is refused.
TEST(InstallSecret, TakesEveryCharacterFromTheSpaceToTheTilde)
{
    struct Case {
        const char *what;
        std::string secret;
        std::string err;
    };
    const Case cases[] = {
        {"a space at either end", " " + NEW_SECRET.substr(2) + " ", ""},
        {"a tilde and spaces within", "~" + NEW_SECRET.substr(0, 14) + "  " + NEW_SECRET.substr(17), ""},
        {"DEL", NEW_SECRET.substr(0, 31) + "\x7f", PREFIX + "byte 32 of the input is a control character" + RULE},
    };
    for (const Case &c : cases) {
        SecretFolder folder;
        const ProcessResult result = install(c.secret + "\n", {"-g", ownGroup(), folder.dir.path});
        EXPECT_EQ(result.status, c.err.empty() ? 0 : 1) << c.what;
        EXPECT_EQ(result.err, c.err) << c.what;
        EXPECT_EQ(readBytes(folder.secret), c.err.empty() ? c.secret : OLD_SECRET) << c.what;
    }
}
TEST(InstallSecret, GivesTheFileToTheWebServersGroupByDefault)
{
    const group *web = ::getgrnam("www-data");
    if (::geteuid() != 0 || web == nullptr)
        GTEST_SKIP() << "needs root and a group www-data";
    SecretFolder folder;
    ASSERT_EQ(::chown(folder.dir.path.c_str(), 0, web->gr_gid), 0);
    const ProcessResult result = install(NEW_SECRET + "\n", {folder.dir.path});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              PREFIX + "the new secret is in " + folder.secret + " (mode 0640, owner root, group www-data)\n" + PREFIX +
                  "its fingerprint is " + NEW_FINGERPRINT + "\n");
    struct stat file {};
    ASSERT_EQ(::stat(folder.secret.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0640u);
    EXPECT_EQ(file.st_uid, 0u);
    EXPECT_EQ(file.st_gid, web->gr_gid);
    EXPECT_EQ(readBytes(folder.secret), NEW_SECRET);
}

TEST(InstallSecret, RefusesAnUnusableCommandLineBeforeReadingTheSecret)
{
    SecretFolder folder;
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string usage = "usage: orvokit-install-secret [-g group] [folder] < secret\n";
    const Case cases[] = {
        {"two folders", {folder.dir.path, folder.dir.path}, 2, usage},
        {"an unknown option", {"-x", folder.dir.path}, 2, usage},
        {"a group without its name", {"-g"}, 2, usage},
        {"no such group", {"-g", "no-such-group-here", folder.dir.path}, 1, PREFIX + "no group no-such-group-here\n"},
        {"no such folder", {"-g", ownGroup(), folder.dir.path + "/missing"}, 1,
         PREFIX + "cannot write in the folder " + folder.dir.path + "/missing: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        const ProcessResult result = install(NEW_SECRET, c.args);
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.err, c.err) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_EQ(readBytes(folder.secret), OLD_SECRET) << c.what;
    }
}

// A secret that its group cannot reach would fail every order while the tool
// said all is well: it refuses, before it reads the secret, and says how to
// let the group in.
TEST(InstallSecret, RefusesAFolderThatItsGroupCannotEnter)
{
    struct Case {
        const char *what;
        mode_t folderMode;
        mode_t parentMode;
        const char *folderGroup; // null: the test's own
        bool refused;
    };
    const Case cases[] = {
        {"the folder shut to its group", 0700, 0755, nullptr, true},
        {"a folder above shut to the group", 0750, 0700, nullptr, true},
        {"others may enter", 0701, 0755, nullptr, false},
        // The layout of earlier releases: /etc/orvokit 0750 root:www-data,
        // the responders of group orvokit.
        {"the folder of another group", 0750, 0755, "www-data", true},
    };
    const std::string group = ownGroup();
    for (const Case &c : cases) {
        gid_t folderGid = ::getegid();
        if (c.folderGroup != nullptr) {
            const struct group *other = ::getgrnam(c.folderGroup);
            if (::geteuid() != 0 || other == nullptr || other->gr_gid == folderGid) {
                std::cout << "skipped (needs root and a group " << c.folderGroup << "): " << c.what << "\n";
                continue;
            }
            folderGid = other->gr_gid;
        }
        TempDir parent;
        const std::string path = parent.path + "/secret";
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), folderGid), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chmod(parent.path.c_str(), c.parentMode), 0);
        const ProcessResult result = install(NEW_SECRET, {"-g", group, path});
        const bool parentShut = (c.parentMode & S_IXOTH) == 0 && (c.parentMode & S_IXGRP) == 0;
        const std::string shut = parentShut ? parent.path : path;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(parentShut ? c.parentMode : c.folderMode));
        const std::string folderGroup = c.folderGroup != nullptr ? c.folderGroup : group;
        const std::string fix = c.folderGroup != nullptr ? "chgrp " + group + " " + shut : "chmod g+x " + shut;
        const std::string refusal = PREFIX + "group " + group + " cannot enter " + shut + " (mode " + mode +
                                    ", owner " + ownUser() + ", group " + folderGroup +
                                    "), so the secret's readers could not open it; let them in (" + fix +
                                    "), or name the readers' group with -g; nothing was changed\n";
        EXPECT_EQ(result.status, c.refused ? 1 : 0) << c.what;
        EXPECT_EQ(result.err, c.refused ? refusal : "") << c.what;
        EXPECT_EQ(::access((path + "/ss.txt").c_str(), F_OK) == 0, !c.refused) << c.what;
        ::chmod(parent.path.c_str(), 0700);
        ::unlink((path + "/ss.txt").c_str());
        ::rmdir(path.c_str());
    }
}

// Requests keep coming while the secret is replaced: SealForm's own reader,
// in a tight loop, must find the old secret or the new one, whole, every
// time. Rewriting the file in place fails this within a few replacements.
TEST(InstallSecret, ReadersSeeTheOldOrTheNewSecretNeverNeither)
{
    SecretFolder folder;
    const std::string group = ownGroup();
    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, oldReads{0}, newReads{0};
    std::atomic<long> failures{0};
    auto reader = [&] {
        while (!done) {
            std::optional<SharedSecret> secret;
            readSharedSecret(folder.secret.c_str(), secret);
            ++reads;
            if (secret && secret->text == OLD_SECRET)
                ++oldReads;
            else if (secret && secret->text == NEW_SECRET)
                ++newReads;
            else
                ++failures;
        }
    };
    std::thread readers[] = {std::thread(reader), std::thread(reader)};
    constexpr int REPLACEMENTS = 60;
    for (int i = 0; i < REPLACEMENTS; ++i) {
        const ProcessResult result = install(i % 2 == 0 ? NEW_SECRET : OLD_SECRET, {"-g", group, folder.dir.path});
        EXPECT_EQ(result.status, 0) << result.err;
    }
    done = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(failures, 0) << "of " << reads << " reads";
    // The readers did read throughout: both secrets were seen.
    EXPECT_GT(oldReads, 0);
    EXPECT_GT(newReads, 0);
    EXPECT_EQ(readBytes(folder.secret), OLD_SECRET);
    EXPECT_EQ(folderEntries(folder.dir.path), std::vector<std::string>{"ss.txt"});
}

} // namespace
