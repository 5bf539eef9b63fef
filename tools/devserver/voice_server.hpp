#pragma once
// The devserver's voice endpoint: hands out voice session tickets, checks each client's hello
// against its ticket, relays voice frames to the other authenticated players and tells them who
// is speaking. Runs on its own thread.

#include <enet/enet.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace VekMP::DevServer {

struct VoiceServerOptions {
    std::uint16_t port = 0;  // 0: any free port
    std::uint16_t keep_alive_ms = 1000;
    // Test switch: frames of these sequence numbers are not relayed (loss on the way).
    std::function<bool(std::uint32_t speaker, std::uint32_t sequence)> drop_frame;
};

class VoiceServer {
public:
    using EventSink = std::function<void(const std::string&)>;
    VoiceServer(VoiceServerOptions options, EventSink events);
    ~VoiceServer();
    VoiceServer(const VoiceServer&) = delete;
    VoiceServer& operator=(const VoiceServer&) = delete;

    // Binds 127.0.0.1 and starts the thread. Throws std::runtime_error on failure.
    void start();
    void stop();
    std::uint16_t port() const { return port_; }

    // A fresh ticket for the player (the 63-byte session message, ready to send).
    std::vector<std::uint8_t> issue_ticket(std::uint32_t player_id);

private:
    struct Ticket {
        std::uint64_t value = 0;
        std::array<std::uint8_t, 16> key_a{};
        std::array<std::uint8_t, 16> key_b{};
    };
    struct Client {
        std::uint32_t player_id = 0;
        bool authenticated = false;
        std::uint64_t frames = 0;
    };
    void run();
    void on_receive(ENetPeer* peer, const std::uint8_t* data, std::size_t size);
    void send(ENetPeer* peer, const std::vector<std::uint8_t>& bytes, std::uint8_t channel, bool reliable);

    VoiceServerOptions options_;
    EventSink events_;
    ENetHost* host_ = nullptr;
    std::uint16_t port_ = 0;
    std::mutex tickets_mutex_;
    std::map<std::uint32_t, Ticket> tickets_;
    std::map<ENetPeer*, Client> clients_;
    std::uint64_t rejected_lines_ = 0;
    std::uint64_t rejected_left_out_ = 0;
    std::chrono::steady_clock::time_point last_rejected_line_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace VekMP::DevServer
