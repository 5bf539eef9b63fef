// The devserver's monsters: placed by "monster KEY KIND X Y Z [NAME]" (standing), sent walking to a
// new position by the same command for a known key (a moving state every 100 ms, then standing),
// taken out by "monster-remove KEY"; each state goes to every player, the name as the nameplate. A hit intent
// on a monster is answered with a hit state for everyone. Players who join later get every
// monster still present.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "protocol/packet.hpp"
#include "tools/devserver/game_server.hpp"
#include "tools/devserver/message_builder.hpp"

namespace VekMP::DevServer {

// Lays the record out by offset in 81 bytes. Offsets not put here go out as zero, because Message
// fills its bytes with zero. The message depends on the record alone, so a late joiner gets the
// same content from send_monster_states as the others got from send_monster.
std::vector<std::uint8_t> GameServer::monster_state_message(const MonsterServerState& s) const {
    Message m(MessageType::MonsterState, 81);
    m.put<std::uint64_t>(7, s.key).put<std::uint32_t>(15, s.sequence).put<std::uint16_t>(27, s.kind);
    m.bytes[29] = s.action;
    // Bit 1 is set in both cases and bit 0 follows presence: 3 for a monster that is there, 2 for
    // one being removed.
    m.put<std::uint16_t>(31, static_cast<std::uint16_t>(2u | (s.present ? 1u : 0u)));
    m.put<std::uint32_t>(37, s.event);
    // Position lands at 45, 49 and 53 and velocity at 57, 61 and 65, so the yaw at 69 follows
    // without a gap.
    for (int i = 0; i < 3; ++i) {
        m.put<float>(45 + 4 * static_cast<std::size_t>(i), s.position[static_cast<std::size_t>(i)]);
        m.put<float>(57 + 4 * static_cast<std::size_t>(i), s.velocity[static_cast<std::size_t>(i)]);
    }
    m.put<float>(69, s.yaw).put<float>(73, 100.0f).put<float>(77, 100.0f);
    return m.bytes;
}

std::vector<std::uint8_t> GameServer::monster_nameplate_message(const MonsterServerState& s) const {
    Message m(MessageType::MonsterNameplate, 122);
    m.put<std::uint64_t>(7, s.key).put<std::uint32_t>(15, s.name_sequence).put<std::uint16_t>(19, 1);
    // At most 95 bytes are copied, so the longest name ends at offset 120 and the last two of the
    // 122 bytes stay zero. A longer name is cut there.
    m.copy(25, reinterpret_cast<const std::uint8_t*>(s.name.data()), std::min<std::size_t>(s.name.size(), 95));
    return m.bytes;
}

void GameServer::send_monster(const MonsterServerState& s, bool with_name) {
    const auto state = monster_state_message(s);
    send_to_all(state.data(), state.size());
    if (with_name && !s.name.empty()) {
        const auto plate = monster_nameplate_message(s);
        send_to_all(plate.data(), plate.size());
    }
    enet_host_flush(host_);
}

// Serves both verbs and needs at least one word. The reply starts with "ok" or "error", and an
// error leaves the monsters unchanged.
std::string GameServer::monster_command(const std::vector<std::string>& words) {
    if (words[0] == "monster-remove") {
        if (words.size() != 2) return "error usage monster-remove KEY";
        // Text that is no number gives key 0, which the placing branch below refuses to store, so
        // it ends as an unknown monster.
        const auto it = monsters_.find(std::strtoull(words[1].c_str(), nullptr, 10));
        if (it == monsters_.end()) return "error unknown monster";
        MonsterServerState& s = it->second;
        // The absent state has to go out before the erase, because s refers to the entry that is
        // erased.
        s.present = false;
        s.action = 0;
        s.velocity = {};
        ++s.sequence;
        send_monster(s, false);
        monsters_.erase(it);
        return "ok";
    }
    // monster KEY KIND X Y Z [NAME]
    if (words.size() < 6) return "error usage monster KEY KIND X Y Z [NAME]";
    std::uint64_t key = 0;
    unsigned long kind = 0;
    std::array<float, 3> at{};
    // The conversions throw on text that is no number and on values out of range. Both become one
    // reply, before the table is touched.
    try {
        key = std::stoull(words[1]);
        kind = std::stoul(words[2]);
        for (std::size_t i = 0; i < 3; ++i) at[i] = std::stof(words[i + 3]);
    } catch (...) {
        return "error bad monster";
    }
    if (key == 0 || kind == 0 || kind > 35) return "error bad monster";
    // The limit holds for new keys; with 4096 monsters present a known one can still be moved.
    if (monsters_.size() >= 4096 && monsters_.find(key) == monsters_.end()) return "error too many monsters";
    std::string name;
    for (std::size_t i = 6; i < words.size(); ++i) name += (i > 6 ? " " : "") + words[i];
    // Must be read before the operator[] below, which creates a missing entry and would make each
    // key look known.
    const bool known = monsters_.find(key) != monsters_.end();
    MonsterServerState& s = monsters_[key];
    if (known && s.kind != kind) return "error kind differs";
    s.key = key;
    s.kind = static_cast<std::uint16_t>(kind);
    s.present = true;
    // A placed monster stands; a known one walks to the new position at 300 units a second.
    if (known) {
        s.destination = at;
        s.walking = true;
        s.last_step_ms = now_ms();
        // A step of zero seconds announces the walk at once: the position stays, while action,
        // velocity and yaw already point to the goal. A goal less than one unit away is reached
        // right here.
        step_monster(s, 0.0f);
    } else {
        ++s.sequence;
        s.position = at;
        s.action = 0;
        s.velocity = {};
    }
    const bool renamed = !name.empty() && name != s.name;
    if (renamed) {
        s.name = name;
        ++s.name_sequence;
    }
    // For a known monster step_monster has already sent the state, so a second one goes out just
    // when there is a new name to go with it.
    if (!known || renamed) send_monster(s, renamed);
    events_("monster key=" + std::to_string(key) + " kind=" + std::to_string(kind) + " sequence=" + std::to_string(s.sequence) +
            " x=" + std::to_string(static_cast<int>(at[0])) + " y=" + std::to_string(static_cast<int>(at[1])) +
            " z=" + std::to_string(static_cast<int>(at[2])));
    return "ok " + std::to_string(s.sequence);
}

// Moves one monster towards its destination in the x-y plane, then raises the sequence and sends
// the state. 0.1 seconds give a step of 30 units. Height plays no part in the distance; z changes
// in one jump on arrival.
void GameServer::step_monster(MonsterServerState& s, float seconds) {
    const float dx = s.destination[0] - s.position[0], dy = s.destination[1] - s.position[1];
    const float distance = std::sqrt(dx * dx + dy * dy);
    const float step = 300.0f * seconds;
    ++s.sequence;
    // With 20 units left and a step of 30 the monster lands on the destination instead of passing
    // it. The floor of one unit also keeps a zero distance out of the divisions below.
    if (distance <= std::max(step, 1.0f)) {
        s.position = s.destination;
        s.walking = false;
        s.action = 0;
        s.velocity = {};
    } else {
        s.position[0] += dx / distance * step;
        s.position[1] += dy / distance * step;
        s.action = 1;
        // For dx 30 and dy 40 the distance is 50 and the velocity becomes 180, 240, 0.
        s.velocity = {dx / distance * 300.0f, dy / distance * 300.0f, 0.0f};
        s.yaw = std::atan2(dy, dx) * 57.2957795f;
    }
    send_monster(s, false);
}

void GameServer::step_monsters() {
    const std::uint64_t now = now_ms();
    for (auto& [key, s] : monsters_) {
        if (!s.walking || now < s.last_step_ms + 100) continue;
        // The time that really passed sets the step, so a call that comes after 250 ms moves 75
        // units and the speed stays at 300 units a second.
        step_monster(s, static_cast<float>(now - s.last_step_ms) / 1000.0f);
        s.last_step_ms = now;
    }
}

// Reads up to offset 35 of the message, so the caller must have checked its size. The hit is
// logged even when the key is unknown, but then no state goes out.
void GameServer::on_monster_hit_intent(Client& client, const std::uint8_t* data) {
    const std::uint64_t key = get<std::uint64_t>(data, 23);
    events_("monster-hit player=" + std::to_string(client.id) + " monster=" + std::to_string(key) +
            " action=" + std::to_string(get<std::uint32_t>(data, 31)));
    const auto it = monsters_.find(key);
    if (it == monsters_.end()) return;
    MonsterServerState& s = it->second;
    ++s.sequence;
    s.action = 3;
    // The counter is shared by all monsters, so two hits in a row carry different event numbers
    // even on the same monster.
    s.event = ++next_monster_event_;
    s.velocity = {};
    // A hit ends the walk for good: the monster stays where its last step left it until a new
    // command moves it.
    s.walking = false;
    send_monster(s, false);
}

void GameServer::send_monster_states(Client& client) {
    for (const auto& [key, s] : monsters_) {
        const auto state = monster_state_message(s);
        send_to(client, state.data(), state.size());
        if (!s.name.empty()) {
            const auto plate = monster_nameplate_message(s);
            send_to(client, plate.data(), plate.size());
        }
    }
}

}  // namespace VekMP::DevServer
