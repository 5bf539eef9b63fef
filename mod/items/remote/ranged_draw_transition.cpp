/*
 * Works out from the elapsed time on which side of the hand switch a ranged draw or sheath stands,
 * and ends the transition once it no longer applies.
 */
#include "mod/items/remote/ranged_draw_transition.hpp"

namespace VekMP {

namespace {
constexpr std::uint64_t kKeptAfterEndMs = 150;
}

std::optional<bool> ranged_draw_transition_hand(RangedDrawTransition& t, std::uint8_t kind, std::uint64_t now_ms) {
    if (!t.active) return std::nullopt;
    // The start is compared before the subtraction, which is unsigned and would wrap for a start
    // still ahead.
    if ((kind != 7 && kind != 8) || kind != t.kind || t.start_ms > now_ms || t.duration_ms == 0 ||
        now_ms - t.start_ms >= std::uint64_t{t.duration_ms} + kKeptAfterEndMs) {
        t.active = false;
        return std::nullopt;
    }
    const std::uint64_t elapsed = now_ms - t.start_ms;
    return t.draw ? elapsed >= t.hand_switch_ms : elapsed < t.hand_switch_ms;
}

}  // namespace VekMP
