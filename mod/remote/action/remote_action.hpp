#pragma once
// The action path of the animation pass: which of the player's current action is shown on the
// proxy and how (its asset bound in single-node mode and played on the action's own clock), the
// hand-over to locomotion, and the pose presentations it starts (combat stance, life visual).

#include <cstdint>

#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/remote/remote_state.hpp"

namespace VekMP {

// Combat phases the presentation tells apart (the actions are the catalogue's CombatAction).
enum : std::uint8_t {
    kPhaseEquipStart = 1,
    kPhaseCombatStance = 2,
    kPhaseAttackEnd = 6,
    kPhaseUnequip = 7,
    kPhaseCastStart = 12,
    kPhaseCastRelease = 14,
    kPhaseHitReactEnd = 17,
    kPhaseDeathStart = 18,
    kPhaseDeathEnd = 19,
    kPhaseInteractStart = 20,
    kPhaseInteractEnd = 21,
    kPhaseCancelled = 22,
};

// True when the action path owns the proxy's animation this tick (locomotion is skipped).
bool apply_remote_animation(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* mesh, double speed, bool moving);

// Clears the proxy's presented motion when the player stands still; true when it did so.
bool settle_remote_idle_motion(const RemoteContext& ctx, RemotePlayerState& record);

// Ends the record's current action: the release of the props of its scripted visual is
// requested, its locomotion overlay's layer weights go to 0 (the overlay stays bound when it
// can), and its action fields go back to their idle values.
void reset_remote_action_state(const RemoteContext& ctx, RemotePlayerState& record);

// Keeps the ground overlay as the resident binding when possible, else releases it; ends the
// current action.
void restore_remote_ground_overlay(const RemoteContext& ctx, RemotePlayerState& record);

// Replaces the current action by the stance idle of the hand (looped), or by a 320 ms recovery pose.
bool apply_remote_combat_stance(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* mesh, bool recovery);
// Presents the life visual mode (1 entry, 2 defeated loop, 3 stand-up) as a death action.
bool apply_remote_life_visual(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* mesh);

// Start of a life visual: now, or for a fall or stand-up without a knockdown the life state's
// server time on the local clock when it is known and at most 1 s ahead (it may lie ahead: the
// elapsed time is clamped at 0).
std::uint64_t life_visual_start_ms(const RemoteContext& ctx, bool knockdown, std::uint8_t mode, std::uint64_t life_server_ms,
                                  std::uint64_t now);

// The weapon kind in the player's hands: the equipped weapon while it is in hand, else 0.
std::uint8_t held_weapon_kind(const RemotePlayerState& record);
// The hand queries of the spell and ranged presentations.
bool remote_spell_cast_active(const RemotePlayerState& record);
bool remote_ranged_hand_active(const RemotePlayerState& record);
// The ranged hand's kind: the resolved hand state's, else the ranged sync's weapon.
std::uint8_t remote_ranged_hand_kind(const RemotePlayerState& record);
// The weapon kind the player acts with: 9 while a spell cast is active, the ranged hand kind (7 or
// 8) while a ranged hand is active, else the weapon in hand (0 without one).
std::uint8_t current_weapon_kind(const RemotePlayerState& record);
// The hand domain of the player's equipment (3 ranged, 4 magic exclude melee actions).
std::uint8_t remote_equipment_presentation_class(const RemotePlayerState& record);

// Drawing or sheathing a weapon of kind 0..6.
inline bool is_equip_transition(const RemotePlayerState& r) {
    return r.actionType == kActionEquip && (r.phase == kPhaseEquipStart || r.phase == kPhaseUnequip) && r.actionWeapon <= 6;
}


// ---- server-ordered scripted animations

// The stored scripted request of the record (its player id, revision, server time, ambient
// action and flags: bit 0 active, bit 1 looped).
struct ScriptedRequest {
    std::uint32_t player_id = 0, revision = 0;
    std::uint64_t server_ms = 0;
    std::uint16_t action = 0, flags = 0;
};
ScriptedRequest stored_scripted_request(const RemotePlayerState& record);
// What holds a scripted animation back, tested in this order.
enum class ScriptedHold { none, other_visual, not_alive, in_combat, spell_hand, ranged_hand, not_on_ground };
ScriptedHold scripted_hold_reason(const RemotePlayerState& record);
// Start of a scripted visual: the server time on the local clock when it is known and at most
// 1 s ahead (never later than now), else the accepted time.
std::uint64_t scripted_start_ms(const RemoteContext& ctx, std::uint64_t accepted_ms, std::uint64_t server_ms, std::uint64_t now);
// Puts the stored request into the action when nothing of higher priority holds the proxy; true
// when its visual is queued or already there.
bool queue_remote_scripted_animation(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* mesh);

// ---- hands and melee timing

// The hand domain (0 empty, 1 fists, 2 melee, 3 ranged, 4 magic) and the weapon kind in it.
struct HandDomain {
    std::uint8_t domain = 0;
    std::uint8_t weapon = 0;
};
HandDomain remote_hand_domain(const RemotePlayerState& record);
std::u16string_view hand_domain_name(std::uint8_t domain);
// Removes a draw or sheath and a hand action that contradict the hand domain.
void cancel_remote_hand_action(const RemoteContext& ctx, RemotePlayerState& record);
// An action message (sent, received, dropped or accepted) into the record's action trace, with a
// trace line for a catalogued melee attack; only while debug writes are on.
void log_melee_timeline(const RemoteContext& ctx, RemotePlayerState& record, std::u16string_view stage, const std::uint8_t* message);
// The action's state when the pass binds or starts its visual, into the action trace.
void trace_remote_action_visual(const RemoteContext& ctx, RemotePlayerState& record, std::u16string_view stage);

// ---- playback of the action's asset

// Position (s) of an action's asset at the elapsed time; a looped action wraps.
float action_clock_position(std::uint64_t elapsed_ms, std::uint32_t duration_ms, bool looped, bool reverse, float section_start = 0.0f,
                            float section_end = 0.0f);
// Position (s) of a kind-2 (knock-down) hit: entry, the loop from 1.5333 s to 5.2 s, the exit.
float knockdown_hit_position(std::uint64_t elapsed_ms, std::uint32_t duration_ms);

// One playback step of an action that is visualActive.
bool play_remote_action(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* mesh);
// One binding step of an action that is visualPending.
bool bind_remote_action(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* mesh);
// Plays an action that is visualActive, else takes its next binding step.
bool bind_or_play(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* mesh);
// A scripted one-shot that reached its duration.
bool complete_remote_scripted_one_shot(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* mesh);

// Action time helpers (the system tick count in ms).
std::uint64_t action_elapsed_ms(const RemotePlayerState& record, std::uint64_t now);
bool action_looped(const RemotePlayerState& record);
bool action_expired(const RemotePlayerState& record, std::uint64_t now);
// Forgets a binding made for another action than the current one.
void sync_action_binding(const RemoteContext& ctx, RemotePlayerState& record);

}  // namespace VekMP
