// Control verbs that play the server's part in the presentation of a player to everyone: a
// scripted (ambient) animation ordered for a player, and a player's life state.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "protocol/packet.hpp"
#include "tools/devserver/game_server.hpp"

namespace VekMP::DevServer {

namespace {

std::vector<std::uint8_t> message_of(MessageType type, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0);
    const PacketHeader header = make_header(type);
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

std::optional<unsigned long> presentation_control_number_of(const std::string& text) {
    try {
        std::size_t used = 0;
        const unsigned long v = std::stoul(text, &used, 10);
        if (used != text.size()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

template <typename T>
void put(std::vector<std::uint8_t>& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

}  // namespace

void GameServer::send_to_all(const void* data, std::size_t size) {
    for (auto& [peer, c] : clients_)
        if (c.stage == Stage::welcomed) send_to(c, data, size, true);
    enet_host_flush(host_);
}

std::string GameServer::presentation_control(const Client& subject, const std::vector<std::string>& words) {
    const std::string& cmd = words[0];
    if (cmd == "scripted" && words.size() == 5) {
        // scripted ID REVISION ACTION FLAGS: the ambient action ordered for the player (flags: 1
        // active, 2 looped), stamped with the server time now.
        const auto revision = presentation_control_number_of(words[2]), action = presentation_control_number_of(words[3]), flags = presentation_control_number_of(words[4]);
        if (!revision || *revision == 0 || *revision > 0xFFFFFFFFul || !action || *action > 118 || !flags || *flags > 3)
            return "error bad scripted";
        auto m = message_of(MessageType::ScriptedAnimation, 31);
        put<std::uint32_t>(m, 7, subject.id);
        put<std::uint32_t>(m, 11, static_cast<std::uint32_t>(*revision));
        put<std::uint64_t>(m, 15, now_ms());
        put<std::uint16_t>(m, 23, 1);  // format
        put<std::uint16_t>(m, 25, static_cast<std::uint16_t>(*action));
        put<std::uint16_t>(m, 27, 200);  // blend ms
        put<std::uint16_t>(m, 29, static_cast<std::uint16_t>(*flags | 4));
        send_to_all(m.data(), m.size());
        events_("scripted player=" + std::to_string(subject.id) + " revision=" + words[2] + " action=" + words[3] +
                " flags=" + words[4]);
        return "ok";
    }
    if (cmd == "life" && words.size() == 4) {
        // life ID STATE REVISION: 0 alive, 1 downed, 2 dead, stamped with the server time now.
        const auto state = presentation_control_number_of(words[2]), revision = presentation_control_number_of(words[3]);
        if (!state || *state > 2 || !revision || *revision == 0 || *revision > 0xFFFFFFFFul) return "error bad life";
        auto m = message_of(MessageType::LifeState, 47);
        put<std::uint32_t>(m, 7, subject.id);
        put<std::uint32_t>(m, 11, static_cast<std::uint32_t>(*revision));
        put<std::uint64_t>(m, 15, now_ms());
        put<float>(m, 31, *state == 0 ? 100.0f : 0.0f);
        put<float>(m, 35, 100.0f);
        m[39] = static_cast<std::uint8_t>(*state);
        send_to_all(m.data(), m.size());
        events_("life player=" + std::to_string(subject.id) + " state=" + words[2] + " revision=" + words[3]);
        return "ok";
    }
    if (cmd == "unknown-ids" && words.size() == 4) {
        // unknown-ids ID FIRST COUNT: a hostile server's flood, to the player only: one snapshot of
        // each id FIRST..FIRST+COUNT-1, none of which ever joined (they stand 400 units apart).
        const auto first = presentation_control_number_of(words[2]), count = presentation_control_number_of(words[3]);
        if (!first || *first == 0 || !count || *count == 0 || *count > 200000 || *first + *count > 0x7FFFFFFFul)
            return "error bad unknown-ids";
        Client* target = find(subject.id);
        if (target == nullptr) return "error no such player";
        auto m = message_of(MessageType::RemoteSnapshot, sizeof(RemoteSnapshotPacket));
        for (unsigned long n = 0; n < *count; ++n) {
            put<std::uint32_t>(m, 7, static_cast<std::uint32_t>(*first + n));
            put<std::uint32_t>(m, 11, 1);
            put<std::uint64_t>(m, 15, now_ms());
            put<float>(m, 23, static_cast<float>(400 * (n % 64)));
            put<float>(m, 27, 2000.0f);
            m[63] = 1;  // standing
            send_to(*target, m.data(), m.size(), true);
        }
        enet_host_flush(host_);
        events_("unknown-ids player=" + std::to_string(subject.id) + " first=" + words[2] + " count=" + words[3]);
        return "ok";
    }
    return {};
}

}  // namespace VekMP::DevServer
