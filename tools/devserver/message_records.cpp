// Records of a player's own messages that tests read back through the control port: the phases
// of its snapshot stream and its combat messages.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tools/devserver/game_server.hpp"

namespace VekMP::DevServer {

std::string GameServer::snapshot_phases(const Client& client) const {
    std::string out = "ok phases=";
    std::set<std::string> seen;
    // Smallest gap between the sender's times, in send order (the channels may interleave).
    std::vector<std::uint64_t> sent;
    for (const auto& s : client.snapshot_stream) sent.push_back(s.sent_ms);
    std::sort(sent.begin(), sent.end());
    std::uint64_t min_sent = 0;
    for (std::size_t i = 1; i < sent.size(); ++i)
        if (i == 1 || sent[i] - sent[i - 1] < min_sent) min_sent = sent[i] - sent[i - 1];
    for (const auto& s : client.snapshot_stream) {
        const std::string triple = std::to_string(s.state) + "/" + std::to_string(s.gait) + "/" + std::to_string(s.flags);
        if (!seen.insert(triple).second) continue;
        out += (seen.size() > 1 ? "," : "") + triple;
    }
    return out + " min-sent-interval-ms=" + std::to_string(min_sent);
}

void GameServer::record_combat_message(Client& client, const std::uint8_t* data, std::size_t size) {
    const std::uint8_t type = data[6];
    // combat, then bow and spell messages
    if (type != 8 && type != 9 && type != 11 && type != 13 && type != 52 && type != 19 && type != 20 && type != 28 &&
        type != 40 && type != 42)
        return;
    if (client.combat_messages.size() < 20000) client.combat_messages.emplace_back(now_ms(), std::vector<std::uint8_t>(data, data + size));
}

std::string GameServer::combat_message_summary(const Client& client, std::uint8_t type) const {
    static const char* digits = "0123456789abcdef";
    std::size_t count = 0;
    std::uint64_t previous = 0, min_interval = 0;
    std::string list;
    for (const auto& [at, bytes] : client.combat_messages) {
        if (bytes[6] != type) continue;
        if (count > 0 && (count == 1 || at - previous < min_interval)) min_interval = at - previous;
        previous = at;
        if (count++ < 200) {
            list += list.empty() ? "" : ",";
            for (std::uint8_t b : bytes) {
                list += digits[b >> 4];
                list += digits[b & 15];
            }
        }
    }
    return "ok count=" + std::to_string(count) + " min-interval-ms=" + std::to_string(min_interval) + " hex=" + list;
}

}  // namespace VekMP::DevServer
