// A spell projectile (`SpellProjectileSlot`, keyed by the server's projectile id) and what the
// presentation keeps beside it: how its visual is shown (an effect component or a fallback sphere
// actor) and the blend out of the caster's hand.
#pragma once

#include <cstdint>

#include "mod/items/magic/slot_table.hpp"

namespace VekMP {

struct ProjectileVisualState {
    bool fallback = false;  // the record's visual object is a sphere actor, not an effect component
    bool hand_off_active = false;
    float hand_off_start[3] = {0, 0, 0};
    double last_move_ms = 0;
    std::uint32_t updates = 0;
    bool invalidation_logged = false;
};

// A spell projectile, keyed by the server's projectile id.
struct SpellProjectileSlot {
    std::uint32_t projectile_id = 0;
    float scale = 24.0f;  // radius
    void* actor = nullptr;
    std::uint32_t owner_id = 0, cast_id = 0, snapshot_sequence = 0;
    std::uint16_t spell_id = 0;
    std::uint8_t level = 1;
    double last_update_ms = 0, visual_start_deadline_ms = 0, expires_at_ms = 0, fade = 0, impact_ms = 0;
    float impact_position[3] = {0, 0, 0}, position[3] = {0, 0, 0}, velocity[3] = {0, 0, 0};
    float launch_origin[3] = {0, 0, 0}, launch_velocity[3] = {0, 0, 0};
    bool live = false, spawn_pending = false, impacted = false, spawn_at_impact = false, despawned = false;
    bool owner_visual_suppressed = false, impact_requested = false;
    bool visual_started = false;
    ProjectileVisualState visual;  // the item presentation's side of the visual (`actor`)
};
// Free: not live and no visual object (the per-tick readers act on live slots and list the actors).
inline bool slot_free(const SpellProjectileSlot& slot) { return !slot.live && slot.actor == nullptr; }
using SpellProjectileSlots = SlotTable<SpellProjectileSlot, 32>;

}  // namespace VekMP
