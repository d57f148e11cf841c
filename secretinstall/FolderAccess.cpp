/*
 * Walks from a folder up to the root and stops at the first one that fails the test of group and
 * mode bits. The answer is a text: empty when none fails, otherwise the reason with the commands
 * that would let the group in. Nothing is changed here.
 */
#include "FolderAccess.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {

std::string ownerName(uid_t uid)
{
    // An id without an account entry is shown as its number.
    const passwd *p = ::getpwuid(uid);
    return p != nullptr ? p->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid)
{
    const group *g = ::getgrgid(gid);
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

bool canEnter(const struct stat &folder, gid_t group)
{
    if ((folder.st_mode & S_IXOTH) != 0)
        return true;
    return folder.st_gid == group && (folder.st_mode & S_IXGRP) != 0;
}

} // namespace

std::string groupCannotEnter(const std::string &folder, gid_t group, const std::string &groupName_)
{
    char resolved[PATH_MAX];
    // Links and ".." are resolved first, so that cutting names off the end gives the real parents
    // and the walk ends at "/".
    if (::realpath(folder.c_str(), resolved) == nullptr)
        return "cannot find the folder " + folder + ": " + std::strerror(errno);
    std::string path = resolved;
    for (;;) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            return "cannot look at " + path + ": " + std::strerror(errno);
        if (!canEnter(info, group)) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            std::string fix;
            // For another group's folder, mode 0750 needs only the chgrp, 0700 both commands.
            if (info.st_gid != group)
                fix = "chgrp " + groupName_ + " " + path;
            if (info.st_gid != group && (info.st_mode & S_IXGRP) == 0)
                fix += " && ";
            if ((info.st_mode & S_IXGRP) == 0)
                fix += "chmod g+x " + path;
            return "group " + groupName_ + " cannot enter " + path + " (mode " + mode + ", owner " +
                   ownerName(info.st_uid) + ", group " + groupName(info.st_gid) +
                   "), so the secret's readers could not open it; let them in (" + fix +
                   "), or name the readers' group with -g; nothing was changed";
        }
        if (path == "/")
            return {};
        const std::string::size_type slash = path.rfind('/');
        // "/etc/orvokit" becomes "/etc", then "/"; cutting at slash 0 would leave an empty path.
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}
