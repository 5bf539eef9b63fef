// The ground under a point, found by sweeping the actor itself down from 400 units above it to
// 1400 units below it.
#pragma once

#include <optional>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// The actor's resting Z; absent for bad input, when nothing was hit, when it rests more than 100
// units above the point, or when it came to rest on the local pawn. The actor is left where the
// sweep ended (the caller places it afterwards).
std::optional<double> trace_ground_height(RC::Unreal::UObject* actor, double x, double y, double z, double radius, double half_height,
                                          RC::Unreal::UObject* local_pawn);

}  // namespace VekMP
