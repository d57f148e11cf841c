// SealProbe: prints the order hash of its command-line elements for a
// command-line key, so that a merchant can check a hash by hand.
//
//   SealProbe encryptedKey hashElement...
//   SealProbe --library
//
// Status 0 with the hash on standard output, 1 with the usage line, 2 when
// the library gives no hash or the hash line cannot be written.
#include "HashLibrary.h"
#include "OrvoTools.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/sysmacros.h>

namespace {

// Which library the hash comes from: the file that is mapped, with its
// device and inode (which tell it from a file put at the same path since),
// and whether it is the kit's stand-in, whose hashes the provider's order
// interface refuses. Alone on the command line, so that no key and element
// are ever taken for it.
int printLibrary()
{
    const LibraryIdentity library =
        identifyLibrary(reinterpret_cast<const void *>(&GenerateHash),
                        isStandIn(RTLD_DEFAULT, reinterpret_cast<const void *>(&GenerateHash)));
    const bool written =
        std::printf("Library:  %s\nIdentity:  device %u:%u, inode %llu\nStand-in:  %s\n", library.path,
                    major(library.device), minor(library.device), static_cast<unsigned long long>(library.inode),
                    library.standIn ? "yes" : "no") >= 0 &&
        std::fflush(stdout) == 0;
    if (!written) {
        std::fputs("Error writing library!\n", stderr);
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--library") == 0)
        return printLibrary();
    if (argc < 3) {
        std::fputs("Usage:  SealProbe encryptedKey hashElement...\n", stderr);
        return 1;
    }

    // The arguments go to the library as they are; argv's own null entry ends the list.
    char *hash = GenerateHash(argv + 2, argv[1]);
    // The key is needed no longer: wiped, so that no core dump hands it out.
    explicit_bzero(argv[1], std::strlen(argv[1]));
    if (hash == nullptr) {
        std::fputs("Error generating hash!\n", stderr);
        DestroyHash(nullptr);
        return 2;
    }
    // The line counts as written only once it has left the stdio buffer.
    const bool written = std::printf("Hash value:  %s\n", hash) >= 0 && std::fflush(stdout) == 0;
    DestroyHash(hash);
    if (!written) {
        std::fputs("Error writing hash!\n", stderr);
        return 2;
    }
    return 0;
}
