#include "SecretFile.h"

#include "FileDescriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// The temporary folder and the file in it, removed unless the rename took it.
// Its name holds "ss.txt", so a web server's rule that refuses ss.txt by name
// refuses it as well; its mode 0700 keeps the web server out anyway.
struct Staging {
    std::string folder;
    std::string file;
    ~Staging()
    {
        if (!file.empty())
            ::unlink(file.c_str());
        if (!folder.empty())
            ::rmdir(folder.c_str());
    }
};

bool writeAll(int fd, const char *bytes, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string replaceSecretFile(const std::string &folder, const char *bytes, std::size_t length, gid_t group,
                              const std::string &groupName)
{
    const FileDescriptor target{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (target.fd < 0)
        return failure("cannot open the folder " + folder);

    Staging staging;
    std::string pattern = folder + "/.ss.txt.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
        return failure("cannot make a temporary folder in " + folder);
    staging.folder = name.data();

    const std::string file = staging.folder + "/ss.txt";
    const FileDescriptor out{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0)
        return failure("cannot create " + file);
    staging.file = file;
    // Owner, group and mode are final before a byte of the secret is written.
    if (::fchown(out.fd, static_cast<uid_t>(-1), group) != 0)
        return failure("cannot give the new file to group " + groupName);
    if (::fchmod(out.fd, 0640) != 0)
        return failure("cannot set the mode of the new file");
    if (!writeAll(out.fd, bytes, length))
        return failure("cannot write " + file);
    if (::fsync(out.fd) != 0)
        return failure("cannot write " + file + " to disk");

    const std::string secret = folder + "/ss.txt";
    if (::rename(file.c_str(), secret.c_str()) != 0)
        return failure("cannot put the new secret in place as " + secret);
    staging.file.clear();
    // The rename itself survives a power cut only once the folder is on disk.
    if (::fsync(target.fd) != 0)
        return failure("the new secret is in place, but " + folder + " could not be written to disk");
    return {};
}
