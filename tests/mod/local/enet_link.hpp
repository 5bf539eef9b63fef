#pragma once
// A welcomed session whose peer is a local ENet host that collects what the session sends, on a
// clock the test steps.

#include <enet/enet.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mod/session/server_session.hpp"
#include "tests/mod/session/neutral_services.hpp"

namespace VekTest {

using VekMP::ServerSession;

class LinkClock : public NeutralSessionServices {
public:
    std::uint64_t tick = 100000;
    std::uint64_t tick_ms() override { return tick; }
    // Runs inside now_ms when set (a change in the middle of a sender's steps).
    std::function<void()> on_now_ms;
    double now_ms() override {
        if (on_now_ms) on_now_ms();
        return static_cast<double>(tick);
    }
    // The main log's lines.
    std::vector<std::string> log_lines;
    void log(std::string_view line) override { log_lines.emplace_back(line); }
    // The event log lines, each as "file: text".
    std::vector<std::string> event_lines;
    void append_tick_log_line(std::string_view file, std::string_view text) override {
        event_lines.push_back(std::string(file) + ": " + std::string(text));
    }
    // The melee timeline stages logged, with the action id of their message.
    std::vector<std::string> melee_timeline;
    void log_melee_timeline(VekMP::RemotePlayerState&, std::u16string_view stage, const std::uint8_t* message) override {
        std::uint32_t action = 0;
        std::memcpy(&action, message + 11, sizeof action);
        melee_timeline.push_back(std::string(stage.begin(), stage.end()) + " " + std::to_string(action));
    }
    // The local health read-back the authoritative health is confirmed with.
    HealthRead health_answer = HealthRead::pawn_unavailable;
    float health_read = 0, max_health_read = 0;
    HealthRead read_local_health(float& health, float& max_health) override {
        health = health_read;
        max_health = max_health_read;
        return health_answer;
    }
    // Whether the local pawn counts as live (the join placement asks).
    bool pawn_live = false;
    bool local_pawn_live() override { return pawn_live; }
};

// A welcomed session whose peer is a local ENet host that collects what the session sends.
struct Link {
    LinkClock services;
    ServerSession session{services};
    ENetHost* server = nullptr;

    // `channels`: how many channels the link has (fewer than 3 makes a send on channel 1 or 2 fail).
    explicit Link(std::size_t channels = 3) {
        enet_initialize();
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        server = enet_host_create(&address, 4, channels, 0, 0);
        ENetAddress bound{};
        enet_socket_get_address(server->socket, &bound);
        ENetHost* client = enet_host_create(nullptr, 1, channels, 0, 0);
        ENetAddress target{};
        enet_address_set_host(&target, "127.0.0.1");
        target.port = bound.port;
        ENetPeer* peer = enet_host_connect(client, &target, channels, 0);
        ENetEvent event;
        bool accepted = false;
        for (int i = 0; i < 400 && !(accepted && peer->state == ENET_PEER_STATE_CONNECTED); ++i) {
            enet_host_service(client, &event, 5);
            if (enet_host_service(server, &event, 5) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) accepted = true;
        }
        session.transport = "enet";
        session.enet_initialized = true;
        session.enet_host = client;
        session.enet_peer = peer;
        session.connected = true;
        session.player_id = 7;
    }
    ~Link() {
        session.shutdown();
        enet_host_destroy(server);
        enet_deinitialize();
    }
    // A message as it arrived: its channel and whether it came reliably.
    struct Packet {
        std::uint8_t channel = 0;
        bool reliable = false;
        std::vector<std::uint8_t> bytes;
    };
    // Every message that arrives within `ms`.
    std::vector<Packet> received_packets(int ms = 300) {
        std::vector<Packet> out;
        ENetEvent event;
        for (int waited = 0; waited < ms; waited += 5) {
            enet_host_flush(session.enet_host);
            enet_host_service(session.enet_host, &event, 0);
            while (enet_host_service(server, &event, 5) > 0) {
                if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
                out.push_back({event.channelID, (event.packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0,
                               std::vector<std::uint8_t>(event.packet->data, event.packet->data + event.packet->dataLength)});
                enet_packet_destroy(event.packet);
            }
        }
        return out;
    }
    std::vector<std::vector<std::uint8_t>> received(int ms = 300) {
        std::vector<std::vector<std::uint8_t>> out;
        for (Packet& p : received_packets(ms)) out.push_back(std::move(p.bytes));
        return out;
    }
};

}  // namespace VekTest
