// What the presentation keeps beside a spell projectile record: how its visual is shown (an
// effect component or a fallback sphere actor) and the blend out of the caster's hand.
#pragma once

#include <cstdint>

namespace VekMP {

struct ProjectileVisualState {
    bool fallback = false;  // the record's visual object is a sphere actor, not an effect component
    bool hand_off_active = false;
    float hand_off_start[3] = {0, 0, 0};
    double last_move_ms = 0;
    std::uint32_t updates = 0;
    bool invalidation_logged = false;
};

}  // namespace VekMP
