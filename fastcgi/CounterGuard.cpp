#include "CounterGuard.h"
#include "Kernel.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/mman.h>
#include <sys/syscall.h>

namespace {

// The mapping that a bus error may come from, and whether one came.
constinit char *guardedAt = nullptr;
constinit std::size_t guardedBytes = 0;
volatile std::sig_atomic_t fileLost = 0;

// A bus error in the mapping: the file was cut short under the responder,
// and the page touched is no longer there. The whole mapping becomes zeros
// of the process's own memory, and the access that faulted is made again
// there on return. Any other bus error comes again on return, under the
// default action that SA_RESETHAND left: the process ends as it would have.
void onBusError(int, siginfo_t *info, void *)
{
    const int saved = errno;
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const auto start = reinterpret_cast<std::uintptr_t>(guardedAt);
    if (info->si_code == BUS_ADRERR && guardedAt != nullptr && at >= start && at - start < guardedBytes &&
        kernel(SYS_mmap, guardedAt, guardedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
               0) != -1)
        fileLost = 1;
    errno = saved;
}

} // namespace

// The handler's own calls, mmap of anonymous memory that is not executable
// and rt_sigreturn, are the confined responder's too.
void guardCounters(char *mapping, std::size_t bytes)
{
    guardedAt = mapping;
    guardedBytes = bytes;
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
}

bool countersFileLost()
{
    if (fileLost == 0)
        return false;
    fileLost = 0;
    return true;
}
