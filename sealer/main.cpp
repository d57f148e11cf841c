// OrvoSealer: the one process that reads the merchant's secret and loads the
// order-hash library. Web programs ask it for one hash per order over the
// Unix socket on its standard input (systemd's StandardInput=socket, as the
// responders'); it answers each with the hash, or why there is none, and
// never with anything of the secret.
//
// One thread: a poll loop over the listening socket and a bounded number of
// connections. Each request is read whole within a deadline, then served at
// once, so the library is called one call at a time (a vendor's library need
// not be thread-safe). ss.txt is read afresh for every request; the library
// is loaded at start, and, when it could not be, tried again at each request.
//
// Exit status: 0 after SIGTERM, once the request in hand is answered; 1 when
// standard input is not a listening socket; 3 when a library call hung.
#include "Notify.h"
#include "Peers.h"
#include "SealerClient.h"
#include "SealerProtocol.h"
#include "Sealing.h"
#include "StandardError.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

using Millis = std::int64_t;

// Connections at once: a few per responder. One more waits in the queue, or
// takes the place of the connection idle the longest, whose client connects
// again when it next asks.
constexpr std::size_t PEER_LIMIT = 64;
// From a request's first byte to its last; a request of 16 MiB takes a few
// milliseconds on a local socket.
constexpr Millis REQUEST_MILLIS = 5000;
// A body is taken in reads of this much at most, so that memory follows
// what arrives rather than what the header claims.
constexpr std::size_t READ_PIECE = 64 * 1024;

// The clients' clock: the deadlines on either side are on the one clock.
Millis now() { return sealerClockMillis(); }

volatile sig_atomic_t stopping = 0;
void onStop(int) { stopping = 1; }

struct Peer {
    int fd = -1;
    Millis deadline = 0; // 0: idle, between requests
    Millis lastUsed = 0;
    unsigned char header[REQUEST_HEADER_SIZE] = {};
    std::size_t headerGot = 0;
    RequestHeader request;
    std::vector<char> body;

    bool idle() const { return deadline == 0; }
    void reset()
    {
        deadline = 0;
        headerGot = 0;
        body.clear();
        if (body.capacity() > READ_PIECE)
            std::vector<char>().swap(body);
    }
};

void drop(Peer &peer)
{
    ::close(peer.fd);
    peer.fd = -1;
}

// Writes the whole answer at once: an answer is small, so one that does not
// fit in the socket means a peer that does not read, which is dropped.
bool send(Peer &peer, const unsigned char *bytes, std::size_t size)
{
    ssize_t n;
    do
        n = ::write(peer.fd, bytes, size);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

// Answers a request refused before it was served, and ends the connection:
// what follows the refused header cannot be told from a next request.
void refuse(Peer &peer, SealerVerdict verdict)
{
    SealerAnswer answer;
    answer.verdict = verdict;
    static unsigned char bytes[ANSWER_LIMIT];
    send(peer, bytes, writeSealAnswer(answer, bytes));
    drop(peer);
}

// Serves the whole request that peer sent, and answers it.
void serve(Sealer &sealer, Peer &peer)
{
    static unsigned char bytes[ANSWER_LIMIT];
    std::size_t size = 0;
    if (peer.request.kind == RequestKind::Status) {
        static SealerStatus status;
        sealerStatus(sealer, status);
        size = writeStatusAnswer(status, bytes);
    } else {
        std::vector<const char *> elements(peer.request.count + 1);
        if (!readSealElements(peer.request, peer.body.data(), elements.data())) {
            refuse(peer, SealerVerdict::Failed);
            return;
        }
        static SealerAnswer answer;
        sealOrder(sealer, elements.data(), answer);
        size = writeSealAnswer(answer, bytes);
    }
    if (!send(peer, bytes, size)) {
        drop(peer);
        return;
    }
    peer.reset();
}

// Takes what has come on peer's connection; serves the request once whole.
void readFrom(Sealer &sealer, Peer &peer)
{
    if (peer.idle())
        peer.deadline = now() + REQUEST_MILLIS;
    peer.lastUsed = now();
    ssize_t n;
    if (peer.headerGot < REQUEST_HEADER_SIZE) {
        n = ::read(peer.fd, peer.header + peer.headerGot, REQUEST_HEADER_SIZE - peer.headerGot);
        if (n > 0) {
            peer.headerGot += static_cast<std::size_t>(n);
            if (peer.headerGot < REQUEST_HEADER_SIZE)
                return;
            switch (readRequestHeader(peer.header, peer.request)) {
            case HeaderCheck::TooLarge:
                refuse(peer, SealerVerdict::TooLarge);
                return;
            case HeaderCheck::Malformed:
                refuse(peer, SealerVerdict::Failed);
                return;
            case HeaderCheck::Good:
                break;
            }
        }
    } else {
        const std::size_t got = peer.body.size();
        const std::size_t want = std::min(peer.request.bodyLength - got, READ_PIECE);
        peer.body.resize(got + want);
        n = ::read(peer.fd, peer.body.data() + got, want);
        peer.body.resize(got + static_cast<std::size_t>(n > 0 ? n : 0));
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(peer); // gone, between requests or within one
        return;
    }
    if (peer.headerGot == REQUEST_HEADER_SIZE && peer.body.size() == peer.request.bodyLength)
        serve(sealer, peer);
}

// Closes the connection idle the longest, to make room; false when every
// one is within a request.
bool makeRoom(std::vector<Peer> &peers)
{
    Peer *oldest = nullptr;
    for (Peer &peer : peers)
        if (peer.idle() && (oldest == nullptr || peer.lastUsed < oldest->lastUsed))
            oldest = &peer;
    if (oldest == nullptr)
        return false;
    drop(*oldest);
    return true;
}

void acceptFrom(int listener, std::vector<Peer> &peers, const std::optional<std::vector<uid_t>> &clients)
{
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return; // taken by no one else, but gone already (or no memory): the next one
    if (!peerAllowed(fd, clients)) {
        ::close(fd);
        return;
    }
    Peer peer;
    peer.fd = fd;
    peer.lastUsed = now();
    peers.push_back(std::move(peer));
}

// Tells systemd that the sealer serves, and with what, as the responders
// word it: "serving; secret ok FINGERPRINT; stand-in library PATH".
void notifyReady(int notify, Sealer &sealer)
{
    static SealerStatus status;
    sealerStatus(sealer, status);
    const char *secret = status.fingerprint;
    if (status.problem != nullptr)
        secret = status.secretError != 0 ? std::strerror(status.secretError)
                 : std::strcmp(status.problem, "malformed") == 0 ? "ss.txt is shorter than 32 bytes or starts with a zero byte"
                 : std::strcmp(status.problem, "no-library") == 0 ? "no library to hash with"
                                                                  : "no hash could be made with it";
    const char *kind = !status.libraryLoaded ? "no library: " : status.library.standIn ? "stand-in library " : "provider library ";
    static char line[PATH_MAX + 512];
    const int n = std::snprintf(line, sizeof line, "READY=1\nSTATUS=serving; %s%s; %s%s",
                                status.problem == nullptr ? "secret ok " : "no usable secret: ", secret, kind,
                                status.libraryLoaded ? status.library.path : status.libraryProblem);
    if (n > 0)
        notifySystemd(notify, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

} // namespace

int main()
{
    int accepting = 0;
    socklen_t size = sizeof accepting;
    if (::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0 || accepting == 0) {
        sayOnStandardError({SEALER_NAME, ": standard input is not a listening socket (systemd's "
                                         "StandardInput=socket gives one)"});
        return 1;
    }
    const int listener = STDIN_FILENO;
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);

    // SIGTERM lands only in the wait, so a request in hand is always answered.
    sigset_t serving, waiting;
    ::sigemptyset(&serving);
    ::sigaddset(&serving, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &serving, &waiting);
    ::sigdelset(&waiting, SIGTERM);
    struct sigaction stop {};
    stop.sa_handler = onStop;
    ::sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTERM, &stop, nullptr);
    // A peer that goes before its answer is written ends its connection only.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    guardLibraryCalls();

    const std::optional<std::vector<uid_t>> clients = allowedClients(std::getenv(CLIENTS_SETTING));
    Sealer sealer;
    loadLibrary(sealer, true);
    const int notify = openNotifySocket(std::getenv(NOTIFY_SETTING));
    notifyReady(notify, sealer);

    std::vector<Peer> peers;
    std::vector<pollfd> waits;
    for (;;) {
        // Stopping: the requests in hand are finished, idle connections closed.
        if (stopping != 0) {
            for (Peer &peer : peers)
                if (peer.idle())
                    drop(peer);
        }
        std::erase_if(peers, [](const Peer &peer) { return peer.fd < 0; });
        if (stopping != 0 && peers.empty())
            return 0;

        const Millis at = now();
        Millis wake = -1;
        waits.clear();
        for (const Peer &peer : peers) {
            waits.push_back({peer.fd, POLLIN, 0});
            if (!peer.idle())
                wake = wake < 0 ? peer.deadline : std::min(wake, peer.deadline);
        }
        const bool room = peers.size() < PEER_LIMIT ||
                          std::any_of(peers.begin(), peers.end(), [](const Peer &peer) { return peer.idle(); });
        if (stopping == 0 && room)
            waits.push_back({listener, POLLIN, 0});
        timespec timeout{};
        if (wake >= 0) {
            const Millis left = std::max<Millis>(wake - at, 0);
            timeout = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
        }
        const int ready = ::ppoll(waits.data(), waits.size(), wake >= 0 ? &timeout : nullptr, &waiting);
        if (ready < 0)
            continue; // a signal: looked at above

        const std::size_t known = peers.size();
        for (std::size_t i = 0; i < known; ++i) {
            Peer &peer = peers[i];
            if (waits[i].revents != 0)
                readFrom(sealer, peer);
            if (peer.fd >= 0 && !peer.idle() && now() >= peer.deadline)
                drop(peer); // stalled within a request
        }
        if (waits.size() > known && waits[known].revents != 0) {
            std::erase_if(peers, [](const Peer &peer) { return peer.fd < 0; });
            if (peers.size() >= PEER_LIMIT && makeRoom(peers))
                std::erase_if(peers, [](const Peer &peer) { return peer.fd < 0; });
            if (peers.size() < PEER_LIMIT)
                acceptFrom(listener, peers, clients);
        }
    }
}
