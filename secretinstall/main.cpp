// orvokit-install-secret: puts a new shared secret in FOLDER/ss.txt, where
// SealForm and OrvoSandbox read it, in one step, so that requests served
// meanwhile see the old secret or the new one, never neither.
//
//   orvokit-install-secret [-g group] [folder] < secret
//
// The group defaults to www-data, and for the folders of the package's
// systemd units (/etc/orvokit, /etc/orvokit-sandbox) to the group of the
// user that reads the secret there (the sealer's, the sandbox's); those
// folders are made when missing. The folder defaults
// to /usr/lib/cgi-bin, where SealForm runs as CGI, unless /etc/orvokit is
// there too: then the units may be what seals, and a secret put in the CGI
// folder would leave theirs unchanged, so the folder must be named.
//
// A secret is installed only where its group can enter the folder and every
// folder above it: one that its readers cannot open would fail every order.
//
// The secret comes on standard input, never on the command line, where any
// user could see it in the process list; it is never printed. Status 0 when
// the new secret is in place, 1 when the input or the install failed (the old
// file is then untouched), 2 with the usage line.
#include "Fingerprint.h"
#include "FolderAccess.h"
#include "HiddenTyping.h"
#include "SecretFile.h"
#include "SecretInput.h"
#include "SharedSecret.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace {

const char *const PROGRAM = "orvokit-install-secret";
const char *const DEFAULT_FOLDER = "/usr/lib/cgi-bin";
const char *const DEFAULT_GROUP = "www-data";
// Where the package's sealing units read their secret.
const char *const UNITS_FOLDER = "/etc/orvokit";

// The folders of the package's systemd units, each read by a system user of
// its own and by no web server: their secret's group is that user's, and the
// folder is made (0750, the caller's and that group's) when it is missing.
// The live secret is the sealer's alone: not even the responders, which ask
// the sealer for each hash, may read it.
struct UnitFolder {
    const char *folder;
    const char *group;
};
const UnitFolder UNIT_FOLDERS[] = {
    {"/etc/orvokit", "orvokit-sealer"},
    {"/etc/orvokit-sandbox", "orvokit-sandbox"},
};

const UnitFolder *unitFolder(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    for (const UnitFolder &known : UNIT_FOLDERS)
        if (folder == known.folder)
            return &known;
    return nullptr;
}

int usage()
{
    std::fprintf(stderr, "usage: %s [-g group] [folder] < secret\n", PROGRAM);
    return 2;
}

int fail(const std::string &why)
{
    std::fprintf(stderr, "%s: %s\n", PROGRAM, why.c_str());
    return 1;
}

struct WipedInput {
    SecretInput input;
    ~WipedInput() { ::explicit_bzero(input.bytes, sizeof input.bytes); }
};

} // namespace

int main(int argc, char *argv[])
{
    std::string groupName;
    ::opterr = 0; // the usage line says it all
    for (int option; (option = ::getopt(argc, argv, "g:")) != -1;) {
        if (option != 'g')
            return usage();
        groupName = optarg;
    }
    if (argc - optind > 1)
        return usage();
    struct stat units {};
    if (optind == argc && ::stat(UNITS_FOLDER, &units) == 0) {
        std::fprintf(stderr,
                     "%s: %s is there, where the package's units read their secret: name the folder, %s for "
                     "the units or %s for CGI; nothing was changed\n",
                     PROGRAM, UNITS_FOLDER, UNITS_FOLDER, DEFAULT_FOLDER);
        return 2;
    }
    const std::string folder = optind < argc ? argv[optind] : DEFAULT_FOLDER;
    const UnitFolder *known = unitFolder(folder);
    if (groupName.empty())
        groupName = known != nullptr ? known->group : DEFAULT_GROUP;

    // Everything that can be checked is checked before the secret is asked for.
    const group *found = ::getgrnam(groupName.c_str());
    if (found == nullptr)
        return fail("no group " + groupName);
    const gid_t gid = found->gr_gid;
    if (known != nullptr && ::mkdir(folder.c_str(), 0700) == 0 &&
        (::chown(folder.c_str(), ::geteuid(), gid) != 0 || ::chmod(folder.c_str(), 0750) != 0))
        return fail("cannot give the new folder " + folder + " to group " + groupName + ": " + std::strerror(errno));
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return fail("cannot write in the folder " + folder + ": " + std::strerror(errno));
    if (const std::string why = groupCannotEnter(folder, gid, groupName); !why.empty())
        return fail(why);

    WipedInput secret;
    {
        HiddenTyping typing;
        std::optional<SecretInput> input = readSecretInput(STDIN_FILENO, typing.active);
        if (!input)
            return fail("cannot read standard input");
        secret.input = *input;
        ::explicit_bzero(input->bytes, sizeof input->bytes);
    }
    const std::string problem = secretProblem(secret.input);
    if (!problem.empty())
        return fail(problem + "; nothing was changed");
    if (secret.input.longer)
        std::fprintf(stderr, "%s: note: the input goes on after 32 characters; only the first 32 are the secret\n",
                     PROGRAM);

    const std::string why = replaceSecretFile(folder, secret.input.bytes, SECRET_LENGTH, gid, groupName);
    if (!why.empty())
        return fail(why);

    const passwd *owner = ::getpwuid(::geteuid());
    std::printf("%s: the new secret is in %s/ss.txt (mode 0640, owner %s, group %s)\n", PROGRAM, folder.c_str(),
                owner != nullptr ? owner->pw_name : std::to_string(::geteuid()).c_str(), groupName.c_str());
    // The tag that the responders' health answer and counters show: equal
    // on every host that holds this secret, so that a rotation can be checked
    // host by host without the secret being typed or shown anywhere.
    SharedSecret key; // wiped when it goes
    std::memcpy(key.text, secret.input.bytes, SECRET_LENGTH);
    key.text[SECRET_LENGTH] = '\0';
    char fingerprint[FINGERPRINT_DIGITS + 1];
    if (secretFingerprint(key.text, fingerprint))
        std::printf("%s: its fingerprint is %s\n", PROGRAM, fingerprint);
    return 0;
}
