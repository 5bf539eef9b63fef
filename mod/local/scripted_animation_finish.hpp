#pragma once
// The end of a local scripted animation request (completed, stopped, failed for good or
// superseded): the held object is released after the animation's length and the local
// scripted-animation state returns to idle. The state belongs to the local scripted-animation
// presenter, which hands itself in through `ScriptedAnimationEndTarget`. Game thread only.

#include <cstdint>

namespace VekMP {

// What the finish does to the local scripted-animation state; the presenter implements it.
class ScriptedAnimationEndTarget {
public:
    virtual ~ScriptedAnimationEndTarget() = default;
    // The weak handle of the object the animation held (0 = none).
    virtual std::uint64_t held_object() const = 0;
    // Releases the object after `delay_ms` (the release queue caps the delay).
    virtual void queue_deferred_object_release(std::uint64_t handle, std::uint64_t delay_ms) = 0;
    virtual void add_completed() = 0;
    // The playing montage (montage, animation instance, owner, path), the pending and stop flags,
    // the timing fields, the revision and the request counters back to idle.
    virtual void clear_playing_state() = 0;
    // The request's failure count and fields and its name text.
    virtual void clear_request_identity() = 0;
    virtual void reset_attempts(float blend_seconds) = 0;
};

// The release delay of the held object: duration × 1000 + 50 ms (a negative or non-finite
// duration counts as 0).
std::uint64_t scripted_animation_release_delay_ms(float duration_seconds);

void schedule_scripted_animation_end(ScriptedAnimationEndTarget& state, bool count_completed, float duration_seconds,
                                     bool keep_request_identity);

}  // namespace VekMP
