// The devserver's control of a player's authority: server script events of the player control
// resource sent to one player.

#include <charconv>
#include <cstring>

#include "protocol/packet.hpp"
#include "protocol/resource_event.hpp"
#include "tools/devserver/game_server.hpp"

namespace VekMP::DevServer {

// Words from index 2 on become the event's arguments. The reply gives the size of the encoded
// message, or an error if nothing was sent.
std::string GameServer::player_control_command(Client& client, const std::vector<std::string>& words) {
    if (client.stage != Stage::welcomed) return "error not welcomed";
    Net::ResourceEventMessage m;
    m.flags = Net::kResourceEventFromServer;
    m.resource = "core";
    m.event = "vek:playerControl:v1";
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string& w = words[i];
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
        // The first argument is sent as text even if it is a number. Later ones become integers
        // only if the whole word parses: "12" does, "12a" and an overflowing number stay text, and
        // "-" stands for an empty string.
        if (i > 2 && ec == std::errc() && end == w.data() + w.size()) m.arguments.emplace_back(n);
        else m.arguments.emplace_back(w == "-" ? std::string() : w);
    }
    std::vector<std::uint8_t> bytes;
    if (!encode_resource_event_message(m, bytes)) return "error encode";
    send_to(client, bytes.data(), bytes.size(), true);
    enet_host_flush(host_);
    return "ok " + std::to_string(bytes.size());
}

}  // namespace VekMP::DevServer
