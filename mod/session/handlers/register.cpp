// The session's own handlers in the pump's table, by message type.

#include "mod/session/handlers/handlers.hpp"
#include <cstring>

#include "mod/session/server_session.hpp"

namespace VekMP {

// Fills the session's table that maps a message type byte to the code that handles it. Entries
// made through the local helper receive the session and the start of the packet, and they read
// their fields at fixed offsets. Entries assigned directly also forward the packet size, and type
// 51 its channel. Types 8 and 10 share one handler.
void register_message_handlers(ServerSession& session) {
    using Handler = void (*)(ServerSession&, const std::uint8_t*);
    // Drops the size and channel, so a handler set this way cannot check the length itself: the
    // packet must already be long enough for the offsets it reads.
    const auto set = [&](std::uint8_t type, Handler handler) {
        session.message_handlers[type] = [handler](ServerSession& s, const std::uint8_t* data, std::size_t,
                                                   std::uint8_t) { handler(s, data); };
    };
    set(8, receive_remote_action);
    set(10, receive_remote_action);
    set(9, apply_remote_equipment_state);
    set(12, apply_hit_result);
    set(15, apply_progression_delta);
    set(16, apply_progression_snapshot);
    set(19, receive_remote_loadout);
    set(21, receive_spell_cast_state);
    set(23, receive_spell_projectile_spawn);
    set(24, receive_spell_projectile_snapshot);
    set(25, receive_spell_projectile_despawn);
    set(26, receive_spell_impact);
    set(27, apply_state_sync);
    set(30, apply_consumable_result);
    // The owner's armor answer; other players' armor is their appearance (identity subsystem).
    set(33, [](ServerSession& s, const std::uint8_t* data) {
        std::uint32_t id;
        // Byte 7 is not aligned for a 32-bit read, so the id is copied out instead of being read
        // through a cast pointer.
        std::memcpy(&id, data + 7, 4);
        // The size is passed as a constant because this entry does not receive the real one. It
        // matches the last field apply_armor_acknowledgement reads: 31 + 4 = 35.
        if (id == s.player_id) apply_armor_acknowledgement(s, data);
        else s.services().apply_remote_armor_appearance(s.selected_player_state(), data, 35);
    });
    set(36, apply_life_state);
    set(41, receive_ranged_state);
    set(43, receive_ranged_projectile);
    set(44, receive_ranged_shot_update);
    set(45, receive_ranged_shot_clear);
    set(46, receive_ranged_impact);
    set(48, receive_ranged_sync);
    set(49, receive_world_item_state);
    set(63, apply_scripted_animation);
    // Identity and monster messages go to the identity subsystem.
    session.message_handlers[64] = [](ServerSession& s, const std::uint8_t* data, std::size_t size, std::uint8_t) {
        s.services().apply_customization_packet(data, size);
    };
    // Assigned directly, as the helper would lose the channel.
    session.message_handlers[51] = [](ServerSession& s, const std::uint8_t* data, std::size_t size, std::uint8_t channel) {
        s.services().apply_monster_state(data, size, channel);
    };
    session.message_handlers[60] = [](ServerSession& s, const std::uint8_t* data, std::size_t size, std::uint8_t) {
        s.services().apply_monster_nameplate(data, size);
    };
}

}  // namespace VekMP
