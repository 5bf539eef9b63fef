/*
 * Ends a local scripted animation through the presenter's interface: the held object's release is
 * queued with a delay worked out from the animation's length, and only then is the playing state
 * cleared.
 */
#include "mod/local/scripted_animation_finish.hpp"

#include <cmath>
#include <limits>

namespace VekMP {

std::uint64_t scripted_animation_release_delay_ms(float duration_seconds) {
    // Widened to double before scaling, so a large duration cannot overflow; 1.5 s gives 1550.
    const double ms = static_cast<double>(duration_seconds) * 1000.0 + 50.0;
    if (!std::isfinite(ms) || ms < 50.0) return 50;
    // Far beyond any cap of the release queue; keeps the conversion defined.
    if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint64_t>(ms);
}

void schedule_scripted_animation_end(ScriptedAnimationEndTarget& state, bool count_completed, float duration_seconds,
                                     bool keep_request_identity) {
    // The handle is read before the clearing calls, so the release does not depend on what they
    // reset.
    state.queue_deferred_object_release(state.held_object(), scripted_animation_release_delay_ms(duration_seconds));
    if (count_completed) state.add_completed();
    state.clear_playing_state();
    if (!keep_request_identity) state.clear_request_identity();
    state.reset_attempts(0.15f);
}

}  // namespace VekMP
