// Feeds random and mutated messages through the receive pump. The first input byte chooses the
// session state; the rest is a sequence of messages, each a type byte, a length byte pair and a
// body; the header is written for the chosen type so the body checks are reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mod/session/handlers/handlers.hpp"
#include "mod/session/server_session.hpp"
#include "protocol/packet.hpp"
#include "tests/mod/session/neutral_services.hpp"

namespace {

class FuzzServices : public VekTest::NeutralSessionServices {
public:
    std::uint64_t tick = 1000;
    std::uint64_t tick_ms() override { return tick += 7; }
    double now_ms() override { return static_cast<double>(tick); }
    bool has_voice_engine() override { return true; }
    bool start_voice_session(const std::string&, const VekMP::VoiceSessionTicketPacket&) override { return true; }
    bool has_world_policy() override { return true; }
    bool has_pipe_bridge() override { return true; }
    // Let the handlers reach their presentation steps.
    bool find_ambient_action(std::uint16_t id, std::string*) override { return id >= 1 && id <= 118; }
    bool is_catalogue_item(std::uint32_t) override { return true; }
    std::uint8_t spell_projectile_max_level(std::uint16_t) override { return 3; }
    bool is_persistent_light_spell(std::uint16_t spell) override { return spell == 1; }
    HitReaction choose_hit_reaction(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) override { return {7, false}; }
    bool local_pawn_live() override { return true; }
    bool set_local_pawn_location(double, double, double, bool) override { return true; }
    int set_local_pawn_yaw(double) override { return 1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    FuzzServices services;
    VekMP::ServerSession session(services);
    session.transport = "enet";
    session.server_id = "0123456789abcdef01234567";
    const std::uint8_t mode = data[0];
    session.device_proof_sent = (mode & 1) != 0;
    if ((mode & 2) != 0) session.player_id = 1 + (mode >> 4);
    session.disconnect_status_path = "/nonexistent/disconnect-x.json";
    session.registry.find_or_create_player_state(3)->ranged_shots[0].shot_id = 5;
    session.registry.find_or_create_player_state(4)->spell_projectiles[0].projectile_id = 5;

    std::size_t p = 1;
    session.begin_receive_pass();
    while (p + 3 <= size) {
        const std::uint8_t type = data[p];
        std::size_t length = static_cast<std::size_t>(data[p + 1]) | (static_cast<std::size_t>(data[p + 2]) << 8);
        p += 3;
        if (length > size - p) length = size - p;
        std::vector<std::uint8_t> message(7 + length);
        const VekMP::PacketHeader header = VekMP::make_header(static_cast<VekMP::MessageType>(type));
        std::memcpy(message.data(), &header, sizeof header);
        if ((type & 0x80) != 0) message[6] = type & 0x7F;  // also types outside the catalogue
        std::memcpy(message.data() + 7, data + p, length);
        p += length;
        session.dispatch_received_message(message.data(), message.size(), type & 3, nullptr);
        session.clear_player_selection();
        if ((type & 0x40) != 0) session.apply_newest_snapshots(), session.begin_receive_pass();
    }
    session.apply_newest_snapshots();
    VekMP::apply_server_position_command(session);
    // Raw bytes as one message too.
    session.dispatch_received_message(data + 1, size - 1, 0, nullptr);
    session.reset_network_stream(0, true, "fuzz");
    session.reset_session_on_disconnect();
    return 0;
}
