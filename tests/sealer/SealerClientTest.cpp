// The client against a sealer that the test plays, byte for byte: what it
// sends, what it keeps, when it asks again and when it gives up.
#include "SealerClient.h"

#include "Process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;

// The test sends this text itself, so no key or library is involved: what counts is that the
// client hands it back unchanged.
const std::string HASH = "3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3";
// The request for A1001 and 12.50: a 12-byte header, whose \x14 says that 20 bytes follow and
// whose \x02 counts the elements, then each element as a 4-byte length, its 5 characters and a
// zero byte, 10 bytes in all. The s suffix keeps the zero bytes. The last literal is split because
// \0 followed by 12 would be read as the one octal escape \012.
const std::string REQUEST = "OR\x01\x01"s + "\x14\0\0\0\x02\0\0\0"s + "\x05\0\0\0A1001\0"s + "\x05\0\0\0" "12.50\0"s;

// A sealing answer: an 8-byte header, 12 zero bytes, then the hash. The size counts what follows
// the header, so HASH gives 12 + 64 = 76 and an answer of 84 bytes. Only the lowest size byte is
// filled in, so 12 plus the hash must fit in one byte.
std::string sealedAnswer(const std::string &hash)
{
    const auto size = static_cast<char>(12 + hash.size());
    return "OA\x01\x01"s + size + "\0\0\0"s + std::string(12, '\0') + hash;
}

// The sealer as the test plays it: a listening socket, and the connections
// it takes, read and answered by hand.
struct PlayedSealer {
    TempDir dir;
    // Members are initialized in the order they are declared, so dir must stay above path.
    std::string path = dir.path + "/sealer.sock";
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    PlayedSealer()
    {
        // Without this, writing to a connection that the client has closed would end the whole
        // test program instead of returning an error, and the late answer below is written to just
        // such a connection.
        std::signal(SIGPIPE, SIG_IGN); // as the responder, which the client runs in
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy adds no terminator: the zeroed address and the one byte held back provide it.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // Listening starts in the constructor, so a client thread can connect and wait in the
        // queue before the test calls accept.
        EXPECT_EQ(::listen(listening, 8), 0);
    }
    ~PlayedSealer() { ::close(listening); }
    // A copy would close the same descriptor a second time.
    PlayedSealer(const PlayedSealer &) = delete;
    PlayedSealer &operator=(const PlayedSealer &) = delete;

    // The next connection, waited for a while; -1 when none came.
    int accept(std::chrono::milliseconds within = std::chrono::seconds(5)) const
    {
        pollfd p{listening, POLLIN, 0};
        // A timeout and a failed poll both give -1. Tests also use this with a short wait to show
        // that the client opened no further connection.
        if (::poll(&p, 1, static_cast<int>(within.count())) != 1)
            return -1;
        return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// Exactly size bytes from fd, or what came before it closed.
std::string readBytes(int fd, std::size_t size)
{
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        // A stream may deliver a message in pieces, so reading goes on until size bytes are there.
        // It has no timeout: a peer that sends too little and stays open blocks the test.
        const ssize_t n = ::read(fd, bytes.data() + got, size - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// A failed ASSERT_EQ leaves only this function; the calling test goes on.
void writeBytes(int fd, const std::string &bytes) { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

// askToSeal and askSealerStatus take a point in time on the sealer's clock, not a duration.
std::int64_t inMillis(std::int64_t millis) { return sealerClockMillis() + millis; }

// askToSeal of the README's order, in a thread of its own while the test plays the sealer.
std::future<SealerAnswer> seal(SealerConnection &sealer, std::int64_t millis = 5000)
{
    // The thread uses the caller's connection by reference, so a test may look at sealer.fd only
    // after get(). Declare the future after the connection: if an ASSERT leaves the test early,
    // the future's destructor waits for the thread while the connection still exists.
    return std::async(std::launch::async, [&sealer, millis] {
        const char *elements[] = {"A1001", "12.50", nullptr};
        SealerAnswer answer;
        askToSeal(sealer, elements, inMillis(millis), answer);
        return answer;
    });
}

TEST(SealerClient, SendsTheRequestByteForByteAndKeepsTheConnectionForTheNextOrder)
{
    PlayedSealer played;
    SealerConnection sealer{played.path.c_str()};
    int connection = -1;
    for (int order = 0; order < 2; ++order) {
        auto asked = seal(sealer);
        if (order == 0)
            connection = played.accept();
        ASSERT_GE(connection, 0);
        // For the second order this reads from the connection accepted for the first, so the
        // request arrives here only if the client kept it.
        EXPECT_EQ(readBytes(connection, REQUEST.size()), REQUEST) << "order " << order;
        writeBytes(connection, sealedAnswer(HASH));
        const SealerAnswer answer = asked.get();
        EXPECT_EQ(answer.verdict, SealerVerdict::Sealed);
        EXPECT_EQ(answer.hash, HASH);
        EXPECT_GE(sealer.fd, 0);
    }
    // A connection opened for the second order would still be waiting in the listening queue, so
    // looking once at the end is enough.
    EXPECT_EQ(played.accept(std::chrono::milliseconds(100)), -1) << "the second order came on a new connection";
    ::close(connection);
    closeSealerConnection(sealer);
}

TEST(SealerClient, AsksOnceMoreOnANewConnectionWhenTheKeptOneClosesBeforeTheAnswer)
{
    // Whether the sealer had closed the kept connection before the order,
    // or closes it having read the order: either way no byte of an answer came.
    for (const bool readsFirst : {false, true}) {
        SCOPED_TRACE(readsFirst ? "closed after reading the order" : "closed before the order");
        PlayedSealer played;
        SealerConnection sealer{played.path.c_str()};
        int first = -1;
        {
            // A first order, answered in full, leaves the client with a kept connection; only then
            // can the second order meet one that has closed.
            auto asked = seal(sealer);
            first = played.accept();
            readBytes(first, REQUEST.size());
            writeBytes(first, sealedAnswer("first"));
            ASSERT_EQ(asked.get().verdict, SealerVerdict::Sealed);
        }
        // Closed before the next order starts, so that the client finds its kept connection
        // already dead.
        if (!readsFirst)
            ::close(first);
        auto asked = seal(sealer);
        if (readsFirst) {
            EXPECT_EQ(readBytes(first, REQUEST.size()), REQUEST);
            ::close(first);
        }
        const int second = played.accept();
        ASSERT_GE(second, 0) << "no new connection";
        EXPECT_EQ(readBytes(second, REQUEST.size()), REQUEST);
        writeBytes(second, sealedAnswer(HASH));
        const SealerAnswer answer = asked.get();
        EXPECT_EQ(answer.verdict, SealerVerdict::Sealed);
        EXPECT_EQ(answer.hash, HASH);
        ::close(second);
        closeSealerConnection(sealer);
    }
}

TEST(SealerClient, GivesUpAndClosesWhenTheAnswerDoesNotComeWhole)
{
    struct Case {
        const char *what;
        std::string answer; // what the sealer sends before it closes (or, for a timeout, stalls)
        // False leaves the connection open, so the client must end the exchange itself, by its
        // deadline or by what it read. Those cases also go through the late answer below.
        bool closes;
        SealerVerdict verdict;
    };
    const Case cases[] = {
        {"a new connection closed before any answer", "", true, SealerVerdict::Failed},
        {"an answer cut short", sealedAnswer(HASH).substr(0, 30), true, SealerVerdict::Failed},
        {"no answer before the deadline", "", false, SealerVerdict::TimedOut},
        {"half an answer before the deadline", sealedAnswer(HASH).substr(0, 30), false, SealerVerdict::TimedOut},
        {"an answer that is not one", "HTTP/1.1 400 Bad Request\r\n\r\n", false, SealerVerdict::Failed},
        {"a status answer to a seal", "OA\x01\x02"s + std::string(4, '\0'), false, SealerVerdict::Failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PlayedSealer played;
        SealerConnection sealer{played.path.c_str()};
        // The 300 ms are waited out in full by the two stalled cases; the others end sooner.
        auto asked = seal(sealer, 300);
        const int connection = played.accept();
        ASSERT_GE(connection, 0);
        readBytes(connection, REQUEST.size());
        if (!c.answer.empty())
            writeBytes(connection, c.answer);
        if (c.closes)
            ::close(connection);
        const SealerAnswer answer = asked.get();
        EXPECT_EQ(answer.verdict, c.verdict);
        EXPECT_EQ(sealer.fd, -1) << "the connection was kept";
        // Unlike a kept connection that closes, a new one that fails is not tried again.
        EXPECT_EQ(played.accept(std::chrono::milliseconds(100)), -1) << "asked again";
        if (!c.closes) {
            // A late answer on the old connection is never the next order's
            // (the client has closed it: the write may fail).
            const std::string late = sealedAnswer("late");
            if (::write(connection, late.data(), late.size()) < 0) {
            }
            // The next order must come on a new connection and get HASH; reading the old one would
            // give "late" instead.
            auto next = seal(sealer);
            const int again = played.accept();
            ASSERT_GE(again, 0);
            readBytes(again, REQUEST.size());
            writeBytes(again, sealedAnswer(HASH));
            EXPECT_EQ(next.get().hash, HASH);
            ::close(again);
            ::close(connection);
        }
        closeSealerConnection(sealer);
    }
}

TEST(SealerClient, ClosesWhenTheSealerRefusesTheRequest)
{
    PlayedSealer played;
    SealerConnection sealer{played.path.c_str()};
    auto asked = seal(sealer);
    const int connection = played.accept();
    readBytes(connection, REQUEST.size());
    // Laid out as in sealedAnswer, with 12 bytes after the header, but the first of them is 7
    // instead of 0 and no hash follows. The answer is whole, yet the client must fail and close.
    writeBytes(connection, "OA\x01\x01"s + "\x0c\0\0\0"s + "\x07\0\0\0"s + std::string(8, '\0'));
    EXPECT_EQ(asked.get().verdict, SealerVerdict::Failed);
    EXPECT_EQ(sealer.fd, -1);
    ::close(connection);
}

TEST(SealerClient, SaysWhyWithoutASealerToAsk)
{
    TempDir dir;
    const std::string tooLong = dir.path + "/" + std::string(120, 's');
    // The element alone is as long as the limit, so the header and framing push the request beyond
    // it.
    const std::string element(REQUEST_LIMIT, 'x');
    struct Case {
        const char *what;
        std::string path;
        std::string element;
        SealerVerdict verdict;
    };
    const Case cases[] = {
        {"no socket at the path", dir.path + "/missing.sock", "A1001", SealerVerdict::Unreachable},
        {"a path longer than a socket's address", tooLong, "A1001", SealerVerdict::Unreachable},
        {"a folder at the path", dir.path, "A1001", SealerVerdict::Unreachable},
        {"an order beyond the bound, never sent", dir.path + "/missing.sock", element, SealerVerdict::TooLarge},
    };
    for (const Case &c : cases) {
        SealerConnection sealer{c.path.c_str()};
        const char *elements[] = {c.element.c_str(), nullptr};
        SealerAnswer answer;
        askToSeal(sealer, elements, inMillis(1000), answer);
        EXPECT_EQ(answer.verdict, c.verdict) << c.what;
        EXPECT_EQ(sealer.fd, -1) << c.what;
        SealerStatus status;
        askSealerStatus(sealer, inMillis(1000), status);
        // A status request carries no elements, so the oversized order has no counterpart to check
        // here.
        if (c.verdict == SealerVerdict::Unreachable) {
            EXPECT_EQ(status.reached, SealerVerdict::Unreachable) << c.what;
        }
    }
}

TEST(SealerClient, AsksForTheStatusWithTheHeaderAlone)
{
    PlayedSealer played;
    SealerConnection sealer{played.path.c_str()};
    auto asked = std::async(std::launch::async, [&sealer] {
        SealerStatus status;
        askSealerStatus(sealer, inMillis(5000), status);
        return status;
    });
    const int connection = played.accept();
    // Kind 2 with a size and an element count of zero: 4 + 8 bytes, the whole request.
    EXPECT_EQ(readBytes(connection, REQUEST_HEADER_SIZE), "OR\x01\x02"s + std::string(8, '\0'));
    SealerStatus said;
    said.problem = "no-secret";
    said.secretError = 2;
    std::strcpy(said.libraryProblem, "cannot open");
    said.pid = 99;
    static unsigned char bytes[ANSWER_LIMIT];
    // The arguments may be evaluated in either order, but both are done before the string copies
    // the bytes, so the buffer is filled by then.
    writeBytes(connection, std::string(reinterpret_cast<char *>(bytes), writeStatusAnswer(said, bytes)));
    const SealerStatus status = asked.get();
    // Sealed here means that an answer arrived whole, even though the status it carries reports a
    // problem.
    EXPECT_EQ(status.reached, SealerVerdict::Sealed);
    EXPECT_STREQ(status.problem, "no-secret");
    EXPECT_EQ(status.secretError, 2);
    EXPECT_STREQ(status.libraryProblem, "cannot open");
    EXPECT_EQ(status.pid, 99);
    EXPECT_GE(sealer.fd, 0);
    ::close(connection);
    closeSealerConnection(sealer);
}

} // namespace
