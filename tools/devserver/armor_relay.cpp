// The devserver's armor authority: it keeps each player's canonical armor (index and revision),
// tells a player its armor right after the Welcome, and answers an armor intent with the echo that
// acknowledges it (to the owner; the same state goes to the others as the player's appearance) or,
// after "armor-reject ID 1", with the unchanged state, which the player must put back.

#include <string>

#include "protocol/packet.hpp"
#include "tools/devserver/game_server.hpp"
#include "tools/devserver/message_builder.hpp"

namespace VekMP::DevServer {

std::vector<std::uint8_t> GameServer::armor_state_message(Client& client, std::uint32_t acknowledged) {
    Message m(MessageType::ArmorIntent, 35);
    m.put<std::uint32_t>(7, client.id).put<std::uint32_t>(11, ++client.armor_sequence).put<std::uint64_t>(15, now_ms());
    m.bytes[23] = client.armor;
    m.bytes[24] = client.armor != 0 ? 1 : 0;
    m.put<std::uint16_t>(25, 1).put<std::uint32_t>(27, client.armor_revision).put<std::uint32_t>(31, acknowledged);
    return m.bytes;
}

void GameServer::send_armor_state(Client& client) {
    const auto own = armor_state_message(client, 0);
    send_to(client, own.data(), own.size());
    for (auto& [peer, other] : clients_) {
        if (other.id == client.id || other.stage != Stage::welcomed) continue;
        const auto theirs = armor_state_message(other, 0);
        send_to(client, theirs.data(), theirs.size());
    }
}

void GameServer::on_armor_intent(Client& client, const std::uint8_t* data) {
    const std::uint8_t armor = data[23];
    const std::uint32_t sequence = get<std::uint32_t>(data, 11);
    const bool valid = armor <= 24 && data[24] == (armor != 0 ? 1 : 0) && get<std::uint16_t>(data, 25) == 1;
    const bool accepted = valid && !client.armor_reject;
    if (accepted) client.armor = armor;
    ++client.armor_revision;
    events_("armor-intent player=" + std::to_string(client.id) + " sequence=" + std::to_string(sequence) + " armor=" +
            std::to_string(armor) + " accepted=" + (accepted ? "1" : "0") + " revision=" + std::to_string(client.armor_revision));
    const auto echo = armor_state_message(client, accepted ? sequence : 0);
    send_to(client, echo.data(), echo.size());
    broadcast(client, echo.data(), echo.size(), true);
}

}  // namespace VekMP::DevServer
