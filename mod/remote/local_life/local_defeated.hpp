#pragma once
// The local character's own defeat and knockback, shown with the game's montages on its anim
// instance: the defeated presentation in three stages (directional entry, loop while still
// defeated, stand-up) with its paced montage preload and loop watchdog, and the end of a
// knockback montage's loop ("LoopEnd") when its release time comes.

#include <cstdint>
#include <functional>
#include <string>

#include "mod/engine/engine_objects.hpp"
#include "mod/local/hit_root_motion.hpp"
#include "mod/remote/action/remote_action_state.hpp"

namespace VekMP {

enum LocalLifeStage : std::uint8_t { kLifeStageNone = 0, kLifeStageEntry = 1, kLifeStageLoop = 2, kLifeStageStandUp = 3 };

// The knockback montage playing on the local character (written when the local hit reaction
// starts it), ended at its release time.
struct LocalKnockbackLoop {
    bool end_requested = false;
    std::uint8_t attempts = 0;
    RC::Unreal::UObject* instance = nullptr;
    RC::Unreal::UObject* montage = nullptr;
    WeakObjectHandle montage_handle = 0;
    std::u16string montage_name;
    std::uint64_t not_before_ms = 0, next_attempt_ms = 0, clear_ms = 0;  // tick ms
    std::uint32_t starts = 0, ends = 0, failures = 0;  // kept from one knockback to the next
};

struct LocalDefeatedState {
    std::uint8_t stage = kLifeStageNone;
    bool play_requested = false, playing = false, assets_ready = false;
    std::uint8_t direction = 0;          // of the hit: 0 forward, 1 back, 2 left, 3 right
    std::uint64_t transient_end_ms = 0;  // end of a transient knockdown window (tick ms)
    std::uint8_t last_loaded_slot = 0;
    AnimAssetEntry slots[3];        // entry forward, loop, stand-up
    AnimAssetEntry directional[4];  // entries forward, back, left, right
    std::uint64_t next_preload_ms = 0, next_play_ms = 0, watchdog_ms = 0;  // tick ms
    std::uint64_t stage_end_ms = 0, standup_end_ms = 0;                   // tick ms
    RC::Unreal::UObject* saved_instance = nullptr;
    std::uint8_t saved_mode = 0;
    bool mode_saved = false;
    RC::Unreal::UObject* playing_instance = nullptr;
    bool playing_loop = false;
    RC::Unreal::UObject* montage_playing = nullptr;
    std::uint32_t plays = 0, loop_rebinds = 0, watchdog_checks = 0, watchdog_restarts = 0;
    std::u16string status = u"idle";
    LocalKnockbackLoop knockback;
};

// The defeated entry montage of a direction (0..3; empty for 4 and above) with its default.
struct DefeatedMontagePath {
    std::u16string path;
    std::int32_t default_ms = 900;
};
DefeatedMontagePath defeated_push_in_montage(std::uint8_t direction);

// The root-motion hand-off is the local hit reaction's override (`hand_off`): the mode a
// knockback switched off is taken over by the defeated presentation when it plays on the same
// instance (and given back when the stand-up ends), or given back by the hit reaction's own
// restore time, which the knockback's fallback stop brings forward.

// One tick of the defeated presentation (pawn: the local character; still defeated: the life
// state says so).
void play_local_defeated_push(LocalDefeatedState& state, HitRootMotionOverride& hand_off, RC::Unreal::UObject* pawn,
                              bool still_defeated, std::uint64_t now_tick_ms);
// One tick of the knockback loop's end.
void end_local_knockback_loop(LocalDefeatedState& state, HitRootMotionOverride& hand_off, RC::Unreal::UObject* pawn,
                              std::uint64_t now_tick_ms);
// The knockback montage the local hit reaction started: its loop ends at the release time.
void record_local_knockback(LocalDefeatedState& state, RC::Unreal::UObject* instance, RC::Unreal::UObject* montage,
                            std::uint64_t release_ms, std::uint64_t end_ms);

}  // namespace VekMP
