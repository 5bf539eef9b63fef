/*
 * Shows a live projectile record as a Niagara component or, failing that, as a sphere mesh actor,
 * and moves it on each pass. present_spell_projectile drives the rest: it gives way to the local
 * game's own projectile, spawns when a start is pending and due, places the visual, and clears the
 * record at its expiry. spawn_projectile_visual tries the effect before the sphere, and
 * stamp_visual notes the start time from which the blends are measured. The record's actor pointer
 * holds either kind of object and visual.fallback tells which, so the two must change together.
 */
#include "mod/items/magic/projectile_visuals.hpp"

#include <algorithm>
#include <cmath>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/base/line_fold.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/combat/effect_calls.hpp"
#include "mod/items/magic/spell_visuals.hpp"
#include "mod/engine/engine_actors.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

constexpr double kProjectileDegrees = 57.29577951308232;

std::string n(std::uint64_t v) { return std::to_string(v); }
std::string fixed(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}
const char* yes(bool v) { return v ? "true" : "false"; }

void projectile_visuals_set_status(const ProjectileVisualContext& c, std::u16string_view word) {
    if (c.status != nullptr) *c.status = word;
}
void log(const ProjectileVisualContext& c, const std::string& line) {
    if (c.log) c.log(line);
}
// A line a flood repeats (one per projectile): one a second, with the count of those left out.
void log_folded(const ProjectileVisualContext& c, std::string_view key, const std::string& line) {
    if (c.log) write_folded(key, line, [&c](const std::string& text) { c.log(text); });
}

// Eases in and out between 0 and 1: 0.25 gives about 0.156 and 0.5 gives 0.5. The input must
// already lie within 0 and 1, which the callers ensure with a clamp.
double smooth(double u) { return (3.0 - 2.0 * u) * u * u; }

// The engine can destroy the object while the record still points at it. A stale pointer is
// dropped here, and the null result is what lets present_spell_projectile notice the loss and ask
// for a new visual.
UObject* visual_object(SpellProjectileSlot& r) {
    auto* object = static_cast<UObject*>(r.actor);
    if (object != nullptr && !is_live_object(object)) {
        r.actor = nullptr;
        return nullptr;
    }
    return object;
}

// The fallback flag decides which type the pointer is cast to, so it must still describe the
// current object when this runs. The pointer and the flag are reset even when the object was
// already gone.
void destroy_visual(SpellProjectileSlot& r) {
    UObject* object = visual_object(r);
    if (object != nullptr) {
        if (r.visual.fallback) {
            auto* actor = static_cast<AActor*>(object);
            set_actor_hidden(actor, true);
            set_actor_enable_collision(actor, false);
            destroy_actor_quietly(actor);
        } else {
            call_ufunction_without_params(object, u"Deactivate");
            destroy_component(object);
        }
    }
    r.actor = nullptr;
    r.visual.fallback = false;
}

// Closes a spawn: the pending mark goes, and the start time is set to now. A late visual also gets
// at least 420 ms to live, because its flight to the impact point takes 180 ms: started at 10000
// with an expiry of 10100, it stays until 10420.
void stamp_visual(SpellProjectileSlot& r, const ProjectileVisualContext& c, bool late) {
    r.spawn_pending = false;
    r.visual_started = true;
    r.fade = c.now_ms;  // the visual spawn time
    r.visual.last_move_ms = 0;
    r.visual.updates = 0;
    r.visual.invalidation_logged = false;
    if (late) {
        if (c.counters != nullptr) ++c.counters->lateVisualSpawns;
        r.expires_at_ms = std::max(r.expires_at_ms, r.fade + 420.0);
    }
}

bool spawn_sphere(SpellProjectileSlot& r, const ProjectileVisualContext& c, UObject* world, const Vector3d& start, bool late) {
    UClass* actor_class = find_class_by_path(u"/Script/Engine.StaticMeshActor");
    UClass* component_class = find_class_by_path(u"/Script/Engine.StaticMeshComponent");
    UObject* sphere = load_soft_object_path(u"/Engine/BasicShapes/Sphere.Sphere");
    // Everything the sphere needs is found before the actor is spawned, so a failure up to here
    // leaves nothing to undo.
    if (actor_class == nullptr || component_class == nullptr || !is_live_object(sphere)) return false;
    const FVector at{start.x, start.y, start.z};
    const FRotator rotation{};
    auto* actor = static_cast<UWorld*>(world)->SpawnActor(actor_class, &at, &rotation);
    if (actor == nullptr) return false;
    // The actor is recorded at once, so that an exception in the setup below lets the caller's
    // catch block destroy it.
    r.actor = actor;
    r.visual.fallback = true;
    set_actor_hidden(actor, false);
    set_actor_enable_collision(actor, false);
    actor->SetActorTickEnabled(false);
    // The divisor is the radius of the engine's basic sphere. The default radius of 24 gives 0.48,
    // and the limits of 0.12 and 1.25 are reached at radii of 6 and 62.5.
    const double scale = std::clamp(static_cast<double>(r.scale) / 50.0, 0.12, 1.25);
    if (UObject* root = read_object_property(actor, u"RootComponent")) set_vector_property_by_name(root, u"RelativeScale3D", {scale, scale, scale});
    int took = 0;
    for (UObject* component : list_components_of_class(actor, u"/Script/Engine.StaticMeshComponent")) {
        // The property is written directly only when the setter refuses the mesh. A component that
        // takes neither is skipped and does not count.
        if (!set_static_mesh(component, sphere) && !set_pointer_property_by_name(component, u"StaticMesh", sphere)) continue;
        ++took;
        set_bool_property_by_name(component, u"bHiddenInGame", false);
        set_bool_property_by_name(component, u"bVisible", true);
        set_bool_property_by_name(component, u"bRenderInMainPass", true);
        set_bool_property_by_name(component, u"bRenderInDepthPass", true);
        set_float_property_by_name(component, u"BoundsScale", 4.0);
        set_vector_property_by_name(component, u"RelativeScale3D", {1.35, 1.35, 1.35});
        call_ufunction_with_bool_params(component, u"SetHiddenInGame", u"NewHidden", false, u"bPropagateToChildren", false);
        call_ufunction_with_bool_params(component, u"SetVisibility", u"bNewVisibility", true, u"bPropagateToChildren", false);
    }
    // An actor without a mesh would be recorded as a visual though nothing can be seen, so it is
    // destroyed and the spawn reported as failed, which leads to another try.
    if (took == 0) {
        destroy_visual(r);
        log(c, "magic: projectile visual rejected because no component accepted the sphere mesh");
        return false;
    }
    if (c.protect) c.protect(actor);
    stamp_visual(r, c, late);
    projectile_visuals_set_status(c, u"projectile-visual-spawned");
    log_folded(c, "projectile-visual-spawned", "magic: projectile visual spawned id=" + n(r.projectile_id) + " owner=" + n(r.owner_id) +
                                                   " spell=" + n(r.spell_id) + " backend=sphere-fallback");
    return true;
}

}  // namespace

// Pitch, yaw and roll in degrees. A direction without horizontal speed has no meaningful yaw and
// gets 0: a velocity of (0, 0, 500) gives a pitch of 90, and a zero velocity gives no rotation at
// all.
Vector3d rotation_of_velocity(double vx, double vy, double vz) {
    const double h = std::hypot(vx, vy);
    const double yaw = h > 0.01 ? std::atan2(vy, vx) * kProjectileDegrees : 0.0;
    const double pitch = h > 0.01 || std::fabs(vz) > 0.01 ? std::atan2(vz, h) * kProjectileDegrees : 0.0;
    return {pitch, yaw, 0.0};
}

float projectile_scale_multiplier(std::uint16_t spell, std::uint8_t level, float radius) {
    const SpellCastVisualEntry* row = find_spell_cast_visual(spell);
    double scale = row != nullptr ? row->projectile_scale : 1.65;
    // Spells 2 and 5 keep the scale of their row; the others grow with radius or level, whichever
    // gives more. The level factor is at least 1, so a radius below the base never shrinks the
    // effect. At level 3 with the base radius the factor is 1.16, which turns a row scale of 1.65
    // into about 1.91.
    if (spell != 2 && spell != 5) {
        double ratio = 1.0;
        const SpellEntry* entry = find_spell_by_id(spell);
        if (entry != nullptr && entry->base_radius > 0.001f && std::isfinite(radius)) ratio = radius / entry->base_radius;
        const double by_level = 1.0 + 0.08 * (std::max<int>(level, 1) - 1);
        scale *= std::clamp(std::max(ratio, by_level), 0.85, 1.65);
    }
    return static_cast<float>(scale);
}

// True means that the record now holds a visible object; false leaves the timing of the next try
// to the caller.
bool spawn_projectile_visual(SpellProjectileSlot& r, const ProjectileVisualContext& c) {
    if (!r.live || r.owner_visual_suppressed || !is_live_object(c.local_pawn)) return false;
    UObject* world = nullptr;
    try {
        world = c.local_pawn->GetWorld();
    } catch (...) {
    }
    if (!is_live_object(world)) return false;
    try {
        // The impact came before any visual was shown. The visual then starts at the launch origin
        // with the launch velocity, so that present_spell_projectile can still play a short flight
        // to the impact point.
        const bool late = r.impacted && r.spawn_at_impact && !r.visual_started;
        Vector3d start{r.position[0], r.position[1], r.position[2]};
        Vector3d velocity{r.velocity[0], r.velocity[1], r.velocity[2]};
        if (late) {
            start = {r.launch_origin[0], r.launch_origin[1], r.launch_origin[2]};
            velocity = {r.launch_velocity[0], r.launch_velocity[1], r.launch_velocity[2]};
        }
        // The hand-off is worked out anew on each try, so a start point left by an earlier visual
        // cannot carry over.
        r.visual.hand_off_active = false;
        r.visual.hand_off_start[0] = static_cast<float>(start.x);
        r.visual.hand_off_start[1] = static_cast<float>(start.y);
        r.visual.hand_off_start[2] = static_cast<float>(start.z);
        const SpellCastVisualEntry* row = find_spell_cast_visual(r.spell_id);
        if (!late && row != nullptr && c.caster_mesh) {
            if (UObject* mesh = c.caster_mesh(r.owner_id)) {
                if (const std::optional<Vector3d> hand = get_socket_location(mesh, row->hand_socket)) {
                    const double dx = hand->x - r.position[0], dy = hand->y - r.position[1], dz = hand->z - r.position[2];
                    // The limit is 350 units squared, which saves the square root. A hand 300 by
                    // 100 units away gives 100000 and is used; beyond 350 units the blend would
                    // visibly drag the projectile across the scene, so it starts at its own
                    // position.
                    if (dx * dx + dy * dy + dz * dz <= 122500.0) {
                        r.visual.hand_off_start[0] = static_cast<float>(hand->x);
                        r.visual.hand_off_start[1] = static_cast<float>(hand->y);
                        r.visual.hand_off_start[2] = static_cast<float>(hand->z);
                        r.visual.hand_off_active = true;
                        if (c.counters != nullptr) ++c.counters->handAnchors;
                    }
                }
            }
        }
        if (r.visual.hand_off_active) start = {r.visual.hand_off_start[0], r.visual.hand_off_start[1], r.visual.hand_off_start[2]};

        UObject* system = c.assets != nullptr ? projectile_effect_of(*c.assets, r.spell_id, c.now_ms) : nullptr;
        if (is_live_object(system)) {
            UObject* component = spawn_niagara_at_location(c.local_pawn, system, start,
                                                           rotation_of_velocity(velocity.x, velocity.y, velocity.z), {1, 1, 1},
                                                           false, false);
            if (is_live_object(component)) {
                const float multiplier = projectile_scale_multiplier(r.spell_id, r.level, r.scale);
                // With automatic destruction off, the component's end is left to destroy_visual.
                // This and the following settings come before Activate, so the effect restarts
                // with its scale and visibility in place. Their results only go to the log; the
                // activation alone decides between success and fallback.
                const bool auto_off = call_ufunction_with_bool_params(component, u"SetAutoDestroy", u"bInAutoDestroy", false);
                const bool scaled = set_niagara_float(component, u"User.Scale_Multiplier", multiplier);
                const bool scalability = call_ufunction_with_bool_params(component, u"SetAllowScalability", u"bAllow", false);
                const bool local = call_ufunction_with_bool_params(component, u"SetForceLocalPlayerEffect", u"bIsPlayerEffect", true);
                const bool rendering = call_ufunction_with_bool_params(component, u"SetRenderingEnabled", u"bInRenderingEnabled", true);
                const bool unpaused = call_ufunction_with_bool_params(component, u"SetPaused", u"bInPaused", false);
                call_ufunction_with_bool_params(component, u"SetHiddenInGame", u"NewHidden", false, u"bPropagateToChildren", false);
                call_ufunction_with_bool_params(component, u"SetVisibility", u"bNewVisibility", true, u"bPropagateToChildren", false);
                const bool activated = call_ufunction_with_bool_params(component, u"Activate", u"bReset", true);
                // A visual the record still holds is removed only now that its replacement is
                // live, and before the pointer is overwritten, which would lose it.
                destroy_visual(r);
                r.actor = component;
                r.visual.fallback = false;
                stamp_visual(r, c, late);
                if (c.counters != nullptr) ++c.counters->projectileNiagaraSpawns;
                projectile_visuals_set_status(c, u"projectile-niagara-visual-spawned");
                log_folded(c, "projectile-visual-spawned", "magic: projectile visual spawned id=" + n(r.projectile_id) + " owner=" + n(r.owner_id) + " spell=" +
                           n(r.spell_id) + " backend=niagara scale=" + fixed(multiplier) + " scaleApplied=" + yes(scaled) +
                           " autoDestroyOff=" + yes(auto_off) + " scalabilityOff=" + yes(scalability) + " localPlayerEffect=" +
                           yes(local) + " renderingEnabled=" + yes(rendering) + " unpaused=" + yes(unpaused) +
                           " activated=" + yes(activated));
                if (activated) {
                    // The loop sound is attached only to an activated effect; the sphere fallback
                    // plays none.
                    if (c.loop_sound) play_fmod_event_attached(c.loop_sound(r.spell_id), component);
                    return true;
                }
                // stamp_visual has already marked the spawn as done, so that is taken back here.
                // If the sphere fails as well, the pending mark makes a later pass try again.
                r.actor = nullptr;
                r.spawn_pending = true;
                if (c.counters != nullptr) ++c.counters->visualSpawnFailures;
                projectile_visuals_set_status(c, u"projectile-niagara-activation-failed");
                call_ufunction_without_params(component, u"Deactivate");
                destroy_component(component);
            } else if (c.counters != nullptr) {
                ++c.counters->visualSpawnFailures;
            }
        }
        // Reached when the effect asset is missing, when no live component came back, and when the
        // activation failed.
        return spawn_sphere(r, c, world, start, late);
    } catch (...) {
        destroy_visual(r);
        projectile_visuals_set_status(c, u"projectile-visual-spawn-exception");
        log(c, "magic: projectile visual spawn threw an exception");
        return false;
    }
}

// The visual goes first, because the reset of the record drops the only pointer kept here.
void clear_spell_projectile(SpellProjectileSlot& r) {
    destroy_visual(r);
    r = SpellProjectileSlot{};
}

void present_spell_projectile(SpellProjectileSlot& r, const ProjectileVisualContext& c) {
    if (!r.live) return;
    const double now = c.now_ms;
    // The local game's own projectile of this spell was seen: the mod shows nothing of its own.
    if (c.local_records && r.spawn_pending && now >= r.visual_start_deadline_ms && c.native_spawn_ms != 0 &&
        c.tick_ms >= c.native_spawn_ms && c.tick_ms - c.native_spawn_ms <= 3000 && spells_match(c.native_spawn_spell, r.spell_id)) {
        // The sighting counts for 3000 ms on the tick clock: one at 10000 matches up to 13000.
        // Since a pending start is required, a visual that the mod already shows is not withdrawn
        // by this.
        r.owner_visual_suppressed = true;
        r.spawn_pending = false;
        if (c.counters != nullptr) ++c.counters->ownerNativeSuppressions;
        projectile_visuals_set_status(c, u"projectile-owner-native-visual-confirmed");
    }
    // A suppressed record stays in its slot without a visual until it is despawned or expires, so
    // it is not presented again meanwhile.
    if (r.owner_visual_suppressed) {
        if (r.despawned || now >= r.expires_at_ms) clear_spell_projectile(r);
        return;
    }
    if (r.spawn_pending && now >= r.visual_start_deadline_ms) {
        // Both values are read before the spawn, which sets visual_started and whose failure moves
        // the deadline. A deadline of 0 marks the first try, because each failure sets a later
        // one.
        const bool had_visual = r.visual_started;
        const bool first_try = r.visual_start_deadline_ms <= 0;
        if (!spawn_projectile_visual(r, c)) {
            // After the impact little time is left to show anything, so the next try comes after
            // 60 ms instead of 250.
            r.visual_start_deadline_ms = now + (r.impacted ? 60.0 : 250.0);
            if (!c.local_records && first_try) log(c, "magic: first projectile visual spawn attempt failed id=" + n(r.projectile_id));
        } else if (c.local_records && !had_visual && c.counters != nullptr) {
            // Counts the first visual of a local record only; a respawn after a loss has
            // had_visual set.
            ++c.counters->ownerFallbacks;
        }
    }

    // Read after the spawn step, so a visual created in this pass is placed in the same pass.
    UObject* object = visual_object(r);
    Vector3d at;
    if (r.impacted && r.spawn_at_impact && object != nullptr) {
        // The late visual covers the way from launch to impact in 180 ms, measured from its own
        // start: at 90 ms it is halfway. Afterwards the flag is dropped, and the next pass uses
        // the predicted motion.
        const double u = std::clamp((now - r.fade) / 180.0, 0.0, 1.0);
        const double w = smooth(u);
        for (int i = 0; i < 3; ++i) (&at.x)[i] = r.launch_origin[i] + (r.impact_position[i] - r.launch_origin[i]) * w;
        if (u >= 1.0) r.spawn_at_impact = false;
    } else {
        // Prediction stops 0.1 s after the last update, so when updates fail to arrive, a
        // projectile at 2000 units a second runs at most 200 units ahead.
        at = projectile_position_at(r, now, 0.1);
        if (r.visual.hand_off_active && object != nullptr) {
            const SpellCastVisualEntry* row = find_spell_cast_visual(r.spell_id);
            const double d = row != nullptr ? row->hand_off_blend_ms : 125.0;
            // The weight moves the visual from the hand to the predicted position, which itself
            // keeps moving, so there is no jump at the end. With the default of 125 ms, half of
            // the way is done after 62.5 ms.
            const double v = std::clamp((now - r.fade) / d, 0.0, 1.0);
            const double w = smooth(v);
            for (int i = 0; i < 3; ++i) (&at.x)[i] = r.visual.hand_off_start[i] + ((&at.x)[i] - r.visual.hand_off_start[i]) * w;
            if (v >= 1.0) r.visual.hand_off_active = false;
        }
    }
    if (object != nullptr && !r.visual.fallback) {
        if (set_world_location(object, at)) {
            r.visual.last_move_ms = now;
            ++r.visual.updates;
        }
    } else if (object != nullptr) {
        auto* actor = static_cast<AActor*>(object);
        set_actor_hidden(actor, false);
        set_actor_enable_collision(actor, false);
        FHitResult hit{};
        bool moved = false;
        set_actor_location_checked(actor, at, false, hit, true, moved);
    } else if (!r.spawn_pending && !r.despawned && !r.impacted && r.visual_started) {
        // The visual had been started but its object is gone, while the projectile still flies. A
        // new one is asked for in 250 ms; after an impact or a despawn this is not done, as the
        // projectile is at its end.
        if (!c.local_records && !r.visual.invalidation_logged) {
            r.visual.invalidation_logged = true;
            log(c, "magic: projectile Niagara invalidated id=" + n(r.projectile_id) +
                       " ageMs=" + n(static_cast<std::uint64_t>(std::max(0.0, now - r.fade))) + " updates=" + n(r.visual.updates));
        }
        r.actor = nullptr;
        r.spawn_pending = true;
        r.visual_start_deadline_ms = now + 250.0;
    }
    // The expiry is tested last because stamp_visual may have extended it in this pass. Tested
    // earlier, a late visual could be cleared before it was seen.
    if (now >= r.expires_at_ms) clear_spell_projectile(r);
}

}  // namespace VekMP
