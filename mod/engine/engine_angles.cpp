#include "mod/engine/engine_angles.hpp"

#include <cmath>

namespace VekMP {

double normalize_angle_degrees(double degrees) {
    if (std::isnan(degrees) || (degrees >= -180.0 && degrees <= 180.0)) return degrees;
    if (std::isinf(degrees)) return std::nan("");
    // A remainder instead of repeated steps, so huge values cost one operation.
    double r = std::fmod(degrees, 360.0);  // (-360, 360), sign of the input
    if (r > 180.0) r -= 360.0;
    if (r < -180.0) r += 360.0;
    return r;
}

double lerp_angle_degrees(double from, double to, double t) {
    double difference = normalize_angle_degrees(to - from);
    return normalize_angle_degrees(from + difference * t);
}

}  // namespace VekMP
