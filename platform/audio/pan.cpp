/*
 * Maps the pan to an angle from 0 to a quarter turn, whose cosine and sine keep left² + right² at
 * 1.
 */
#include <algorithm>
#include <cmath>

#include "platform/audio/audio_device.hpp"

namespace VekMP::Platform::Audio {

PanGains equal_power_pan(float pan) {
    // NaN would pass through the clamp, so it becomes the centre here.
    if (!std::isfinite(pan)) pan = 0.0f;
    pan = std::clamp(pan, -1.0f, 1.0f);
    const float angle = (pan + 1.0f) * 0.785398163397448f;
    return {std::cos(angle), std::sin(angle)};
}

}  // namespace VekMP::Platform::Audio
