/*
 * Wraps one non-blocking IPv4 UDP descriptor and converts between host-order endpoints and the
 * network-order sockaddr_in used by the system calls. A socket must be opened before use; on a
 * closed one, calls report failure without touching the system. Sending and receiving never wait:
 * they answer would_block, and wait_readable is the one call that can pause. The descriptor has a
 * single owner, with -1 meaning none, and moving transfers it.
 */
#include "platform/net/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace VekMP::Platform {

namespace {

sockaddr_in to_sockaddr(const Ipv4Endpoint& e) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(e.port);
    sa.sin_addr.s_addr = htonl(e.address);
    return sa;
}

}  // namespace

std::string Ipv4Endpoint::to_string() const {
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) +
           "." + std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255) + ":" +
           std::to_string(port);
}

std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text) {
    std::uint32_t result = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
        std::uint32_t value = 0;
        std::size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
            // Checked after every digit, so value never exceeds 2559 and cannot overflow. The
            // digit count also refuses "0001", whose value alone would pass.
            if (++digits > 3 || value > 255) return std::nullopt;
            ++i;
        }
        result = (result << 8) | value;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return result;
}

UdpSocket::~UdpSocket() { close(); }

// The source is set to -1 so that its destructor does not close the descriptor that now belongs
// here.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool UdpSocket::open(std::string* error) {
    // Reopening drops the previous descriptor and its binding.
    close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    return true;
}

bool UdpSocket::bind(const Ipv4Endpoint& local, std::string* error) {
    if (fd_ < 0) return false;
    const sockaddr_in sa = to_sockaddr(local);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    return true;
}

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// After binding to port 0 this is how to learn which port the system chose.
std::optional<Ipv4Endpoint> UdpSocket::local_endpoint() const {
    if (fd_ < 0) return std::nullopt;
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
    return Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

UdpResult UdpSocket::send_to(const Ipv4Endpoint& to, const void* data, std::size_t size) const {
    if (fd_ < 0) return UdpResult::error;
    const sockaddr_in sa = to_sockaddr(to);
    const ssize_t n = ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa),
                               sizeof(sa));
    if (n == static_cast<ssize_t>(size)) return UdpResult::ok;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return UdpResult::would_block;
    return UdpResult::error;
}

UdpResult UdpSocket::receive_from(void* buf, std::size_t capacity, std::size_t& received,
                                  Ipv4Endpoint& from) const {
    received = 0;
    if (fd_ < 0) return UdpResult::error;
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    // Zero is a valid result, an empty datagram, and gives ok with received at 0. The sender is
    // written to from only on success.
    const ssize_t n = ::recvfrom(fd_, buf, capacity, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return UdpResult::would_block;
        return UdpResult::error;
    }
    received = static_cast<std::size_t>(n);
    from = Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
    return UdpResult::ok;
}

bool UdpSocket::wait_readable(int timeout_ms) const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout, a poll error and an event without POLLIN all give false. A negative timeout waits
    // without limit.
    return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace VekMP::Platform
