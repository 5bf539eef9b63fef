/*
 * Shows the blood of one queued hit: it finds the struck actor from the packet, picks a point on
 * its body, registers the hit on the local player's blood component and spawns a splash. The
 * splash depends on a live asset and a per-second budget, so the registration is tracked apart
 * from it in the queue entry.
 */
#include "mod/items/combat/hit_blood.hpp"

#include <cmath>
#include <cstring>

#include "mod/engine/engine_visuals.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/combat/effect_calls.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Copied bytewise because the offsets used, such as 54, are not multiples of four. The caller must
// keep offset + 4 within the packet.
float read_float(const PendingHitEffect& entry, std::size_t offset) {
    float value;
    std::memcpy(&value, entry.packet.data() + offset, sizeof value);
    return value;
}

}  // namespace

bool play_hit_blood(PendingHitEffect& entry, HitEffectQueue& queue, const HitBloodPort& port) {
    std::uint32_t target_id;
    std::memcpy(&target_id, entry.packet.data() + 11, sizeof target_id);
    // Id 0 never counts as local, even while local_player_id still has its default of 0.
    const bool local = target_id != 0 && target_id == port.local_player_id;
    UObject* actor = local ? port.local_pawn : (port.proxy_actor ? port.proxy_actor(target_id) : nullptr);
    if (!is_live_object(actor)) return false;

    // The packet position is the last resort. It is replaced by a point 25 units above the actor's
    // location, and that by the spine socket; if an engine call throws, the best point so far
    // stays.
    Vector3d position{read_float(entry, 54), read_float(entry, 58), read_float(entry, 62)};
    UObject* mesh = nullptr;
    try {
        const FVector at = static_cast<AActor*>(actor)->K2_GetActorLocation();
        if (std::isfinite(at.X) && std::isfinite(at.Y) && std::isfinite(at.Z)) {
            position = {at.X, at.Y, at.Z + 25.0};
            mesh = port.body_mesh ? port.body_mesh(actor, local) : nullptr;
            if (const std::optional<Vector3d> socket = get_socket_location(mesh, u"spine_03")) {
                const double dx = socket->x - at.X, dy = socket->y - at.Y, dz = socket->z - at.Z;
                // 62500 is 250 squared: a socket more than 250 units from the actor is not
                // believed.
                if (dx * dx + dy * dy + dz * dz <= 62500.0) position = *socket;
            }
        }
    } catch (...) {
    }
    const float severity = hit_blood_severity(entry.packet.data());

    if (!entry.native_blood_registered && local) {
        UObject* blood = call_object_getter(actor, u"GetThalozBloodComponent");
        if (is_live_object(blood) &&
            call_ufunction_vector_float_params(blood, u"RegisterHit", position, hit_blood_size(severity), severity)) {
            ++queue.counters.bloodNativeFxStarted;
        }
    }
    // Set even when nothing was registered, and before the splash can fail, so a second call with
    // the same entry does not register the hit twice.
    entry.native_blood_registered = true;

    auto* splash = static_cast<UObject*>(queue.splash_asset);
    // The local pawn serves as world context for the spawn, so it is needed for remote targets as
    // well.
    if (!is_live_object(port.local_pawn) || !is_live_object(splash)) return false;
    if (port.now_ms < queue.splash_window_ms || port.now_ms - queue.splash_window_ms >= 1000) {
        queue.splash_window_ms = port.now_ms;
        queue.splashes_in_window = 0;
    }
    if (queue.splashes_in_window >= kHitSplashesPerSecond) return false;
    const float scale = hit_splash_scale(severity);
    UObject* spawned = spawn_niagara_at_location(port.local_pawn, splash, position,
                                                 Vector3d{0.0, hit_splash_yaw_degrees(entry.packet.data()), 0.0},
                                                 Vector3d{scale, scale, scale}, true, true);
    if (!is_live_object(spawned)) return false;
    // Counted only after a successful spawn, so failed attempts leave the budget untouched.
    ++queue.splashes_in_window;
    ++queue.counters.bloodSplashFxStarted;
    return true;
}

}  // namespace VekMP
