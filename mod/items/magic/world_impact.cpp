/*
 * Decides in one pass what becomes of a local projectile impact, without changing the event or the
 * records. Cheap refusals come first (age, bad data, the ignored spell, a nearby player), then the
 * records are searched for the nearest one that fits. The caller repeats the call while the answer
 * is `wait`, until a record fits or the event grows too old.
 */
#include "mod/items/magic/world_impact.hpp"

#include <cmath>

#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/magic/projectile_motion.hpp"

namespace VekMP {

WorldImpactDecision decide_world_impact(const WorldImpactEvent& e, std::span<SpellProjectileSlot> records, std::uint32_t local_player,
                                        std::span<const Vector3d> proxies, std::uint64_t now, double now_ms) {
    const bool ice_block = e.spell == 11;
    const std::uint64_t window = ice_block ? 4000 : 1500;
    // An event time ahead of `now` is let through; without the first comparison the unsigned
    // subtraction would wrap to a huge age. Time 0 counts as expired.
    if (e.time_ms == 0 || (now > e.time_ms && now - e.time_ms > window)) return {WorldImpactStep::expired};
    const SpellEntry* spell = find_spell_by_id(e.spell);
    if (!std::isfinite(e.x) || !std::isfinite(e.y) || !std::isfinite(e.z) || spell == nullptr || (spell->flags & 0x3) != 0x3) {
        return {WorldImpactStep::dropped};
    }
    if (e.spell == 4) return {WorldImpactStep::wave_ignored};
    // A proxy claims the impact within 180 units horizontally (32400 is 180 squared) and 220
    // vertically of a point 90 above its location. The ice block skips this test.
    if (!ice_block) {
        for (const Vector3d& p : proxies) {
            const double dx = p.x - e.x, dy = p.y - e.y, dz = p.z + 90.0 - e.z;
            if (dx * dx + dy * dy <= 32400.0 && std::fabs(dz) <= 220.0) return {WorldImpactStep::deferred_to_player};
        }
    }
    SpellProjectileSlot* best = nullptr;
    double best_d2 = 0;
    for (SpellProjectileSlot& r : records) {
        if (!r.live || r.owner_id != local_player || local_player == 0 || r.projectile_id == 0 || r.cast_id == 0) continue;
        // The projectile id decides alone when the event has one; otherwise the cast id does. With
        // neither, spell and position choose.
        if (e.projectile_id != 0 ? r.projectile_id != e.projectile_id : e.cast_id != 0 && r.cast_id != e.cast_id) continue;
        if (!spells_match(r.spell_id, e.spell) || r.impacted || r.despawned || r.impact_requested) continue;
        const Vector3d at = projectile_position_at(r, now_ms, 0.2);
        const double d2 = (at.x - e.x) * (at.x - e.x) + (at.y - e.y) * (at.y - e.y) + (at.z - e.z) * (at.z - e.z);
        // On equal distances the earlier record stays.
        if (best == nullptr || d2 < best_d2) {
            best = &r;
            best_d2 = d2;
        }
    }
    // The limits are distances: compared with the squared distance as squares.
    const double limit = ice_block ? 1400.0 : 1800.0;
    // A record out of range is treated like none, as a later call may find it closer. For an
    // ordinary spell at time 10000, the answer is `wait` through 11200 and `match_missed` from
    // 11201.
    if (best == nullptr || best_d2 > limit * limit) {
        const std::uint64_t patience = ice_block ? 4000 : 1200;
        if (now > e.time_ms + patience) return {WorldImpactStep::match_missed};
        return {WorldImpactStep::wait};
    }
    // The record pointer leads into the caller's span and is valid only as long as that storage.
    return {WorldImpactStep::send, best, std::sqrt(best_d2)};
}

std::u16string_view world_impact_status(WorldImpactStep step) {
    switch (step) {
        case WorldImpactStep::expired: return u"world-impact-event-expired";
        case WorldImpactStep::wave_ignored: return u"world-impact-progressive-wave-ignored";
        case WorldImpactStep::deferred_to_player: return u"world-impact-deferred-to-player-hit";
        case WorldImpactStep::match_missed: return u"world-impact-projectile-match-missed";
        default: return {};
    }
}

}  // namespace VekMP
