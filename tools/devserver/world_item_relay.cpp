// The devserver's world items: it keeps one state per world item key, places items on a control
// command, answers a pickup request by taking the item out of the world and a drop intent by
// placing the dropped items beside the player (raised, so they fall to the ground), and sends
// every state to every player; a player who joins later gets every item still in the world.

#include <cstring>
#include <string>

#include "protocol/packet.hpp"
#include "tools/devserver/game_server.hpp"
#include "tools/devserver/message_builder.hpp"

namespace VekMP::DevServer {

namespace {

// The item id of a lower-case item key (FNV-1a over its bytes).
std::uint32_t item_id_of_key(const std::string& key) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : key) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

}  // namespace

std::vector<std::uint8_t> GameServer::world_item_state_message(const WorldItemServerState& s) const {
    Message m(MessageType::WorldItemState, 63);
    m.put<std::uint64_t>(7, s.key).put<std::uint32_t>(15, s.revision).put<std::uint32_t>(27, s.item);
    m.put<std::uint32_t>(31, s.quantity).put<std::uint32_t>(39, s.player);
    m.put<float>(43, s.position[0]).put<float>(47, s.position[1]).put<float>(51, s.position[2]).put<float>(55, s.yaw);
    m.put<std::uint16_t>(59, static_cast<std::uint16_t>(4u | (s.in_world ? 1u : 0u) | (s.raised ? 2u : 0u)));
    return m.bytes;
}

void GameServer::place_world_item(std::uint32_t item, std::uint32_t quantity, const std::array<float, 3>& at, bool raised,
                                  std::uint32_t player) {
    if (world_items_.size() >= 4096) return;
    WorldItemServerState& s = world_items_[next_world_item_key_];
    s.key = next_world_item_key_++;
    s.revision = 1;
    s.item = item;
    s.quantity = quantity;
    s.player = player;
    s.position = at;
    s.raised = raised;
    s.in_world = true;
    const auto bytes = world_item_state_message(s);
    send_to_all(bytes.data(), bytes.size());
    events_("world-item key=" + std::to_string(s.key) + " item=" + std::to_string(item) + " quantity=" + std::to_string(quantity) +
            " player=" + std::to_string(player) + " x=" + std::to_string(static_cast<int>(at[0])) +
            " y=" + std::to_string(static_cast<int>(at[1])) + " z=" + std::to_string(static_cast<int>(at[2])));
}

std::string GameServer::world_item_command(const std::vector<std::string>& words) {
    // world-item KEY X Y Z [RAISED]
    if (words.size() < 5) return "error usage world-item KEY X Y Z [RAISED]";
    std::array<float, 3> at{};
    try {
        for (int i = 0; i < 3; ++i) at[static_cast<std::size_t>(i)] = std::stof(words[static_cast<std::size_t>(i) + 2]);
    } catch (...) {
        return "error bad position";
    }
    const bool raised = words.size() >= 6 && words[5] == "1";
    const std::uint64_t key = next_world_item_key_;
    place_world_item(item_id_of_key(words[1]), 1, at, raised, 0);
    enet_host_flush(host_);
    return "ok " + std::to_string(key);
}

std::string GameServer::world_item_change_command(const std::vector<std::string>& words) {
    // world-item-change KEY ITEM: the item at a world item key becomes another, with a new revision.
    if (words.size() != 3) return "error usage world-item-change KEY ITEM";
    std::uint64_t key = 0;
    try {
        key = std::stoull(words[1]);
    } catch (...) {
        return "error bad key";
    }
    const auto it = world_items_.find(key);
    if (it == world_items_.end() || !it->second.in_world) return "error no such item";
    WorldItemServerState& s = it->second;
    s.item = item_id_of_key(words[2]);
    ++s.revision;
    const auto bytes = world_item_state_message(s);
    send_to_all(bytes.data(), bytes.size());
    events_("world-item-change key=" + std::to_string(key) + " item=" + std::to_string(s.item) +
            " revision=" + std::to_string(s.revision));
    return "ok " + std::to_string(s.revision);
}

void GameServer::on_world_item_pickup(Client& client, const std::uint8_t* data) {
    const std::uint64_t key = get<std::uint64_t>(data, 23);
    const std::uint32_t revision = get<std::uint32_t>(data, 31);
    const auto it = world_items_.find(key);
    const bool accepted = it != world_items_.end() && it->second.in_world && it->second.revision == revision;
    events_("world-item-pickup player=" + std::to_string(client.id) + " key=" + std::to_string(key) +
            " sequence=" + std::to_string(get<std::uint32_t>(data, 11)) + " accepted=" + (accepted ? "1" : "0"));
    if (!accepted) return;
    WorldItemServerState& s = it->second;
    s.in_world = false;
    s.player = client.id;
    ++s.revision;
    const auto bytes = world_item_state_message(s);
    send_to_all(bytes.data(), bytes.size());
    world_items_.erase(it);
}

void GameServer::on_world_item_drop(Client& client, const std::uint8_t* data) {
    const std::uint32_t item = get<std::uint32_t>(data, 23), quantity = get<std::uint32_t>(data, 27);
    const std::uint32_t expected = get<std::uint32_t>(data, 31);
    events_("world-item-drop player=" + std::to_string(client.id) + " sequence=" + std::to_string(get<std::uint32_t>(data, 11)) +
            " item=" + std::to_string(item) + " quantity=" + std::to_string(quantity) + " expected=" + std::to_string(expected));
    if (quantity < 1 || quantity > 1000 || expected < quantity || !client.position_known) return;
    std::array<float, 3> at = client.position;
    at[0] += 100.0f;
    place_world_item(item, quantity, at, true, client.id);
}

void GameServer::send_world_item_states(Client& client) {
    for (const auto& [key, s] : world_items_) {
        if (!s.in_world) continue;
        const auto bytes = world_item_state_message(s);
        send_to(client, bytes.data(), bytes.size());
    }
}

}  // namespace VekMP::DevServer
