#pragma once
// The session's message handlers. Each takes the whole message (header included) after the pump
// checked its type and exact size and made its selection; they work on the session component's
// own state and reach other subsystems only through SessionServices.

#include <cstddef>
#include <cstdint>

namespace VekMP {

class ServerSession;
struct RemotePlayerState;

// Puts the handlers below into session.message_handlers.
void register_message_handlers(ServerSession& session);

// Hit results (type 12).
bool validate_hit_result_packet(const std::uint8_t* data);
void apply_hit_result(ServerSession& session, const std::uint8_t* data);

// Health, life state (36) and state sync (27).
bool apply_authoritative_health(ServerSession& session, float health, float max_health);
void apply_life_state(ServerSession& session, const std::uint8_t* data);
// A new session (a Welcome or a session reset): the local life state, its holds and the freeze
// anchor are cleared; a player down is stood up ("local-defeated-standup-after-reconnect").
void reset_local_life_for_new_session(ServerSession& session);
void apply_state_sync(ServerSession& session, const std::uint8_t* data);

// Consumable results (30).
void apply_consumable_result(ServerSession& session, const std::uint8_t* data);

// Server position commands: queued from the player-control event, applied once per tick.
bool queue_server_position_command(ServerSession& session, bool spawn, double command_id, double x, double y,
                                   double z, double yaw);
void apply_server_position_command(ServerSession& session);
// Places a joining local pawn apart from the player who joined before it, once per pawn; true
// when the pawn is placed (or needs no placement) and snapshots may flow.
bool place_join_bootstrap(ServerSession& session, const void* pawn);

// Progression (15, 16).
void apply_progression_delta(ServerSession& session, const std::uint8_t* data);
void apply_progression_snapshot(ServerSession& session, const std::uint8_t* data);

// Scripted animation (63).
void apply_scripted_animation(ServerSession& session, const std::uint8_t* data);

// Equipment state (9) and armor acknowledgement (33).
void apply_remote_equipment_state(ServerSession& session, const std::uint8_t* data);
void apply_armor_acknowledgement(ServerSession& session, const std::uint8_t* data);

// Ranged (41, 48, 43, 44, 45, 46).
bool is_ranged_release_record(const std::uint8_t* state91);
// Queues a bow release record (4 deep, oldest first): 0 not a release, 1 queued, 2 not newer than
// the newest shot seen, 3 queued after dropping the oldest.
int queue_remote_bow_release(RemotePlayerState& record, const std::uint8_t* state91);
void receive_ranged_state(ServerSession& session, const std::uint8_t* data);
void receive_ranged_sync(ServerSession& session, const std::uint8_t* data);
void receive_ranged_projectile(ServerSession& session, const std::uint8_t* data);
void receive_ranged_shot_update(ServerSession& session, const std::uint8_t* data);
void receive_ranged_shot_clear(ServerSession& session, const std::uint8_t* data);
void receive_ranged_impact(ServerSession& session, const std::uint8_t* data);

// Action relay (8, 10).
void receive_remote_action(ServerSession& session, const std::uint8_t* data);
void reset_remote_action_state(ServerSession& session);

// Spells (21, 19, 23, 24, 25, 26).
void receive_spell_cast_state(ServerSession& session, const std::uint8_t* data);
void receive_remote_loadout(ServerSession& session, const std::uint8_t* data);
void receive_spell_projectile_spawn(ServerSession& session, const std::uint8_t* data);
void receive_spell_projectile_snapshot(ServerSession& session, const std::uint8_t* data);
void receive_spell_projectile_despawn(ServerSession& session, const std::uint8_t* data);
void receive_spell_impact(ServerSession& session, const std::uint8_t* data);

// World item state (49).
void receive_world_item_state(ServerSession& session, const std::uint8_t* data);

}  // namespace VekMP
