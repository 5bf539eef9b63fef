// The devserver's walkers: players of the server's own that join every welcomed player and walk a
// circle each, one movement snapshot each every 50 ms (20 Hz) as separate unreliable messages, their
// send times spread over the 50 ms as players' own streams arrive. Load for the game's receive path
// and remote presentation ("--walkers N", "walkers N").

#include <cmath>
#include <string>

#include "protocol/packet.hpp"
#include "protocol/session_checks.hpp"
#include "tools/devserver/game_server.hpp"

namespace VekMP::DevServer {

namespace {

constexpr std::uint64_t kWalkerPeriodMs = 50;

}  // namespace

void GameServer::announce_walker(Client& client, std::uint32_t id) {
    auto joined = make_message<PlayerJoinedPacket>();
    joined.player_id = static_cast<std::int32_t>(id);
    send_to(client, &joined, sizeof joined);
    auto name = make_message<PlayerNamePacket>();
    name.player_id = static_cast<std::int32_t>(id);
    set_text_field(name.name, "Walker" + std::to_string(id - kFirstWalkerId + 1));
    send_to(client, &name, sizeof name);
    auto label = make_message<PlayerLabelPacket>();  // nameplate shown, no text of its own
    label.player_id = static_cast<std::int32_t>(id);
    label.sequence = 1;
    label.flags = 1;
    send_to(client, &label, sizeof label);
}

void GameServer::send_walkers(Client& client) {
    for (const WalkerState& w : walkers_) announce_walker(client, w.id);
}

std::string GameServer::set_walkers(std::size_t count) {
    if (count > kMaxWalkers) return "error at most " + std::to_string(kMaxWalkers) + " walkers";
    while (walkers_.size() > count) {
        auto left = make_message<PlayerLeftPacket>();
        left.player_id = static_cast<std::int32_t>(walkers_.back().id);
        walkers_.pop_back();
        for (auto& [peer, client] : clients_)
            if (client.stage == Stage::welcomed) send_to(client, &left, sizeof left);
    }
    const std::uint64_t now = now_ms();
    while (walkers_.size() < count) {
        WalkerState w;
        w.id = kFirstWalkerId + static_cast<std::uint32_t>(walkers_.size());
        w.next_ms = now;
        walkers_.push_back(w);
        for (auto& [peer, client] : clients_)
            if (client.stage == Stage::welcomed) announce_walker(client, w.id);
    }
    // Send times spread over the period.
    for (std::size_t i = 0; i < walkers_.size(); ++i)
        walkers_[i].next_ms = now + kWalkerPeriodMs * i / walkers_.size();
    if (host_ != nullptr) enet_host_flush(host_);
    events_("walkers count=" + std::to_string(walkers_.size()));
    return "ok " + std::to_string(walkers_.size());
}

void GameServer::step_walkers() {
    if (walkers_.empty()) return;
    const std::uint64_t now = now_ms();
    for (WalkerState& w : walkers_) {
        if (now < w.next_ms) continue;
        w.next_ms += kWalkerPeriodMs;
        if (w.next_ms <= now) w.next_ms = now + kWalkerPeriodMs;  // a stalled server does not burst
        const std::uint32_t n = w.id - kFirstWalkerId;
        const double t = static_cast<double>(now) / 1000.0;
        const double angle = t * 0.5 + n;
        auto s = make_message<RemoteSnapshotPacket>();
        s.player_id = w.id;
        s.sequence = ++w.sequence;
        s.sender_time_ms = now;
        s.position[0] = static_cast<float>(1000 * std::cos(angle) + 20.0 * (n % 64));
        s.position[1] = static_cast<float>(1000 * std::sin(angle));
        s.position[2] = 90.0f;
        s.rotation[1] = static_cast<float>(std::fmod(angle * 57.29577951308232 + 90, 360.0));
        s.velocity[0] = static_cast<float>(-500 * std::sin(angle));
        s.velocity[1] = static_cast<float>(500 * std::cos(angle));
        s.speed = 500.0f;
        s.animation_state = 1;
        s.gait = 2;
        s.movement_flags = kMoveLocomotionActive | kMoveMoving;
        for (auto& [peer, client] : clients_)
            if (client.stage == Stage::welcomed) send_to(client, &s, sizeof s, false);
    }
}

}  // namespace VekMP::DevServer
