/*
 * Sends one POST at a time over a non-blocking loopback socket and parses the answer strictly,
 * throwing on anything unexpected. Received bytes are appended to a shared buffer, from which
 * lines and counted blocks are cut off the front, so whatever arrives early waits there for the
 * next read. One absolute deadline covers connecting, sending and reading, and is checked when the
 * socket has to be waited for. An exception leaves the descriptor and buffer as they were, so the
 * caller must call close() before posting again.
 */
#include "HttpConnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bounds on what a broken server could make the client hold.
const std::size_t MAX_LINE = 64 * 1024;
// Also the limit in parseSize, so an oversized Content-Length or chunk is refused before its bytes
// are read.
const std::size_t MAX_BODY = 64 * 1024 * 1024;

// Waits until fd is ready for events; throws when the deadline passes first.
void waitFor(int fd, short events, Deadline deadline)
{
    for (;;) {
        // Worked out afresh on each pass, so an interrupted poll doesn't extend the wait. The cast
        // drops fractions of a millisecond, hence the 1 added to poll's timeout: it keeps poll
        // from waking just before the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("timed out");
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        // An error or hang-up counts as ready too. The caller's next socket call then reports what
        // happened.
        if (ready > 0)
            return;
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
}

std::string lowered(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trimmed(const std::string &text)
{
    // Once a character other than a blank is found here, the search from the end must find one
    // too. For "  a b" and a tab, begin is 2 and the last is 4, so 3 characters are kept.
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The whole text must be the number: "12a" stops after 2 of 3 characters and is refused. Empty or
// overflowing text makes stoull throw, which ends in the same error, and "-1" wraps to a huge
// value that fails the limit.
std::size_t parseSize(const std::string &text, int base, const char *what)
{
    std::size_t used = 0;
    unsigned long long size = 0;
    try {
        size = std::stoull(text, &used, base);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used == 0 || used != text.size() || size > MAX_BODY)
        throw std::runtime_error(std::string("bad ") + what + ": " + text);
    return static_cast<std::size_t>(size);
}

} // namespace

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close()
{
    if (fd >= 0)
        ::close(fd);
    // Marks the connection as closed, so a second close does nothing and the next post connects
    // again. Clearing the buffer keeps leftovers of an old answer from being read as the start of
    // a new one.
    fd = -1;
    buffer.clear();
}

void HttpConnection::connect(Deadline deadline)
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS)
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        // A non-blocking connect finishes in the background. The socket turns writable on failure
        // as well as on success, so only SO_ERROR tells which it was.
        waitFor(fd, POLLOUT, deadline);
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0)
            throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
}

void HttpConnection::sendAll(const std::string &bytes, Deadline deadline)
{
    for (std::size_t sent = 0; sent < bytes.size();) {
        // send may take only part of the bytes, so sent moves on by what it took. MSG_NOSIGNAL
        // turns a connection closed by the server into an error here instead of a SIGPIPE that
        // would end the process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            waitFor(fd, POLLOUT, deadline);
        else if (n < 0 && errno != EINTR)
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
}

bool HttpConnection::receiveMore(Deadline deadline)
{
    char chunk[16 * 1024];
    for (;;) {
        // Tries to read first and waits only when nothing is there, so bytes that have already
        // arrived are taken without looking at the deadline.
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0)
            return false;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            waitFor(fd, POLLIN, deadline);
        else if (errno != EINTR)
            throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
    }
}

std::string HttpConnection::readLine(Deadline deadline)
{
    std::size_t end;
    // Searching the whole buffer each time also finds a line end whose two bytes came in separate
    // reads. The limit is tested before reading more, so a line may exceed it by up to one 16 KiB
    // chunk.
    while ((end = buffer.find("\r\n")) == std::string::npos) {
        if (buffer.size() > MAX_LINE)
            throw std::runtime_error("a line too long in the answer");
        if (!receiveMore(deadline))
            throw std::runtime_error("the server closed the connection in the middle of a line");
    }
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    return line;
}

std::string HttpConnection::readExactly(std::size_t size, Deadline deadline)
{
    // The buffer may hold more than size bytes already. The rest stays for the next read, and a
    // size of 0 returns at once.
    while (buffer.size() < size)
        if (!receiveMore(deadline))
            throw std::runtime_error("the server closed the connection before the whole body came");
    std::string bytes = buffer.substr(0, size);
    buffer.erase(0, size);
    return bytes;
}

HttpResponse HttpConnection::post(const std::string &path, const std::string &body, Deadline deadline)
{
    if (fd < 0)
        connect(deadline);
    sendAll("POST " + path + " HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n"
            "\r\n" + body,
            deadline);

    HttpResponse response;
    const std::string statusLine = readLine(deadline);
    // In "HTTP/1.1 200 OK" the minor version is at index 7, the space at 8 and the status at 9 to
    // 11, so 12 characters are the least that can be indexed.
    if (statusLine.size() < 12 || statusLine.compare(0, 7, "HTTP/1.") != 0 || statusLine[8] != ' ')
        throw std::runtime_error("not an HTTP status line: " + statusLine);
    response.status = static_cast<int>(parseSize(statusLine.substr(9, 3), 10, "status"));
    bool keepAlive = statusLine[7] == '1'; // HTTP/1.1 keeps it by default, 1.0 does not

    bool chunked = false;
    bool sized = false;
    std::size_t contentLength = 0;
    // The empty line that ends the headers ends the loop.
    for (std::string line; !(line = readLine(deadline)).empty();) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            throw std::runtime_error("not a header: " + line);
        const std::string name = lowered(line.substr(0, colon));
        const std::string value = trimmed(line.substr(colon + 1));
        if (name == "content-length") {
            contentLength = parseSize(value, 10, "Content-Length");
            sized = true;
        } else if (name == "transfer-encoding") {
            chunked = lowered(value) == "chunked";
        } else if (name == "connection") {
            // The header may list several options, so the words are searched for within it, and
            // close wins over keep-alive.
            if (lowered(value).find("close") != std::string::npos)
                keepAlive = false;
            else if (lowered(value).find("keep-alive") != std::string::npos)
                keepAlive = true;
        } else if (name == "content-type") {
            response.contentType = value;
        }
    }

    // Chunked coding comes before Content-Length when both are given, as HTTP/1.1 requires.
    if (chunked) {
        for (;;) {
            const std::string sizeLine = readLine(deadline);
            // Sizes are hexadecimal and may carry an extension after a semicolon: "1a;x=y" gives
            // 26. Without one, find returns npos and substr keeps the whole line.
            const std::size_t size = parseSize(sizeLine.substr(0, sizeLine.find(';')), 16, "chunk size");
            if (size == 0)
                break;
            if (response.body.size() + size > MAX_BODY)
                throw std::runtime_error("an answer too long");
            response.body += readExactly(size, deadline);
            // A line end follows each chunk's data, so the line read here is empty unless the data
            // ran past the stated size.
            if (!readLine(deadline).empty())
                throw std::runtime_error("a chunk longer than its size");
        }
        while (!readLine(deadline).empty()) // trailers, unused
            ;
    } else if (sized) {
        response.body = readExactly(contentLength, deadline);
    } else {
        // Neither: the body runs to the end of the stream.
        while (receiveMore(deadline))
            if (buffer.size() > MAX_BODY)
                throw std::runtime_error("an answer too long");
        // The buffer already holds any body bytes that came with the headers. The swap leaves it
        // empty, as the check for surplus bytes below needs.
        response.body.swap(buffer);
        keepAlive = false;
    }

    // The server answers only what was asked: anything more is some other answer.
    if (!buffer.empty())
        throw std::runtime_error("bytes after the answer: " + buffer.substr(0, 80));
    if (!keepAlive)
        close();
    return response;
}
