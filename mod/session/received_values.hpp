#pragma once
// Checks of values the server sends before they reach a record or an engine transform.

#include <cmath>

namespace VekMP {

// Largest coordinate magnitude the mod accepts from the server (position commands, snapshots,
// impacts).
inline constexpr double kWorldCoordinateLimit = 100000000.0;

inline bool within_world(double x, double y, double z) {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && std::fabs(x) <= kWorldCoordinateLimit &&
           std::fabs(y) <= kWorldCoordinateLimit && std::fabs(z) <= kWorldCoordinateLimit;
}

}  // namespace VekMP
