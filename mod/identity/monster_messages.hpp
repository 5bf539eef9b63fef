// Server-driven monsters: the state (type 51) and nameplate (type 60) messages checked and kept by
// monster key for the monster proxy pass.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/line_fold.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/identity/monster_kinds.hpp"

namespace VekMP {

inline constexpr std::size_t kMonsterStateSize = 81;
inline constexpr std::size_t kMonsterNameplateSize = 122;

// The combat event (attack, hit or death) whose sound and blood are still due.
struct MonsterActionEvent {
    std::uint32_t target_id = 0;  // the event id; 0 none
    std::uint8_t action_state = 0;
    std::uint16_t flags = 0;
    bool sound_played = false;
    bool blood_spawned = false;
    double deadline_ms = 0;  // dropped after this time
};

// One server monster: its last two states (kept by the message handler) and its visual proxy
// (kept by the proxy pass: the actor and its components by weak handle and full name, the smoothed
// placement, the animation and the nameplate).
struct ServerMonsterState {
    std::array<std::uint8_t, kMonsterStateSize> current{};
    std::array<std::uint8_t, kMonsterStateSize> previous{};
    double current_receipt_ms = 0;
    double previous_receipt_ms = 0;
    MonsterActionEvent action;
    bool needs_spawn = false;        // spawn pending
    bool despawn_pending = false;    // remove after despawn
    bool despawn_requested = false;

    WeakObjectHandle actor_handle = 0, mesh_handle = 0, movement_handle = 0;
    WeakObjectHandle nameplate_handle = 0, widget_handle = 0;
    std::u16string actor_name, mesh_name, movement_name;
    std::u16string nameplate_name, widget_name, published_text;
    double next_spawn_attempt = 0;
    double placement[3] = {0, 0, 0};
    double placement_yaw = 0;
    double applied_mesh_yaw = 0;
    double next_mesh_yaw_attempt = 0;
    double ground_z = 0;
    double next_ground_trace = 0;
    double next_play_rate_update = 0;
    double next_nameplate_time = 0;
    float smoothed_speed = 0;
    std::uint32_t animation_event = 0, playing_event = 0;
    std::uint32_t published_revision = 0;
    std::int64_t last_animation_attempt = -1;
    double next_animation_attempt = 0;
    float play_rate = 1.0f;
    std::uint8_t animation_slot = 255, playing_slot = 255;
    std::uint8_t animation_state = 0;  // 0 not playing, 1 single-node mode requested, 5 playing
    bool placement_initialised = false;
    bool ground_valid = false, collision_enabled = false;
    bool mesh_yaw_applied = false, mesh_yaw_warning = false;
    bool nameplate_text_applied = false, nameplate_visible = false, nameplate_warning = false;
    // The proxy showed this state as it is at its last update (the proxy pass sets it); every
    // accepted state or nameplate clears it, so the next pass updates the proxy at once.
    bool settled = false;
    // The session that sent the kept state ended: the next state is taken whatever its sequence
    // (a new session numbers its states afresh).
    bool awaiting_state = false;

    std::uint16_t kind() const;
    std::uint32_t sequence() const;
    std::uint16_t flags() const;
    std::uint32_t action_target() const;
    std::uint8_t action_code() const;
    float position(int axis) const;  // 0 X, 1 Y, 2 Z
    float velocity(int axis) const;
    float yaw() const;
};

// Forgets the nameplate capture of a record (handles, names, text, revision, flags).
void clear_visual_capture_record(ServerMonsterState& record);
// Resets what was captured from or applied to a proxy actor, except the actor handle and name.
void clear_visual_capture_slot(ServerMonsterState& record);

struct ServerMonsterNameplate {
    std::array<std::uint8_t, kMonsterNameplateSize> message{};
    std::u16string name;

    std::uint32_t revision() const;
    std::uint16_t flags() const;  // bit 0 shown, bit 1 no id suffix
};

// The two maps and their counters. The clock and the main log start as the mod's monotonic clock
// and the engine layer's main log; tests replace them.
class ServerMonsters {
public:
    // A crowded camp of the game holds a few dozen creatures and a level a few hundred over its
    // whole area; every proxy costs a spawn and a per-tick update, so more are refused.
    static constexpr std::size_t kMaxMonsters = 256;
    static constexpr std::size_t kMaxNameplates = 4096;

    ServerMonsters();

    std::function<double()> now_ms;
    std::function<void(std::u16string_view)> main_log;

    std::unordered_map<std::uint64_t, ServerMonsterState> states;
    std::unordered_map<std::uint64_t, ServerMonsterNameplate> nameplates;
    std::uint64_t accepted_states = 0;
    std::uint64_t received_nameplates = 0;
    std::uint64_t rejected_nameplates = 0;

    // False when refused or ignored.
    bool apply_monster_state(std::span<const std::uint8_t> message, std::uint8_t channel);
    bool apply_monster_nameplate(std::span<const std::uint8_t> message);
    // Writes the counts of refusal floods that have ended (every tick).
    void flush_logs();
    // A Welcome: the nameplates are forgotten and every proxy is updated at its next pass.
    void refresh_for_new_session();
    // The session ended: as refresh_for_new_session, and every kept state waits for the server's next.
    void mark_states_pending();

private:
    void log_folded(std::u16string_view line);
    void log_state_rejection(std::u16string_view line);
    void log_cap_refusal();
    LineFold log_fold_;  // one line a second per kind of refusal, with the count of the rest
    bool nameplate_received_logged_ = false;
};

}  // namespace VekMP
