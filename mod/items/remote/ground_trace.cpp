/*
 * Uses the actor as its own probe: it is lifted above the point, swept down, and its resting
 * height is read back and checked. A height that fails a check gives no result, but the actor has
 * already been moved by then.
 */
#include "mod/items/remote/ground_trace.hpp"

#include <algorithm>
#include <cmath>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "modhost/actor.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::AActor;
using RC::Unreal::UObject;

std::optional<double> trace_ground_height(UObject* actor, double x, double y, double z, double radius, double half_height,
                                          UObject* local_pawn) {
    if (!is_live_object(actor) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !std::isfinite(radius) ||
        !std::isfinite(half_height) || radius <= 0 || half_height <= 0) {
        return std::nullopt;
    }
    auto* a = static_cast<AActor*>(actor);
    // The sweep needs the actor's collision to be stopped by anything.
    if (!set_actor_enable_collision(a, true)) return std::nullopt;
    RC::Unreal::FHitResult hit;
    bool engine = false;
    std::optional<double> rest;
    // The first move jumps to the start without sweeping; the second sweeps down to the far end.
    if (set_actor_location_checked(a, {x, y, z + 400}, false, hit, true, engine) &&
        set_actor_location_checked(a, {x, y, z - 1400}, true, hit, true, engine)) {
        try {
            const auto at = RC::Unreal::ActorHelpers::K2_GetActorLocation(a);
            if (std::isfinite(at.Z)) rest = at.Z;
        } catch (...) {
        }
    }
    if (!set_actor_enable_collision(a, true) || !rest) return std::nullopt;
    const double g = *rest;
    // Resting within 5 units of the sweep's end means nothing stopped it. For z 1000 the end is
    // -400, so -395 and below are refused.
    if (g <= z - 1400 + 5 || g > z + 400 + 5) return std::nullopt;
    if (is_live_object(local_pawn) && local_pawn != actor) {
        try {
            const auto pawn = RC::Unreal::ActorHelpers::K2_GetActorLocation(static_cast<AActor*>(local_pawn));
            const double d = std::hypot(pawn.X - x, pawn.Y - y);
            // Compares with the height the actor would have standing on the pawn. With the pawn at
            // Z 0 and half height 40 that is 130 with a tolerance of 30, so 100 to 160 is refused
            // when horizontally close. If the pawn's location cannot be read, this test is
            // skipped.
            if (d <= radius + 54 && std::fabs(g - (pawn.Z + 90 + half_height)) <= std::clamp(0.25 * half_height + 20, 30.0, 60.0))
                return std::nullopt;
        } catch (...) {
        }
    }
    if (g - z > 100) return std::nullopt;
    return g;
}

}  // namespace VekMP

