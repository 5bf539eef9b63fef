#pragma once
// State of the action path of a remote proxy: the combat asset tables shared by every proxy, and
// per player the preload progress, the armed-moving latch, the attack tail and the binding of the
// action's asset to the proxy mesh.

#include <cstdint>
#include <string>

#include "mod/engine/engine_objects.hpp"
#include "mod/items/combat/combat_anim_assets.hpp"
#include "mod/items/remote/presentation_predicates.hpp"

namespace VekMP {


// Combat animations shared by every remote proxy.
struct CombatAssetTables {
    // fist ready, fist guard, one-handed ready, one-handed guard, two-handed ready, two-handed guard
    AnimAssetEntry stance_idles[6];
    AnimAssetEntry fist_stance;
    AnimAssetEntry fist_attack_montage, fist_attack_sequence;
    AnimAssetEntry attacks_1h[4], attacks_2h[4], attack_1h_copy;
    AnimAssetEntry dodges[2];  // one-handed, two-handed
    AnimAssetEntry hit_react;
    AnimAssetEntry directional_hits[24];
    AnimAssetEntry knockbacks[12];
    AnimAssetEntry defeated_pushes[4];
    AnimAssetEntry defeated[3];  // entry, loop, exit

    // The entries are checked once per tick (the collector runs between ticks); what the check
    // found holds for every player of that tick.
    std::uint64_t validated_tick = ~0ull;
    bool fist_stance_live = false, fist_attack_live = false, hit_react_live = false;
    bool all_1h = false, all_2h = false, all_dodges = false, all_defeated = false;
};

// The staged warm-up of one player (stages: stance, attack, sword, two-hand, dodge, hit-react).
struct CombatPreloadProgress {
    bool stage_attempted[6] = {};
    bool stage_preloaded[6] = {};
    bool attempted = false;
    std::uint8_t attempts = 0;
    bool assets_preloaded = false;
    double last_stage_ms = 0.0;
    double next_warmup_ms = 0.0;
    bool life_assets_ready = false;
    std::uint8_t defeated_step = 0;
    double defeated_next_ms = 0.0;
    std::uint8_t directional_step = 0;
    bool directional_ready = false;
    double directional_next_ms = 0.0;
};

enum CombatPreloadStage : int { kStanceStage = 0, kAttackStage, kSwordStage, kTwoHandStage, kDodgeStage, kHitReactStage };

// The action's asset bound to the proxy mesh in single-node mode (the mesh pause is the
// locomotion's, so the pass's watchdog sees it).
struct ActionBinding {
    std::uint8_t init_phase = 0;  // 0 not bound, 1 single-node, 2 asset set, 3 clock armed, 4 playing
    std::uint64_t bind_tick = 0;
    RC::Unreal::UObject* mesh = nullptr;
    RC::Unreal::UObject* asset = nullptr;
    WeakObjectHandle asset_handle = 0;
    std::u16string asset_name;
    RC::Unreal::UObject* instance = nullptr;
    float position = 0.0f;  // the last position set (s)
    // The action the binding was made for; another one starts binding from stage 0.
    std::uint32_t action_id = 0, event_id = 0, montage_id = 0;
    std::uint8_t type = 0;
};

struct ActionPresentation {
    ActionBinding binding;
    CombatPreloadProgress preload;
    bool latched = false;
    double latch_timer_ms = 0.0;  // 0 none
    bool moving_cast = false;
    std::uint64_t last_idle_stance_ms = 0;
    std::uint64_t attack_tail_ms = 0;
    std::uint32_t rebased_action_id = 0;  // the consumable whose clock was restarted once
    std::uint32_t dodge_visual_starts = 0;
    std::uint32_t hit_recovery_transitions = 0;
    std::uint32_t moving_casts = 0, cast_chains = 0, bow_chains = 0;
};

// The interaction assets shared by every proxy: animations (with their path ids) and prop meshes,
// loaded one at a time by a cyclic cursor.
inline constexpr int kInteractionCacheEntries = 16;
struct InteractionAssetCache {
    InteractionAssetSlots slots;  // load stamp: the montage's path id
    std::uint8_t cursor = 0;
    double next_attempt_ms = 0.0;  // monotonic ms
    std::uint64_t complete_tick = 0;  // the engine tick in which every entry was found live
};

// Mod-wide words and counters of the action presentation.
struct ActionStages {
    std::u16string magic, ranged;
    std::uint64_t visual_starts = 0;
    std::uint64_t fallbacks = 0;
};

}  // namespace VekMP
