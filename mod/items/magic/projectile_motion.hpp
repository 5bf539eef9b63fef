// The motion rules of the server's spell projectiles that presentation and world impacts share.
#pragma once

#include <cstdint>

#include "mod/engine/engine_properties.hpp"
#include "mod/items/magic/projectile_visual_state.hpp"

namespace VekMP {

// The two fire balls count as one spell.
bool spells_match(std::uint16_t a, std::uint16_t b);
// Predicted motion: base + velocity x clamp(elapsed, 0, max_seconds).
Vector3d projectile_position_at(const SpellProjectileSlot& record, double now_ms, double max_seconds);

}  // namespace VekMP
