#pragma once
// The plain-UDP JSON side of the devserver: a HELLO gets a WELCOME with a new player id; a
// SNAPSHOT of a welcomed player is relayed to the others with its "playerId" set to the sender's
// id; anything else gets an ERROR.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/net/udp.hpp"

namespace VekMP::DevServer {

class UdpServer {
public:
    using EventSink = std::function<void(const std::string&)>;
    UdpServer(EventSink events);

    // Binds 127.0.0.1:port (0 picks one). Throws std::runtime_error on failure.
    void start(std::uint16_t port);
    std::uint16_t port() const { return port_; }
    int native_handle() const { return socket_.native_handle(); }

    // Test switch: the first n HELLOs of each client are logged ("udp hello-ignored player=ID
    // count=K ms=T", T a monotonic clock) and not answered; with n > 0 the answered ones are
    // logged too ("udp hello-answered ...").
    void set_ignored_hellos(unsigned n) { ignored_hellos_ = n; }

    // Handles waiting datagrams.
    void poll();

    // Control: the endpoints and ids known, and a crafted datagram to a player.
    std::string list() const;
    bool send_text(std::uint32_t id, const std::string& text);

private:
    void handle(const Platform::Ipv4Endpoint& from, const std::string& text);

    EventSink events_;
    Platform::UdpSocket socket_;
    std::uint16_t port_ = 0;
    std::uint32_t next_id_ = 1;
    struct Client {
        std::uint32_t id = 0;
        std::uint64_t snapshots = 0;
        std::uint64_t hellos = 0;
    };
    unsigned ignored_hellos_ = 0;
    std::map<std::pair<std::uint32_t, std::uint16_t>, Client> clients_;
};

// The text with the first "playerId" number replaced by id; none when it has no such field.
std::optional<std::string> replace_player_id(const std::string& text, std::uint32_t id);

}  // namespace VekMP::DevServer
