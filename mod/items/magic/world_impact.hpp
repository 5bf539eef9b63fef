// The world impact decision for the local game's end of one of the local player's own spell
// projectiles: drop it when stale, a fireball wave or really a player hit; else find the server
// projectile it belongs to (the nearest predicted position of the same cast and spell, within
// 1400 units for the ice block and 1800 for any other spell) and report it, or wait for one.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "mod/engine/engine_properties.hpp"
#include "mod/items/magic/projectile_visual_state.hpp"

namespace VekMP {

struct WorldImpactEvent {
    double x = 0, y = 0, z = 0;
    std::uint16_t spell = 0;
    std::uint32_t cast_id = 0;
    std::uint32_t projectile_id = 0;  // 0 when the local game gives none
    std::uint64_t time_ms = 0;        // tick count
};

enum class WorldImpactStep { wait, expired, dropped, wave_ignored, deferred_to_player, match_missed, send };

struct WorldImpactDecision {
    WorldImpactStep step = WorldImpactStep::wait;
    SpellProjectileSlot* record = nullptr;  // for `send`
    double distance = 0;                    // to the best record, when there is one
};

// `tick_now` is the event clock, `now_ms` the records' clock; `proxies` are the live remote
// proxies' locations.
WorldImpactDecision decide_world_impact(const WorldImpactEvent& event, std::span<SpellProjectileSlot> records,
                                        std::uint32_t local_player, std::span<const Vector3d> proxies, std::uint64_t tick_now,
                                        double now_ms);
// The magic status word of a step (empty for wait, dropped and send).
std::u16string_view world_impact_status(WorldImpactStep step);

}  // namespace VekMP
