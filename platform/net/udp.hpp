#pragma once
// IPv4 datagram sockets (non-blocking), the counterpart of the Winsock calls the session uses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace VekMP::Platform {

struct Ipv4Endpoint {
    std::uint32_t address = 0;  // host byte order
    std::uint16_t port = 0;
    bool operator==(const Ipv4Endpoint&) const = default;
    std::string to_string() const;
};

// Dotted IPv4 literal only ("127.0.0.1"); host names are not resolved.
std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text);

enum class UdpResult { ok, would_block, error };

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Creates a non-blocking IPv4 UDP socket. `error` gets the reason on failure.
    bool open(std::string* error = nullptr);
    // Binds to the address and port (port 0 picks a free one).
    bool bind(const Ipv4Endpoint& local, std::string* error = nullptr);
    void close();
    bool is_open() const { return fd_ >= 0; }
    int native_handle() const { return fd_; }
    std::optional<Ipv4Endpoint> local_endpoint() const;

    UdpResult send_to(const Ipv4Endpoint& to, const void* data, std::size_t size) const;
    // Receives one datagram into buf; `received` is its length (truncated to capacity).
    UdpResult receive_from(void* buf, std::size_t capacity, std::size_t& received,
                           Ipv4Endpoint& from) const;
    // Waits at most timeout_ms for a datagram; true when one is ready.
    bool wait_readable(int timeout_ms) const;

private:
    int fd_ = -1;
};

}  // namespace VekMP::Platform
