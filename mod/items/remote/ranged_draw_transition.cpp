#include "mod/items/remote/ranged_draw_transition.hpp"

#include "mod/session/remote_player_state.hpp"

namespace VekMP {

namespace {
constexpr std::uint64_t kKeptAfterEndMs = 150;
}

std::optional<bool> ranged_draw_transition_hand(RemotePlayerState& r, std::uint8_t kind, std::uint64_t now_ms) {
    if (!r.socketTransitionActive) return std::nullopt;
    const std::uint64_t start = r.transitionStartMs, duration = r.transitionAnimMs;
    if ((kind != 7 && kind != 8) || kind != r.transitionKind || start > now_ms || duration == 0 || now_ms - start >= duration + kKeptAfterEndMs) {
        r.socketTransitionActive = false;
        return std::nullopt;
    }
    const std::uint64_t elapsed = now_ms - start;
    return r.transitionInHand ? elapsed >= r.transitionWindowMs : elapsed < r.transitionWindowMs;
}

}  // namespace VekMP
