// The devserver's game rules for welcomed players' combat and authority messages: it relays
// ranged releases and cast intents to the other players as the server's state messages with the
// sender's id, and answers intents with plausible results (consumables, hits, progression).

#include <cstring>
#include <string>
#include <vector>

#include "protocol/packet.hpp"
#include "tools/devserver/game_server.hpp"
#include "tools/devserver/message_builder.hpp"

namespace VekMP::DevServer {


std::string GameServer::snapshot_summary(const Client& client) const {
    // count, reliable (channel 1) count, smallest interval, and the gaits and flags in the order
    // they first appeared.
    const auto& stream = client.snapshot_stream;
    std::size_t reliable = 0;
    std::uint64_t min_interval = 0;
    std::string gaits, flags;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        if (stream[i].channel == 1) ++reliable;
        if (i > 0) {
            const std::uint64_t gap = stream[i].at_ms - stream[i - 1].at_ms;
            if (i == 1 || gap < min_interval) min_interval = gap;
        }
        const std::string g = std::to_string(stream[i].gait), f = std::to_string(stream[i].flags);
        if (("," + gaits + ",").find("," + g + ",") == std::string::npos) gaits += (gaits.empty() ? "" : ",") + g;
        if (("," + flags + ",").find("," + f + ",") == std::string::npos) flags += (flags.empty() ? "" : ",") + f;
    }
    return "ok count=" + std::to_string(stream.size()) + " reliable=" + std::to_string(reliable) +
           " min-interval-ms=" + std::to_string(min_interval) + " gaits=" + gaits + " flags=" + flags;
}

void GameServer::send_progression_snapshot(Client& client) {
    // A plausible level-one character: health and mana full, no skills, no guild.
    Message m(MessageType::ProgressionSnapshot, 521);
    m.put<std::uint32_t>(7, client.id).put<std::uint32_t>(11, 1);
    const std::pair<int, float> stats[] = {{20, 100.0f}, {21, 100.0f}, {24, 1.0f}, {35, 50.0f}, {36, 50.0f}};
    std::uint64_t mask = 0;
    for (const auto& [id, value] : stats) {
        mask |= 1ull << id;
        m.put<float>(31 + 4 * id, value);
    }
    m.put<std::uint64_t>(23, mask);
    m.bytes[284] = 2;
    send_to(client, m.bytes.data(), m.bytes.size());
}

bool GameServer::relay_or_answer(Client& client, const std::uint8_t* data, std::size_t size) {
    const std::uint8_t type = data[6];
    const auto note = [&](int as) {
        if (client.seen_types[type]) return;
        client.seen_types[type] = true;
        events_("relay player=" + std::to_string(client.id) + " type=" + std::to_string(type) +
                " as=" + std::to_string(as));
    };
    const std::uint64_t now = now_ms();
    switch (type) {
    case 39:  // the player's report of the applied world environment: printed each time
        if (size == 27) {
            events_("environment-report player=" + std::to_string(client.id) + " revision=" +
                    std::to_string(get<std::uint32_t>(data, 11)) + " weather=" + std::to_string(data[23]) +
                    " minute=" + std::to_string(get<std::uint16_t>(data, 25)));
        }
        return true;
    case 40: {  // ranged release: the others see the sender's ranged state
        Message m(MessageType::RangedState, 91);
        m.put<std::uint32_t>(7, client.id)
            .copy(11, data + 11, 8)  // action id, shot id
            .put<std::uint64_t>(19, now)
            .put<std::uint64_t>(27, now);
        m.bytes[39] = data[31];  // weapon
        m.bytes[40] = data[32];  // phase
        m.bytes[41] = 1;         // in force
        m.put<std::uint16_t>(45, get<std::uint16_t>(data, 35)).copy(47, data + 37, 4).copy(63, data + 49, 24);
        m.put<std::uint16_t>(59, kRangedAmmo);  // arrows or bolts left: a full quiver
        broadcast(client, m.bytes.data(), m.bytes.size(), true);
        client.ranged_weapon = data[31];
        client.ranged_phase = data[32];
        note(41);
        if (data[32] == 10 || data[32] == 11) launch_ranged_projectile(client, data);
        return true;
    }
    case 42:  // ranged aim: the others see the sender's ranged sync
        relay_ranged_aim(client, data);
        note(48);
        return true;
    case 28:  // world impact request: everyone sees the impact
        answer_world_impact(client, data);
        note(26);
        return true;
    case 20: {  // cast intent: every player gets the accepted cast state
        Message m(MessageType::SpellCastState, 96);
        m.put<std::uint32_t>(7, client.id)
            .copy(11, data + 11, 4)  // cast id
            .put<std::uint64_t>(15, now)
            .put<std::uint64_t>(23, now)
            .put<std::uint32_t>(31, 1000)
            .copy(35, data + 27, 2);  // spell
        m.bytes[37] = data[29];       // phase
        m.bytes[38] = 1;              // accepted
        m.bytes[41] = data[31] != 0 ? data[31] : 1;
        m.put<float>(48, 40.0f).put<float>(52, 50.0f).put<float>(68, 1.0f);
        send_to(client, m.bytes.data(), m.bytes.size());
        broadcast(client, m.bytes.data(), m.bytes.size(), true);
        if (data[29] == 5) spawn_cast_projectile(client, data);  // a release launches the spell
        note(21);
        return true;
    }
    case 29: {  // consumable intent: accepted, one left, health and mana full
        events_("consumable-intent player=" + std::to_string(client.id) + " sequence=" + std::to_string(get<std::uint32_t>(data, 11)) +
                " item=" + std::to_string(get<std::uint32_t>(data, 23)) + " visual=" + std::to_string(data[27]));
        Message m(MessageType::ConsumableResult, 56);
        m.put<std::uint32_t>(7, client.id).copy(11, data + 11, 4).put<std::uint64_t>(15, now).copy(23, data + 23, 5);
        m.bytes[28] = 1;
        m.put<std::uint16_t>(30, 1).put<float>(32, 100.0f).put<float>(36, 100.0f).put<float>(40, 50.0f).put<float>(44, 50.0f);
        send_to(client, m.bytes.data(), m.bytes.size());
        note(30);
        return true;
    }
    case 11: {  // hit request: a plain hit for both sides
        const std::uint32_t target = get<std::uint32_t>(data, 11);
        Message m(MessageType::HitResult, 78);
        m.put<std::uint32_t>(7, client.id)
            .put<std::uint32_t>(11, target)
            .copy(15, data + 15, 8)  // request sequence, action id
            .put<std::uint64_t>(23, now);
        m.bytes[31] = 1;
        m.put<float>(32, 10.0f).put<float>(36, 90.0f).put<float>(40, 100.0f).put<std::uint16_t>(44, 2);
        m.put<std::uint32_t>(50, 1633);
        Client* struck = find(target);
        // The contact at the struck player, pushed 40 cm away from the attacker.
        if (struck != nullptr && struck->position_known) {
            m.put<float>(54, struck->position[0]).put<float>(58, struck->position[1]).put<float>(62, struck->position[2]);
            if (client.position_known) {
                const float dx = struck->position[0] - client.position[0], dy = struck->position[1] - client.position[1];
                m.put<float>(66, dx).put<float>(70, dy).put<float>(74, 40.0f);
            }
        }
        send_to(client, m.bytes.data(), m.bytes.size());
        if (struck != nullptr && struck != &client) send_to(*struck, m.bytes.data(), m.bytes.size());
        note(12);
        return true;
    }
    case 62:  // position acknowledgement
        events_("position-ack player=" + std::to_string(client.id) +
                " command=" + std::to_string(get<std::uint32_t>(data, 7)) +
                " x=" + std::to_string(static_cast<int>(get<float>(data, 15))) +
                " y=" + std::to_string(static_cast<int>(get<float>(data, 19))));
        return true;
    case 65:  // mechanism intent: decided and sent to every player as the mechanism's state
        on_mechanism_intent(client, data, size);
        return true;
    case 33:  // armor intent: acknowledged (or refused) to the owner, the state to the others
        if (size == 35) on_armor_intent(client, data);
        note(33);
        return true;
    case 50:  // world item pickup request: the item leaves the world for everyone
        if (size == 35) on_world_item_pickup(client, data);
        note(49);
        return true;
    case 61:  // world item drop intent: the dropped items are placed beside the player
        if (size == 35) on_world_item_drop(client, data);
        note(49);
        return true;
    case 52:  // monster hit intent: the monster's hit state for everyone
        if (size == 51) on_monster_hit_intent(client, data);
        return true;
    case 14:  // progression request: the canonical snapshot
        send_progression_snapshot(client);
        note(16);
        return true;
    default:
        (void)size;
        return false;
    }
}

}  // namespace VekMP::DevServer
