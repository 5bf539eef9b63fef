/*
 * Compares spell ids, with 5 and 6 interchangeable, and extrapolates projectiles: 50 ms after an
 * update, a speed of 1000 adds 50 units.
 */
#include "mod/items/magic/projectile_motion.hpp"

#include <algorithm>

namespace VekMP {

bool spells_match(std::uint16_t a, std::uint16_t b) { return a == b || (a == 5 && b == 6) || (a == 6 && b == 5); }

Vector3d projectile_position_at(const SpellProjectileSlot& r, double now, double max_seconds) {
    const double s = std::clamp((now - r.last_update_ms) / 1000.0, 0.0, max_seconds);
    return {r.position[0] + r.velocity[0] * s, r.position[1] + r.velocity[1] * s, r.position[2] + r.velocity[2] * s};
}

}  // namespace VekMP
