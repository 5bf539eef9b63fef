// The devserver's bow and spell rules: a player's aim stream reaches the others as its ranged
// sync, a released cast launches one projectile that everyone (the caster too) is told about,
// and a world impact request is answered with the impact for everyone.

#include <cstring>
#include <vector>

#include "protocol/packet.hpp"
#include "tools/devserver/game_server.hpp"
#include "tools/devserver/message_builder.hpp"

namespace VekMP::DevServer {

// Turns one aim message into the 95 bytes the others receive. It reads up to offset 59 of data, so
// the caller must have checked the size. Both time fields get the same reading of the clock.
void GameServer::relay_ranged_aim(Client& client, const std::uint8_t* data) {
    const std::uint64_t now = now_ms();
    Message m(MessageType::RangedSync, 95);
    m.put<std::uint32_t>(7, client.id).copy(11, data + 11, 4).put<std::uint64_t>(19, now).put<std::uint64_t>(27, now);
    // Weapon 0 means none was noted for this player, and 7 is sent in its place.
    m.bytes[51] = client.ranged_weapon != 0 ? client.ranged_weapon : 7;
    m.bytes[52] = client.ranged_phase;
    m.put<std::uint16_t>(55, 0x03);  // equipped, in hand
    m.put<std::uint16_t>(57, kRangedAmmo);
    // The 24 bytes are two vectors of three floats and fill 67 to 90; the charge takes 91 to 94,
    // the end of the message.
    m.copy(67, data + 31, 24).copy(91, data + 55, 4);  // origin, direction, charge
    broadcast(client, m.bytes.data(), m.bytes.size(), false);
}

// Reads the release up to offset 73. The eight bytes copied from offset 11 include the shot number
// at 15 that the log line prints.
void GameServer::launch_ranged_projectile(Client& client, const std::uint8_t* release) {
    const std::uint32_t id = next_projectile_id_++;
    float direction[3];
    std::memcpy(direction, release + 61, sizeof direction);
    Message m(MessageType::RangedProjectile, 87);
    m.put<std::uint32_t>(7, id).put<std::uint32_t>(11, client.id).copy(15, release + 11, 8).put<std::uint64_t>(23, now_ms());
    m.bytes[31] = release[31];
    m.copy(43, release + 49, 12);  // origin
    // The direction is used as it came, so its length scales the speed: 0.6, 0.8, 0 gives 1800,
    // 2400, 0.
    for (int i = 0; i < 3; ++i) m.put<float>(55 + 4 * i, direction[i] * 3000.0f);
    m.put<float>(67, -735.0f).put<float>(75, 3.0f);
    broadcast(client, m.bytes.data(), m.bytes.size(), true);
    events_("ranged-projectile player=" + std::to_string(client.id) + " projectile=" + std::to_string(id) +
            " shot=" + std::to_string(get<std::uint32_t>(release, 15)));
}

// Reads the intent up to offset 66 and notes which spell the new projectile belongs to, for
// answer_world_impact to look up later.
void GameServer::spawn_cast_projectile(Client& client, const std::uint8_t* intent) {
    const std::uint32_t id = next_projectile_id_++;
    float aim[3];
    std::memcpy(aim, intent + 54, sizeof aim);
    Message m(MessageType::SpellProjectileSpawn, 65);
    m.put<std::uint32_t>(7, id).put<std::uint32_t>(11, client.id).copy(15, intent + 11, 4).put<std::uint64_t>(19, now_ms());
    m.copy(27, intent + 27, 2);
    // One entry makes room before the new one goes in, so the table holds at most 4096 spells.
    if (projectile_spells_.size() >= 4096) projectile_spells_.erase(projectile_spells_.begin());
    projectile_spells_[id] = get<std::uint16_t>(intent, 27);
    // A zero in the intent goes out as 1.
    m.bytes[29] = intent[31] != 0 ? intent[31] : 1;
    m.copy(33, intent + 42, 12);
    for (int i = 0; i < 3; ++i) m.put<float>(45 + 4 * i, aim[i] * 1500.0f);
    m.put<float>(57, 30.0f).put<float>(61, 3.0f);
    send_to(client, m.bytes.data(), m.bytes.size());
    broadcast(client, m.bytes.data(), m.bytes.size(), true);
    events_("spell-projectile player=" + std::to_string(client.id) + " projectile=" + std::to_string(id) +
            " cast=" + std::to_string(get<std::uint32_t>(intent, 11)));
}

// Reads the request up to offset 43. The request names the projectile, and the spell comes from
// the table filled at launch. The entry stays there, so a second request for the same projectile
// gets the same spell.
void GameServer::answer_world_impact(Client& client, const std::uint8_t* request) {
    Message m(MessageType::SpellImpact, 73);
    m.copy(7, request + 15, 4).put<std::uint32_t>(11, client.id).copy(19, request + 19, 4).put<std::uint64_t>(23, now_ms());
    const auto spell = projectile_spells_.find(get<std::uint32_t>(request, 15));
    // For a projectile not in the table the spell field stays 0 and the impact is still sent.
    if (spell != projectile_spells_.end()) m.put<std::uint16_t>(31, spell->second);
    m.bytes[34] = 2;  // the world
    m.copy(37, request + 31, 12);
    m.put<float>(61, 0.0f);
    send_to(client, m.bytes.data(), m.bytes.size());
    broadcast(client, m.bytes.data(), m.bytes.size(), true);
    events_("world-impact player=" + std::to_string(client.id) + " projectile=" + std::to_string(get<std::uint32_t>(request, 15)));
}

}  // namespace VekMP::DevServer
