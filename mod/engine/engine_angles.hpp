// Angles in degrees, wrapped into [-180, 180].
#pragma once

namespace VekMP {

// 180 and -180 stay as they are; NaN is returned unchanged; infinities give NaN.
double normalize_angle_degrees(double degrees);
// From a towards b the shorter way, by factor t; the result wrapped into [-180, 180].
double lerp_angle_degrees(double from, double to, double t);

}  // namespace VekMP
