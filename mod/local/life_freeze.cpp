/*
 * Holds the pawn by moving it back to a stored anchor on each call while a script freeze, a defeat
 * or a timed hold applies. The anchor and the hold deadlines live in the session, so one call
 * continues what the last began. The anchor is taken on the first held call and reused until
 * something invalidates it.
 */
#include "mod/local/life_freeze.hpp"

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

void apply_life_or_script_freeze(ServerSession& session, UObject* pawn, const LifeFreezeInputs& in) {
    FreezeAnchor& anchor = session.freeze_anchor;
    LocalLifeState& life = session.local_life;
    const bool defeated = life.lifeState != 0;
    if (in.riding) {
        // A position from before the ride must not pull the pawn back after it dismounts.
        anchor.valid = false;
        if (in.script_freeze || defeated) session.services().request_mount_recovery("life-or-script-freeze");
        return;
    }
    const std::uint64_t now = session.services().tick_ms();
    bool timed = false;
    if (life.hit_hold_until_ms != 0) {
        if (now < life.hit_hold_until_ms) {
            timed = true;
        } else {
            // Zero marks the hit hold as finished, so this branch runs once per hold. The anchor
            // stays if a script freeze or defeat still relies on it.
            life.hit_hold_until_ms = 0;
            if (!in.script_freeze && !defeated) anchor.valid = false;
        }
    }
    if (session.connected && now < life.life_hold_until_ms) timed = true;
    const bool hold_facing = in.script_freeze || defeated;
    if (!hold_facing && !timed) return;
    if (!is_live_object(pawn)) return;
    auto* actor = static_cast<AActor*>(pawn);
    if (!anchor.valid) {
        try {
            const FVector at = actor->K2_GetActorLocation();
            const FRotator rotation = actor->K2_GetActorRotation();
            anchor = {true, at.X, at.Y, at.Z, rotation.Yaw};
        } catch (...) {
            return;
        }
    }
    try {
        const FVector now_at = actor->K2_GetActorLocation();
        // Only a script freeze pins the height. Otherwise the current Z is kept, and below only
        // the horizontal velocity is zeroed, so a pawn hit in mid-air can still fall.
        const Vector3d target{anchor.x, anchor.y, in.script_freeze ? anchor.z : now_at.Z};
        if (!in.script_freeze) {
            UObject* movement = read_object_property(pawn, u"CharacterMovement");
            if (const auto velocity = read_vector3d_property(movement, u"Velocity")) {
                set_vector_property_by_name(movement, u"Velocity", Vector3d{0, 0, velocity->z});
            }
        }
        FHitResult hit{};
        bool result = false;
        if (!set_actor_location_checked(actor, target, false, hit, true, result)) throw std::runtime_error("location");
        // A purely timed hold leaves the player free to turn.
        if (hold_facing && !set_actor_rotation_checked(actor, Vector3d{0, anchor.yaw, 0}, false, result)) throw std::runtime_error("rotation");
    } catch (...) {
        // The next held call then takes a fresh anchor from wherever the pawn stands.
        anchor.valid = false;
        session.services().log("server Lua freeze anchor application failed");
    }
}

}  // namespace VekMP
