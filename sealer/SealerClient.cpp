#include "SealerClient.h"

#include "Kernel.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

namespace {

using Millis = std::int64_t;

enum class Wait : std::uint8_t { Ready, TimedOut, Broken };

// How one request and its answer went.
enum class Exchange : std::uint8_t {
    Answered,
    ClosedBeforeAnswer, // the sealer had closed, or closed before the first byte of its answer
    TimedOut,
    Broken, // cut within the answer, an error, or an answer that is not one
};

// Until fd has one of events (or an error or hang-up, which the next read or
// write tells apart), or the deadline passes.
Wait waitFor(int fd, short events, Millis deadline)
{
    for (;;) {
        const Millis left = deadline - sealerClockMillis();
        if (left <= 0)
            return Wait::TimedOut;
        pollfd p{fd, events, 0};
        timespec timeout{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
        const long n = kernel(SYS_ppoll, &p, 1, &timeout, nullptr, _NSIG / 8);
        if (n > 0)
            return Wait::Ready;
        if (n < 0 && errno != EINTR)
            return Wait::Broken;
    }
}

void closeFd(int &fd)
{
    if (fd >= 0)
        kernel(SYS_close, fd);
    fd = -1;
}

// A kept connection on which something waits before anything was asked:
// the sealer closed it (or said something out of turn). Either way it cannot
// carry the next answer.
bool stale(int fd)
{
    pollfd p{fd, POLLIN, 0};
    timespec now{0, 0};
    return kernel(SYS_ppoll, &p, 1, &now, nullptr, _NSIG / 8) != 0;
}

// A connection to the sealer's path, or -1 with verdict saying why not.
int connectTo(const char *path, Millis deadline, SealerVerdict &verdict)
{
    verdict = SealerVerdict::Unreachable;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = path != nullptr ? std::strlen(path) : 0;
    if (length == 0 || length >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path, length);
    int fd = static_cast<int>(kernel(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd < 0)
        return -1;
    for (;;) {
        if (kernel(SYS_connect, fd, &address, sizeof address) == 0)
            return fd;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            break;
        // The sealer's queue is full (a Unix socket cannot be waited on for
        // that): try again shortly, within the deadline.
        const Millis left = deadline - sealerClockMillis();
        if (left <= 0) {
            verdict = SealerVerdict::TimedOut;
            break;
        }
        timespec pause{0, (left < 5 ? left : 5) * 1000000};
        kernel(SYS_ppoll, nullptr, 0, &pause, nullptr, _NSIG / 8);
    }
    closeFd(fd);
    return -1;
}

// Writes a request out in as few writes as its pieces allow.
struct Outgoing {
    Outgoing(int connection, Millis until) : fd(connection), deadline(until) {}
    int fd;
    Millis deadline;
    Exchange failure = Exchange::Answered; // anything else: given up
    std::size_t used = 0;
    unsigned char buffer[4096];

    void send(const void *data, std::size_t size)
    {
        const auto *bytes = static_cast<const unsigned char *>(data);
        while (size > 0 && failure == Exchange::Answered) {
            const long n = kernel(SYS_write, fd, bytes, size);
            if (n > 0) {
                bytes += n;
                size -= static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                const Wait wait = waitFor(fd, POLLOUT, deadline);
                if (wait != Wait::Ready)
                    failure = wait == Wait::TimedOut ? Exchange::TimedOut : Exchange::Broken;
            } else if (n < 0 && errno != EINTR) {
                // Nothing of the answer has come: the sealer had closed.
                failure = errno == EPIPE || errno == ECONNRESET ? Exchange::ClosedBeforeAnswer : Exchange::Broken;
            }
        }
    }
    void flush()
    {
        send(buffer, used);
        used = 0;
    }
    void add(const void *data, std::size_t size)
    {
        if (size > sizeof buffer - used) {
            flush();
            if (size >= sizeof buffer) {
                send(data, size);
                return;
            }
        }
        std::memcpy(buffer + used, data, size);
        used += size;
    }
};

// Reads exactly size bytes; got counts what came, so that a close before the
// first byte of an answer can be told from one within it.
Exchange receive(int fd, unsigned char *into, std::size_t size, Millis deadline, std::size_t &got)
{
    std::size_t have = 0;
    while (have < size) {
        const long n = kernel(SYS_read, fd, into + have, size - have);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return got == 0 ? Exchange::ClosedBeforeAnswer : Exchange::Broken;
        } else if (errno == EAGAIN) {
            const Wait wait = waitFor(fd, POLLIN, deadline);
            if (wait != Wait::Ready)
                return wait == Wait::TimedOut ? Exchange::TimedOut : Exchange::Broken;
        } else if (errno != EINTR) {
            return Exchange::Broken;
        }
    }
    return Exchange::Answered;
}

struct Received {
    AnswerKind kind = AnswerKind::Seal;
    std::size_t bodyLength = 0;
    unsigned char header[ANSWER_HEADER_SIZE];
    unsigned char body[ANSWER_BODY_LIMIT];
};

// One request (written by write) and its answer's bytes, on a kept
// connection or a new one; the connection closed unless it may carry the
// next request.
template <class WriteRequest>
Exchange ask(SealerConnection &sealer, Millis deadline, WriteRequest write, Received &received, SealerVerdict &failure)
{
    bool kept = sealer.fd >= 0 && !sealer.single;
    if (kept && stale(sealer.fd)) {
        closeFd(sealer.fd);
        kept = false;
    }
    for (;;) {
        if (sealer.fd < 0 && sealer.single) {
            failure = SealerVerdict::Unreachable; // its one connection was never made
            return Exchange::Broken;
        }
        if (sealer.fd < 0) {
            sealer.fd = connectTo(sealer.path, deadline, failure);
            if (sealer.fd < 0)
                return Exchange::Broken;
        }
        Outgoing out{sealer.fd, deadline};
        write(out);
        out.flush();
        Exchange exchange = out.failure;
        std::size_t got = 0;
        if (exchange == Exchange::Answered)
            exchange = receive(sealer.fd, received.header, sizeof received.header, deadline, got);
        if (exchange == Exchange::Answered &&
            !readAnswerHeader(received.header, received.kind, received.bodyLength))
            exchange = Exchange::Broken;
        if (exchange == Exchange::Answered)
            exchange = receive(sealer.fd, received.body, received.bodyLength, deadline, got);
        if (exchange == Exchange::Answered)
            return exchange;
        closeFd(sealer.fd);
        if (exchange == Exchange::ClosedBeforeAnswer && kept) {
            kept = false; // the sealer restarted since: once more, on a new connection
            continue;
        }
        failure = exchange == Exchange::TimedOut ? SealerVerdict::TimedOut : SealerVerdict::Failed;
        return exchange;
    }
}

} // namespace

std::int64_t sealerClockMillis()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<Millis>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void closeSealerConnection(SealerConnection &sealer) { closeFd(sealer.fd); }

bool connectToSealer(SealerConnection &sealer, std::int64_t deadlineMillis)
{
    SealerVerdict verdict = SealerVerdict::Unreachable;
    sealer.single = true;
    sealer.fd = connectTo(sealer.path, deadlineMillis, verdict);
    return sealer.fd >= 0;
}

void askToSeal(SealerConnection &sealer, const char *const *elements, std::int64_t deadlineMillis,
               SealerAnswer &answer)
{
    answer = SealerAnswer{};
    std::size_t bodyLength = 0, count = 0;
    if (!sealRequestSize(elements, bodyLength, count)) {
        answer.verdict = SealerVerdict::TooLarge;
        return;
    }
    const auto write = [&](Outgoing &out) {
        unsigned char header[REQUEST_HEADER_SIZE];
        writeRequestHeader(header, RequestKind::Seal, bodyLength, count);
        out.add(header, sizeof header);
        for (const char *const *element = elements; *element != nullptr; ++element) {
            const std::size_t length = std::strlen(*element);
            unsigned char prefix[4];
            writeU32(prefix, static_cast<std::uint32_t>(length));
            out.add(prefix, sizeof prefix);
            out.add(*element, length + 1); // with its zero byte
        }
    };
    Received received;
    SealerVerdict failure = SealerVerdict::Failed;
    if (ask(sealer, deadlineMillis, write, received, failure) != Exchange::Answered) {
        answer.verdict = failure;
        return;
    }
    if (received.kind != AnswerKind::Seal || !readSealAnswer(received.body, received.bodyLength, answer)) {
        answer = SealerAnswer{};
        closeFd(sealer.fd);
        return;
    }
    // The sealer closes after refusing a request: so does the client.
    if (answer.verdict == SealerVerdict::TooLarge || answer.verdict == SealerVerdict::Failed)
        closeFd(sealer.fd);
}

void askSealerStatus(SealerConnection &sealer, std::int64_t deadlineMillis, SealerStatus &status)
{
    status = SealerStatus{};
    const auto write = [](Outgoing &out) {
        unsigned char header[REQUEST_HEADER_SIZE];
        writeRequestHeader(header, RequestKind::Status, 0, 0);
        out.add(header, sizeof header);
    };
    Received received;
    SealerVerdict failure = SealerVerdict::Failed;
    if (ask(sealer, deadlineMillis, write, received, failure) != Exchange::Answered) {
        status.reached = failure;
        return;
    }
    SealerAnswer refusal;
    const bool read = received.kind == AnswerKind::Status
                          ? readStatusAnswer(received.body, received.bodyLength, status)
                          : readSealAnswer(received.body, received.bodyLength, refusal);
    if (!read || received.kind != AnswerKind::Status) {
        status = SealerStatus{};
        // A refusal says why (TooLarge, Failed); a hash is no answer to a status query.
        status.reached = read && refusal.verdict != SealerVerdict::Sealed ? refusal.verdict : SealerVerdict::Failed;
        closeFd(sealer.fd);
    }
}
