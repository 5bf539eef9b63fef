// A remote arrow or bolt in flight (`RangedShotSlot`, keyed by the server's projectile id) and what
// the presentation keeps beside it: the mesh component that shows it and when its visual may be
// tried again.
#pragma once

#include <cstdint>

#include "mod/items/magic/slot_table.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct RangedShotVisual {
    RC::Unreal::UObject* mesh_component = nullptr;
    RC::Unreal::UObject* trail_component = nullptr;  // the trail effect that follows it
    double retry_ms = 0;       // now_ms clock; 0 = none
    double spawned_ms = 0;     // now_ms of the visual's spawn
    unsigned failures = 0;     // failed visual starts
    // The bow's hand-off: where the visual started when it left the bow, and the release it matched.
    float hand_off_start[3] = {0, 0, 0};
    bool spawned_at_hand_off = false;  // the hand-off blend runs while set
    bool release_matched = false, hand_off_valid = false, hand_off_taken = false;
};

// A projectile of a remote player's bow or crossbow, keyed by the server's projectile id.
struct RangedShotSlot {
    std::uint32_t shot_id = 0;  // the projectile id
    std::uint32_t owner_id = 0;
    std::uint32_t action_id = 0;
    std::uint32_t bow_shot_id = 0;
    std::uint32_t update_sequence = 0;
    bool active = false;  // live
    std::uint8_t weapon_kind = 7;  // bow
    void* actor = nullptr;
    double last_update_ms = 0, expires_at_ms = 0, fade_out_at_ms = 0;
    std::uint64_t visual_start = 0;
    float position[3] = {0, 0, 0}, launch_origin[3] = {0, 0, 0};
    float launch_velocity[3] = {0, 0, 0}, velocity[3] = {0, 0, 0};
    float gravity = -735.0f;
    bool spawn_pending = false, visual_missing = false, terminal = false;
    RangedShotVisual visual;  // the item presentation's side of the visual (`actor`)
};
// Free: not active and no visual actor (the per-tick readers act on active shots and list the actors).
inline bool slot_free(const RangedShotSlot& slot) { return !slot.active && slot.actor == nullptr; }
using RangedShotSlots = SlotTable<RangedShotSlot, 32>;

// What one remote player's arrows and bolts counted.
struct RangedShotCounters {
    std::uint32_t visual_spawns = 0, visual_failures = 0, trail_spawns = 0, trail_failures = 0;
};

}  // namespace VekMP
