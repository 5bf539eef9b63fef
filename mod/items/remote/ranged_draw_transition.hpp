// The hand a remote bow or crossbow shows while its ranged draw transition runs: the weapon
// leaves the back for the hand (draw) or the hand for the back (sheath) at the transition's hand
// switch offset. The transition itself is the record's (started by the ranged hand edges).
#pragma once

#include <cstdint>
#include <optional>

namespace VekMP {

struct RangedDrawTransition {
    bool active = false;
    bool draw = false;  // to the hand; else back from it
    std::uint8_t kind = 0;
    std::uint64_t start_ms = 0;  // tick ms
    std::uint32_t hand_switch_ms = 0, duration_ms = 0;  // from the start
};

// Whether the weapon is in the hand at `now_ms` (tick ms) by the transition, for the shown ranged
// weapon kind `kind`; nothing when the transition does not decide it, and then it is no longer
// active (a wrong kind, a start still ahead, no duration, or 150 ms past its end).
std::optional<bool> ranged_draw_transition_hand(RangedDrawTransition& transition, std::uint8_t kind, std::uint64_t now_ms);

}  // namespace VekMP
