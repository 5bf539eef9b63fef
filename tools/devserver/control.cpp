/*
 * Serves a line-based text command port on the loopback address without a thread of its own. After
 * start() the owner has to keep calling poll(), which accepts peers, collects their bytes per
 * connection and passes each complete line to the handler. The handler runs inside poll(), and
 * what it returns goes back as the reply line. stop(), also called by the destructor, closes all
 * sockets.
 */
#include "tools/devserver/control.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace VekMP::DevServer {

std::vector<std::string> split_words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

ControlServer::ControlServer(Handler handler) : handler_(std::move(handler)) {}

ControlServer::~ControlServer() { stop(); }

void ControlServer::start(std::uint16_t port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("control socket failed");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 8) != 0)
        throw std::runtime_error("control port " + std::to_string(port) + " on 127.0.0.1 cannot be bound: " +
                                 std::strerror(errno));
    // For port 0 the system picks a free port; reading the address back gives the real number.
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

void ControlServer::poll() {
    if (listen_fd_ < 0) return;
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        connections_.push_back({fd, {}});
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
        char buf[4096];
        bool closed = false;
        for (;;) {
            const ssize_t n = ::recv(it->fd, buf, sizeof buf, 0);
            if (n > 0) {
                it->pending.append(buf, static_cast<std::size_t>(n));
                // A peer with more than 1 MiB of unhandled input is dropped.
                if (it->pending.size() > 1 << 20) closed = true;
                continue;
            }
            // 0 means the peer has closed its side. Lines still pending are then not run, so a
            // peer should stay connected until it has its replies.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
            break;
        }
        // One read may bring several lines or part of one; an unfinished line waits in pending for
        // a later poll().
        for (std::size_t nl; !closed && (nl = it->pending.find('\n')) != std::string::npos;) {
            std::string line = it->pending.substr(0, nl);
            it->pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string reply = handler_(line) + "\n";
            // Replies are short; a blocking write is fine for a test peer.
            ::fcntl(it->fd, F_SETFL, 0);
            const bool ok = ::send(it->fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
            ::fcntl(it->fd, F_SETFL, O_NONBLOCK);
            if (!ok) closed = true;
        }
        if (closed) {
            ::close(it->fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void ControlServer::stop() {
    for (auto& c : connections_) ::close(c.fd);
    connections_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    // Makes a second stop() do nothing and poll() return at once.
    listen_fd_ = -1;
}

}  // namespace VekMP::DevServer
