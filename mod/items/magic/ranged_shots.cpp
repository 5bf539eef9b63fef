/*
 * Shows the arrows and bolts of remote players by moving a plain static mesh actor along a path
 * extrapolated from each slot's last known position and velocity. Once per tick,
 * update_remote_ranged_shots walks the slots, ends expired shots, has update_projectile_visual
 * build a missing actor, and then places actor and trail where place_ranged_shot puts them. The
 * slot holds all state between ticks, including the retry time and the bow hand-off that the spawn
 * records and the placement blends away. Destroying the visual and freeing the slot are separate
 * steps, and the visual has to go first because freeing forgets the pointers.
 */
#include "mod/items/magic/ranged_shots.hpp"

#include <algorithm>
#include <cmath>

#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/combat/effect_calls.hpp"
#include "mod/engine/engine_actors.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

constexpr double kShotDegrees = 57.29577951308232;

void set_shot_status(const RangedShotContext& c, std::u16string_view word) {
    if (c.status != nullptr) *c.status = word;
}

// Null covers both a slot without an actor and a pointer whose object the engine has already
// destroyed, so callers treat the two alike. The stale pointer stays in the slot until
// destroy_projectile_visual clears it.
UObject* live_actor(RangedShotSlot& s) {
    auto* actor = static_cast<UObject*>(s.actor);
    return actor != nullptr && is_live_object(actor) ? actor : nullptr;
}

// Unit direction of a velocity and its length.
struct ShotDirection {
    double x = 0, y = 0, z = 0, speed = 0;
};
ShotDirection direction_of(const float v[3]) {
    ShotDirection d;
    d.speed = std::sqrt(static_cast<double>(v[0]) * v[0] + static_cast<double>(v[1]) * v[1] + static_cast<double>(v[2]) * v[2]);
    // Below this speed the direction stays zero, which avoids a division by zero and makes every
    // offset along the direction vanish.
    if (d.speed > 0.01) {
        d.x = v[0] / d.speed;
        d.y = v[1] / d.speed;
        d.z = v[2] / d.speed;
    }
    return d;
}

// Pitch comes from the climb against the horizontal speed, yaw from the horizontal part alone, and
// roll stays 0. A velocity of (300, 0, -300) gives pitch -45 and yaw 0; one straight down gives
// pitch -90, with yaw held at 0 because it has no heading.
Vector3d rotation_of(const float v[3]) {
    const double h = std::hypot(static_cast<double>(v[0]), static_cast<double>(v[1]));
    return {h > 0.01 || std::fabs(v[2]) > 0.01 ? std::atan2(static_cast<double>(v[2]), h) * kShotDegrees : 0.0,
            h > 0.01 ? std::atan2(static_cast<double>(v[1]), static_cast<double>(v[0])) * kShotDegrees : 0.0, 0.0};
}

void drop_trail(RangedShotVisual& v) {
    if (v.trail_component != nullptr && is_live_object(v.trail_component)) {
        call_ufunction_without_params(v.trail_component, u"Deactivate");
        destroy_component(v.trail_component);
    }
    v.trail_component = nullptr;
}

// Resetting the whole slot clears both active and actor, the two fields slot_free tests. The actor
// and trail must be destroyed beforehand, since their pointers are lost here.
void free_slot(RangedShotSlot& s) {
    s = RangedShotSlot{};
    s.weapon_kind = 7;
}

}  // namespace

// Extrapolates d seconds past the last known position under constant gravity. With gravity -735
// and d = 0.1 the shot drops an extra 0.5 * 735 * 0.01 = 3.675 units and its vertical speed falls
// by 73.5.
ShotPlacement place_ranged_shot(const RangedShotSlot& s, double d) {
    const double g = s.gravity;
    const double vx = s.velocity[0], vy = s.velocity[1], vz = s.velocity[2];
    ShotPlacement out;
    out.at = {s.position[0] + vx * d, s.position[1] + vy * d, s.position[2] + vz * d + 0.5 * g * d * d};
    const double h = std::hypot(vx, vy);
    // The vertical speed at time d, not at the last update, so the tail offset and the pitch
    // follow the curve of the flight.
    const double w = vz + g * d;
    const double speed = std::hypot(h, w);
    // An arrow's visual is placed by its tail, 90 units behind the tip.
    if (s.weapon_kind == 7 && speed > 0.01) {
        out.at.x -= vx / speed * 90.0;
        out.at.y -= vy / speed * 90.0;
        out.at.z -= w / speed * 90.0;
    }
    out.rotation = {h > 0.01 || std::fabs(w) > 0.01 ? std::atan2(w, h) * kShotDegrees : 0.0, h > 0.01 ? std::atan2(vy, vx) * kShotDegrees : 0.0,
                    0.0};
    return out;
}

// Also meant for slots whose actor is already gone: the trail is still dropped and the dead
// pointers are cleared. Retry time, failure count and hand-off fields are left alone, so the
// caller can schedule another attempt.
void destroy_projectile_visual(RangedShotSlot& s) {
    drop_trail(s.visual);
    if (UObject* actor = live_actor(s)) {
        auto* a = static_cast<AActor*>(actor);
        set_actor_hidden(a, true);
        set_actor_enable_collision(a, false);
        destroy_actor_quietly(a);
    }
    s.actor = nullptr;
    s.visual.mesh_component = nullptr;
}

// Makes one attempt to build the visual and returns true only when the actor shows its mesh; a
// missing trail does not count as failure. The caller sets the next retry before calling, and
// success resets it to 0.
bool update_projectile_visual(RangedShotSlot& s, const RangedShotContext& c) {
    if (!s.active || s.terminal || !is_live_object(c.local_pawn)) return false;
    UObject* mesh = s.weapon_kind == 8 ? c.bolt_mesh : c.arrow_mesh;
    UClass* actor_class = find_class_by_path(u"/Script/Engine.StaticMeshActor");
    if (!is_live_object(mesh) || actor_class == nullptr) return false;
    UObject* world = nullptr;
    try {
        world = c.local_pawn->GetWorld();
    } catch (...) {
    }
    // An exception from GetWorld leaves world null and so ends here as an ordinary failed attempt.
    if (!is_live_object(world)) return false;
    AActor* actor = nullptr;
    try {
        // The start: the origin (an arrow by its tail, 90 units back along its direction), or the
        // bow's hand-off position when the shot is the release the bow just presented.
        const bool bow = s.weapon_kind == 7;
        const ShotDirection dir = direction_of(s.launch_velocity);
        const double back = bow && dir.speed > 0.01 ? 90.0 : 0.0;
        Vector3d start{s.position[0] - dir.x * back, s.position[1] - dir.y * back, s.position[2] - dir.z * back};
        RangedShotVisual& v = s.visual;
        v.release_matched = false;
        const bool presented = s.owner_id == c.player_id && s.bow_shot_id != 0 && s.bow_shot_id == c.presented_shot;
        bool moved_start = false;
        // The release must lie between 602 ms before and 250 ms after tick_ms. With tick_ms at
        // 10000, releases from 9398 to 10250 match.
        if (bow && presented && c.presented_release_ms != 0 &&
            c.presented_release_ms + 602 >= c.tick_ms && c.presented_release_ms <= c.tick_ms + 250) {
            v.release_matched = true;
            const Vector3d hand{s.launch_origin[0] - dir.x * back, s.launch_origin[1] - dir.y * back, s.launch_origin[2] - dir.z * back};
            const double dx = hand.x - start.x, dy = hand.y - start.y, dz = hand.z - start.z;
            // 122500 is 350 units squared. A shot whose known position is already farther from its
            // launch origin starts there instead of jumping back to the bow.
            if (std::isfinite(hand.x) && std::isfinite(hand.y) && std::isfinite(hand.z) && dx * dx + dy * dy + dz * dz <= 122500.0) {
                // Equal points need no blend, so spawned_at_hand_off is later set only when the
                // start really moved.
                moved_start = hand.x != start.x || hand.y != start.y || hand.z != start.z;
                start = hand;
                v.hand_off_valid = true;
            }
        }
        const Vector3d facing = rotation_of(s.launch_velocity);
        const FVector at{start.x, start.y, start.z};
        const FRotator rotation{facing.x, facing.y, 0.0};
        actor = static_cast<UWorld*>(world)->SpawnActor(actor_class, &at, &rotation);
        if (actor == nullptr) return false;
        // The actor stays hidden until its mesh is set. Its own tick is off because
        // update_remote_ranged_shots moves it.
        set_actor_hidden(actor, true);
        set_actor_enable_collision(actor, false);
        actor->SetActorTickEnabled(false);
        // Stored before the remaining setup so that the failure paths below can find and destroy
        // the half-built actor.
        s.actor = actor;
        UObject* shown = nullptr;
        for (UObject* component : list_components_of_class(actor, u"/Script/Engine.StaticMeshComponent")) {
            if (!set_static_mesh(component, mesh)) continue;
            shown = component;
            break;
        }
        if (shown == nullptr) {
            destroy_projectile_visual(s);
            return false;
        }
        set_vector_property_by_name(shown, u"RelativeScale3D", {1.35, 1.35, 1.35});
        // Larger bounds keep the small mesh from being culled too early at the edge of the view.
        set_float_property_by_name(shown, u"BoundsScale", 4.0);
        set_bool_property_by_name(shown, u"bHiddenInGame", false);
        set_bool_property_by_name(shown, u"bVisible", true);
        set_bool_property_by_name(shown, u"bRenderInMainPass", true);
        set_bool_property_by_name(shown, u"bRenderInDepthPass", true);
        call_ufunction_with_bool_params(shown, u"SetHiddenInGame", u"NewHidden", false, u"bPropagateToChildren", false);
        call_ufunction_with_bool_params(shown, u"SetVisibility", u"bNewVisibility", true, u"bPropagateToChildren", false);
        // The properties above were written directly, which does not notify the renderer, so
        // bounds and render state are refreshed by hand.
        call_ufunction_without_params(shown, u"UpdateBounds");
        call_ufunction_without_params(shown, u"MarkRenderStateDirty");
        call_ufunction_without_params(shown, u"MarkRenderTransformDirty");
        if (c.protect) c.protect(actor);
        v.spawned_at_hand_off = moved_start;
        if (moved_start) {
            v.hand_off_start[0] = static_cast<float>(start.x);
            v.hand_off_start[1] = static_cast<float>(start.y);
            v.hand_off_start[2] = static_cast<float>(start.z);
        }
        // The arrow on the bow leaves with the shot of the presented release.
        if (presented) {
            // Done only after the mesh was accepted, so a spawn that fails earlier leaves the held
            // arrow on the bow. This needs matching ids only, not the time window checked above.
            if (c.release_held_arrow) c.release_held_arrow();
            v.hand_off_taken = true;
        }
        set_actor_hidden(actor, false);
        v.mesh_component = shown;
        drop_trail(v);
        // The trail, one unit behind an arrow's start.
        if (c.trail_system != nullptr && is_live_object(c.trail_system)) {
            const double tail = bow ? 1.0 : 0.0;
            UObject* trail = spawn_niagara_at_location(c.local_pawn, c.trail_system,
                                                       {start.x - dir.x * tail, start.y - dir.y * tail, start.z - dir.z * tail}, facing,
                                                       {1, 1, 1}, false, true);
            if (trail != nullptr) {
                set_niagara_float(trail, u"User.Alpha", 0.15f);
                set_niagara_float(trail, u"User.length", 0.25f);
                set_niagara_float(trail, u"User.Width", 5.0f);
                v.trail_component = trail;
                if (c.counters != nullptr) ++c.counters->trail_spawns;
            } else if (c.counters != nullptr) {
                ++c.counters->trail_failures;
            }
        }
        s.spawn_pending = false;
        v.retry_ms = 0;
        v.spawned_ms = c.now_ms;
        if (c.counters != nullptr) ++c.counters->visual_spawns;
        set_shot_status(c, u"projectile-visual-spawned");
        return true;
    } catch (...) {
        destroy_projectile_visual(s);
        ++s.visual.failures;
        set_shot_status(c, u"projectile-visual-spawn-exception");
        return false;
    }
}

void update_remote_ranged_shots(RangedShotSlots& shots, const RangedShotContext& c) {
    const double t = c.now_ms;
    for (RangedShotSlot& s : shots) {
        if (!s.active) continue;
        // An expires_at_ms of 0 means the shot does not expire by time.
        if (!s.terminal && s.expires_at_ms > 0 && t >= s.expires_at_ms) {
            s.spawn_pending = false;
            s.terminal = true;
            s.visual.retry_ms = 0;
            // Setting the expiry to now makes the terminal branch below remove a live visual in
            // this same tick, while the slot stays taken for 2 more seconds. A shot expiring at
            // 10000 is freed on the first tick at or after 12000.
            s.expires_at_ms = t;
            s.fade_out_at_ms = t + 2000.0;
        }
        UObject* actor = live_actor(s);
        if (s.terminal) {
            if (actor == nullptr) {
                if (t >= s.fade_out_at_ms) {
                    destroy_projectile_visual(s);
                    free_slot(s);
                }
                continue;
            }
            // A shot that became terminal with its expiry still ahead keeps its visual, held at
            // the last position, until that time.
            if (t >= s.expires_at_ms) {
                destroy_projectile_visual(s);
                continue;
            }
        } else if (actor == nullptr) {
            const double retry = s.visual.retry_ms;
            // The actor is gone, but its trail may still exist, so the leftovers are cleared
            // before a new visual is built.
            destroy_projectile_visual(s);
            s.spawn_pending = true;
            if (retry == 0 || t >= retry) {
                // Set before the attempt, so a failure waits 250 ms instead of spawning again
                // every tick.
                s.visual.retry_ms = t + 250.0;
                if (!update_projectile_visual(s, c)) {
                    ++s.visual.failures;
                    if (c.counters != nullptr) ++c.counters->visual_failures;
                }
            }
            // A successful spawn stored a new actor, which is then placed in this same tick.
            actor = live_actor(s);
            if (actor == nullptr) continue;
        }
        // Extrapolation stops after 0.1 s without an update, so a silent shot halts instead of
        // flying on. An update 40 ms old gives d = 0.04; a terminal shot uses 0.
        const double d = s.terminal ? 0.0 : std::clamp((t - s.last_update_ms) / 1000.0, 0.0, 0.1);
        // A placement the engine refused: the visual goes, a running shot tries again in 500 ms.
        const auto placement_failed = [&] {
            destroy_projectile_visual(s);
            if (!s.terminal) {
                s.spawn_pending = true;
                s.visual.retry_ms = t + 500.0;
            }
            ++s.visual.failures;
            if (c.counters != nullptr) ++c.counters->visual_failures;
        };
        try {
            ShotPlacement p = place_ranged_shot(s, d);
            // An arrow that left the bow blends from there onto its path within 125 ms.
            RangedShotVisual& v = s.visual;
            if (s.weapon_kind == 7 && v.spawned_at_hand_off && v.spawned_ms > 0) {
                const double k = std::clamp((t - v.spawned_ms) / 125.0, 0.0, 1.0);
                // A smooth step from 0 to 1 that starts and ends gently: after 31.25 ms k is 0.25
                // and the weight about 0.16, after 62.5 ms both are 0.5. The target is the moving
                // path point, so the arrow joins its path without a jump.
                const double weight = t < v.spawned_ms ? 0.0 : (3.0 - 2.0 * k) * k * k;
                p.at.x = v.hand_off_start[0] + (p.at.x - v.hand_off_start[0]) * weight;
                p.at.y = v.hand_off_start[1] + (p.at.y - v.hand_off_start[1]) * weight;
                p.at.z = v.hand_off_start[2] + (p.at.z - v.hand_off_start[2]) * weight;
                if (weight >= 1.0) v.spawned_at_hand_off = false;
            }
            auto* a = static_cast<AActor*>(actor);
            set_actor_hidden(a, false);
            set_actor_enable_collision(a, false);
            FHitResult hit{};
            bool moved = false;
            bool turned = false;
            if (!set_actor_location_checked(a, p.at, false, hit, true, moved) || !set_actor_rotation_checked(a, p.rotation, false, turned)) {
                placement_failed();
                continue;
            }
            // The trail rides with the arrow, one unit behind it.
            if (v.trail_component != nullptr && is_live_object(v.trail_component)) {
                // Recomputes the velocity at time d so the trail sits behind the arrow's current
                // direction. The offset starts from the blended position and therefore also holds
                // during the hand-off.
                const double w = s.velocity[2] + s.gravity * d;
                const double h = std::hypot(static_cast<double>(s.velocity[0]), static_cast<double>(s.velocity[1]));
                const double speed = std::hypot(h, w);
                Vector3d trail = p.at;
                if (s.weapon_kind == 7 && speed > 0.01) {
                    trail.x -= s.velocity[0] / speed;
                    trail.y -= s.velocity[1] / speed;
                    trail.z -= w / speed;
                }
                set_world_location(v.trail_component, trail);
            }
        } catch (...) {
            placement_failed();
        }
    }
}

}  // namespace VekMP
