#include "RawClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr unsigned char BEGIN_REQUEST = 1, END_REQUEST = 3, PARAMS = 4, STDIN = 5, STDOUT = 6;

std::string length(std::size_t n)
{
    if (n < 128)
        return std::string(1, static_cast<char>(n));
    return {static_cast<char>(0x80 | (n >> 24)), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

using Clock = std::chrono::steady_clock;

// Waits for the connection to be readable until the deadline.
bool readable(int fd, Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return false;
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, static_cast<int>(left)) == 1;
}

} // namespace

std::string fastCgiRecord(unsigned char type, const std::string &content)
{
    const std::size_t n = content.size();
    if (n > 65535)
        throw std::logic_error("a record holds 65535 bytes at most");
    return std::string{1, static_cast<char>(type), 0, 1, static_cast<char>(n >> 8), static_cast<char>(n & 0xff), 0, 0} +
           content;
}

std::string fastCgiRequest(const std::vector<std::pair<std::string, std::string>> &params, const std::string &body,
                           bool keepConnection)
{
    std::string pairs;
    for (const auto &[name, value] : params)
        pairs += length(name.size()) + length(value.size()) + name + value;
    std::string request = fastCgiRecord(BEGIN_REQUEST, {0, 1, static_cast<char>(keepConnection ? 1 : 0), 0, 0, 0, 0, 0}) +
                          fastCgiRecord(PARAMS, pairs) + fastCgiRecord(PARAMS, "");
    for (std::size_t at = 0; at < body.size(); at += 65535)
        request += fastCgiRecord(STDIN, body.substr(at, 65535));
    return request + fastCgiRecord(STDIN, "");
}

RawConnection::RawConnection(const std::string &address)
{
    const std::size_t colon = address.rfind(':');
    if (address.front() != '/' && colon != std::string::npos) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
        inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            throw std::runtime_error("connect to " + address + ": " + std::strerror(errno));
        return;
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, address.c_str(), address.size() + 1);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        throw std::runtime_error("connect to " + address + ": " + std::strerror(errno));
}

RawConnection::~RawConnection() { close(fd_); }

bool RawConnection::send(const std::string &bytes) const
{
    return bytes.empty() || ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

RawAnswer RawConnection::answer(std::chrono::milliseconds within) const
{
    const auto deadline = Clock::now() + within;
    RawAnswer answer;
    std::string bytes;
    char buffer[65536];
    while (readable(fd_, deadline)) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Takes the whole records in hand.
        while (bytes.size() >= 8) {
            const auto content = static_cast<std::size_t>(static_cast<unsigned char>(bytes[4]) << 8 |
                                                          static_cast<unsigned char>(bytes[5]));
            const auto padding = static_cast<std::size_t>(static_cast<unsigned char>(bytes[6]));
            if (bytes.size() < 8 + content + padding)
                break;
            const auto type = static_cast<unsigned char>(bytes[1]);
            if (type == STDOUT)
                answer.page += bytes.substr(8, content);
            bytes.erase(0, 8 + content + padding);
            if (type == END_REQUEST) {
                answer.ended = true;
                return answer;
            }
        }
    }
    return answer;
}

bool RawConnection::closedWithin(std::chrono::milliseconds within) const
{
    const auto deadline = Clock::now() + within;
    char buffer[4096];
    while (readable(fd_, deadline)) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            return true;
    }
    return false;
}
