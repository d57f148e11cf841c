#include "RefusedCall.h"

#include "Kernel.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__aarch64__)
#include "SyscallNames.h"
#define WEB_NAMES_CALLS 1
#else
#define WEB_NAMES_CALLS 0
#endif

namespace {

// SIGSYS's code when seccomp sent it (the kernel's SYS_SECCOMP, which
// glibc's headers do not name).
constexpr int SECCOMP_TRAPPED = 1;

const char *runProgram = "";
PageOutput *runOutput = nullptr;
// Lock-free, so that a handler in another thread reads it safely.
std::atomic<int> returnedStatus{-1};

// All of it, or as much as the output takes: nothing is left to try after.
void writeRaw(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const long n = kernel(SYS_write, fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The line, built in place: no allocation, no formatting function.
struct Line {
    char text[512];
    std::size_t used = 0;

    void add(std::string_view part)
    {
        const std::size_t room = sizeof text - 1 - used;
        const std::size_t size = part.size() < room ? part.size() : room;
        std::memcpy(text + used, part.data(), size);
        used += size;
    }
    void addNumber(long number)
    {
        char digits[24];
        std::size_t at = sizeof digits;
        const bool negative = number < 0;
        unsigned long rest = negative ? 0UL - static_cast<unsigned long>(number) : static_cast<unsigned long>(number);
        do {
            digits[--at] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        if (negative)
            digits[--at] = '-';
        add(std::string_view(digits + at, sizeof digits - at));
    }
};

const char *callName(long number)
{
#if WEB_NAMES_CALLS
#if defined(__x86_64__)
    return systemCallName(FilterArchitecture::X86_64, number);
#else
    return systemCallName(FilterArchitecture::Aarch64, number);
#endif
#else
    (void)number;
    return nullptr;
#endif
}

void onRefusedCall(int, siginfo_t *info, void *)
{
    PageOutput &out = *runOutput;
    const RefusedCallEnding ending = out.ifCallRefused;
    const int status = returnedStatus.load();
    const std::atomic_ref<PageSender> claim(out.sender);
    PageSender sender = claim.load();
    const bool ends = !ending.text.empty() && sender == PageSender::Nobody &&
                      claim.compare_exchange_strong(sender, PageSender::RefusedCall);
    if (ends) {
        const std::size_t used = out.used < sizeof out.buffer ? out.used : sizeof out.buffer;
        writeRaw(out.fd, out.buffer, used);
        writeRaw(out.fd, ending.text.data(), ending.text.size());
    }

    Line line;
    line.add(runProgram);
    line.add(": ");
    if (info->si_code == SECCOMP_TRAPPED) {
        line.add(ending.caller);
        line.add(" made a call that confinement refuses: ");
        const char *name = callName(info->si_syscall);
        if (name != nullptr) {
            line.add(name);
            line.add(" (");
        }
        line.addNumber(info->si_syscall);
        if (name != nullptr)
            line.add(")");
    } else {
        line.add("SIGSYS from outside, not from confinement");
    }
    if (ends)
        line.add("; the page ends as an error page");
    else if (status >= 0)
        line.add(", after its page was sent");
    else if (sender == PageSender::Nobody)
        line.add("; no page was sent");
    else
        line.add(", after its page began to go out");
    line.text[line.used++] = '\n';
    writeRaw(STDERR_FILENO, line.text, line.used);
    // Straight to the kernel, not through libc's _exit, which a preloaded
    // library could have taken over.
    for (;;)
        kernel(SYS_exit_group, !ends && status >= 0 ? status : 1);
}

} // namespace

void endRunOnRefusedCall(const char *program, PageOutput &out)
{
    runProgram = program;
    runOutput = &out;
    struct sigaction action {};
    action.sa_sigaction = onRefusedCall;
    action.sa_flags = SA_SIGINFO;
    // Every signal held off while it runs, so that no other handler cuts
    // in: sigfillset's effect, without one more import to bind at start.
    std::memset(&action.sa_mask, 0xff, sizeof action.sa_mask);
    ::sigaction(SIGSYS, &action, nullptr);
}

void pageReturned(int status)
{
    runOutput->ifCallRefused = {}; // the page's steps are over
    returnedStatus.store(status);
}
