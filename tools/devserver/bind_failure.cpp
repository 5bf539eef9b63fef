/*
 * Finds out why a port cannot be bound by trying it again on a short-lived socket and putting the
 * system's error text into the message.
 */
#include "tools/devserver/bind_failure.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace VekMP::DevServer {

std::string bind_failure(const std::string& what, int socket_type, const std::string& host, int port) {
    // Remains if no socket can be made or if the second try succeeds, for example because the port
    // has become free since.
    std::string reason = "unknown reason";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        reason = "not an IPv4 address";
    } else if (const int fd = ::socket(AF_INET, socket_type | SOCK_CLOEXEC, 0); fd >= 0) {
        if (socket_type == SOCK_STREAM) {
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) reason = std::strerror(errno);
        ::close(fd);
    }
    return what + " port " + std::to_string(port) + " on " + host + " cannot be bound: " + reason;
}

}  // namespace VekMP::DevServer
