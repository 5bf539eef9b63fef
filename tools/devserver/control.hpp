#pragma once
// The devserver's control interface for tests: a TCP listener on 127.0.0.1 that reads command
// lines and writes one reply line per command. Polled from the server thread, so commands act on
// the server state without locks.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace VekMP::DevServer {

class ControlServer {
public:
    using Handler = std::function<std::string(const std::string& line)>;
    explicit ControlServer(Handler handler);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Listens on 127.0.0.1:port (0 picks one). Throws std::runtime_error on failure.
    void start(std::uint16_t port);
    std::uint16_t port() const { return port_; }
    void poll();
    void stop();

private:
    struct Connection {
        int fd;
        std::string pending;
    };
    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<Connection> connections_;
};

// Splits a command line at blanks.
std::vector<std::string> split_words(const std::string& line);

}  // namespace VekMP::DevServer
