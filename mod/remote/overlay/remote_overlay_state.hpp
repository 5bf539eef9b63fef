#pragma once
// State of the melee and pickup overlays: the sequences they play (shared by every proxy) and,
// per player, the pose shown on the overlay's upper-body layer and the paced asset preload.

#include <cstdint>
#include <string>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/remote/action/remote_action_state.hpp"

namespace VekMP {

inline constexpr int kAttackRows = 104;
inline constexpr int kOverlaySequences = 16;  // 12 by weapon kind (1, 3, 5, 2, 4, 6; draw, sheath), no weapon, torch
inline constexpr std::uint8_t kMeleeLastStep = 43;
inline constexpr std::uint8_t kMeleeClassStep = 27;

// What the overlay plays, shared by every proxy. The ready and guard idles and the untrained
// attack montages are the combat tables' (CombatAssetTables).
struct MeleeOverlayAssets {
    // one-handed draw montage, one-handed sheath, two-handed draw, two-handed sheath
    AnimAssetEntry draw_montages[4];
    RC::Unreal::UObject* sounds[8] = {};   // one-handed draw, undraw, swing, impact; then two-handed
    RC::Unreal::UObject* effects[3] = {};  // deflect particle, blade-on-metal sound, blood splash
    AnimAssetEntry sequences[kOverlaySequences];
    RC::Unreal::UObject* attack_sequences[kAttackRows] = {};
    std::uint64_t attack_next_ms[kAttackRows] = {};  // tick ms
    std::uint64_t layered_actions = 0;
    std::u16string layer_status = u"idle";
    ClassPropertyTable instance_variables;  // the variables the overlay writes on its instances
    // Preload steps run on these entries: each step counts one (a step is their only writer in the
    // mod), so a check of the same tick and count knows they stayed as it saw them.
    std::uint64_t step_writes = 0;
    // The tick whose health check found nothing missing, with the step count and overlay class it
    // saw.
    std::uint64_t healthy_tick = ~std::uint64_t{0};
    std::uint64_t healthy_writes = 0;
    const void* healthy_class = nullptr;
};

enum class OverlaySource : std::uint8_t { none = 0, hand = 1, fists, melee_guard, melee_ready, melee_attack, rune, ranged };

struct OverlayPoseRequest {
    RC::Unreal::UObject* sequence = nullptr;
    std::uint64_t key = 0;
    std::uint32_t duration_ms = 0;
    float time = 0.0f, timeline = 0.0f, length = 0.0f, alpha = 0.0f;
    std::uint8_t slot = 0xFF;
    std::uint8_t asset_step = 0;
    OverlaySource source = OverlaySource::none;
    bool takes_action = false, cast = false, looping = false, torch = false;
};

// The paced preload of one player (steps 0..43).
struct MeleePreloadProgress {
    bool complete = false;
    std::uint8_t passes = 0;
    std::uint8_t next_step = 0;
    double next_step_ms = 0.0;  // monotonic ms, 0 = now
    double last_step_ms = 0.0;
    std::u16string status = u"idle";
    bool two_hand_ready = false;
    RC::Unreal::UObject* sword_1h = nullptr;
    RC::Unreal::UObject* sword_2h = nullptr;
};

// The pose the overlay shows on a player's proxy (the binding itself is GroundOverlayBinding,
// shared with the ground overlay).
struct MeleeOverlayState {
    std::u16string status = u"idle";
    std::uint32_t status_changes = 0;  // failure stages that differed from the one before
    double feed_ms = 0.0;  // monotonic ms of the last feed (the smoothed speed is the locomotion's)
    float ready_blend = 0.0f, ready_layer_blend = 0.0f;
    std::uint32_t started_layers = 0;
    std::uint32_t layered_action_id = 0;  // the action whose pose the last started layer took (0: none)
    MeleePreloadProgress preload;
};

}  // namespace VekMP
