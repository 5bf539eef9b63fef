#pragma once
// The local character's server-ordered scripted animation: the order the session accepted is
// played as a montage on the local character's own anim instance, held back while a presentation
// of higher priority runs, watched while it plays (one-shots end, loops restart), retried with
// back-off when it cannot start, and stopped on order. Game thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mod/engine/engine_objects.hpp"
#include "mod/remote/remote_scripted_props.hpp"
#include "mod/session/session_state.hpp"

namespace VekMP {

struct LocalScriptedAnimationState {
    std::uint32_t presented_revision = 0, playing_revision = 0;
    bool playing = false;
    RC::Unreal::UObject* instance = nullptr;
    RC::Unreal::UObject* montage = nullptr;
    WeakObjectHandle montage_handle = 0;
    std::u16string montage_name;
    std::uint64_t duration_ms = 0, start_ms = 0, last_progress_ms = 0, next_attempt_ms = 0, next_watchdog_ms = 0, confirm_start_ms = 0;
    std::uint32_t not_playing = 0, replays = 0;
    std::uint32_t replay_revision = 0;  // the order whose looped montage is to be played again
    std::uint8_t confirm_count = 0, unavailable_count = 0;
    bool watchdog_disabled = false;
    bool stop_pending = false;
    float stop_blend = 0.15f;
    std::uint8_t stop_attempts = 0;
    std::uint64_t next_stop_retry_ms = 0;
    std::u16string pending_stop_reason;
    LocalScriptedFailures failures;  // retry bookkeeping (revision, deadline, attempts, stage)
    std::uint64_t work_prop_token = 0;
    std::uint32_t visuals_started = 0, deferrals = 0, exact_stop_failures = 0, completed = 0;
    std::uint64_t last_deferral_ms = 0;
};

// What the mod keeps of the local player that a scripted animation waits for (the names of the
// mod's state dumps in quotes).
struct LocalPriorityState {
    std::uint8_t life_state = 0;                                   // "lifeState"
    bool life_visual_active = false, life_visual_dirty = false;    // "lifeVisualActive", "lifeVisualDirty"
    bool consume_task = false;                                     // a consume-item task in progress
    std::uint8_t action_type = 0;                                  // "actionType"
    bool in_combat = false, spell_in_hand = false;                 // "inCombat", "spellInHand"
    bool cast_in_progress = false, cast_awaiting_confirmation = false;
    bool ranged_in_hand = false;                                   // "hasItemInHand" with weapon kind 7 or 8
    bool hit_root_motion_override = false;                         // "hitRootMotionOverrideActive"
    std::uint64_t hit_root_motion_end_ms = 0;
    bool knockback_release_pending = false;                        // "knockbackReleasePending"
    std::uint64_t knockback_end_ms = 0;                            // "knockbackEndTimeMs"
    std::uint64_t hit_hold_until_ms = 0;
    std::uint8_t movement_state = 1;  // "m_MovementState" of the movement object (1 when unreadable)
};

// Whether the local player's state holds a scripted animation back at `now` (tick ms): its life
// visuals, a consume task, an action, combat, a spell in hand or being cast, a bow or crossbow in
// hand, a hit's root-motion override or hold, a knockback, or a movement state of 2, 3, 4, 5, 6,
// 9, 11 or 12 (jumping, falling, a ladder, climbing...).
bool local_scripted_deferred(const LocalPriorityState& state, std::uint64_t now);

// What the presentation needs of the mod: the local pawn, whether the tick dispatch runs, the
// server clock, whether a presentation of higher priority holds the local character, and the
// event log ("scripted-animation.log").
struct LocalScriptedPort {
    RC::Unreal::UObject* pawn = nullptr;
    std::uint32_t player_id = 0;
    bool in_dispatch = false;
    bool server_clock_known = false;
    double server_clock_offset_ms = 0.0;
    std::function<bool()> higher_priority;
    std::filesystem::path runtime_folder;
    std::function<void(std::string_view)> event_log;
    std::function<void(std::string_view)> main_log;
};

// One tick of the presentation of the accepted order.
void present_local_scripted_animation(LocalScriptedAnimationState& state, LocalScriptedState& order, const LocalScriptedPort& port,
                                      std::uint64_t now);
// Stops the montage (blend in seconds, 0..2); true when stopped or nothing played, false while
// the stop is pending. Without keep_order the accepted order is forgotten.
bool stop_local_scripted_animation(LocalScriptedAnimationState& state, LocalScriptedState& order, const LocalScriptedPort& port,
                                   double blend_s, bool keep_order, std::u16string_view reason, std::uint64_t now);
bool local_scripted_animation_running(const LocalScriptedAnimationState& state);
// A new order was accepted: the retry bookkeeping (wait, counts, failure text), the confirmation
// and the watchdog start afresh; a montage still playing and a pending stop are left as they are.
void reset_local_scripted_progress(LocalScriptedAnimationState& state);
// The blend (s) of a stop that could not complete yet, or none.
std::optional<double> pending_local_scripted_stop_blend(const LocalScriptedAnimationState& state);

}  // namespace VekMP
