// Placement of a remote player's proxy once per tick: target from the snapshots, smoothing,
// the location write, the facing through the mesh yaw, the stale and sync-distance gates and
// the speed handed to the animation pass.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "mod/engine/engine_angles.hpp"
#include "mod/engine/engine_class_members.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/remote/ground_trace.hpp"
#include "mod/remote/remote_locomotion.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/remote_snapshot_view.hpp"

namespace VekMP {

using RC::Unreal::AActor;
using RC::Unreal::UObject;

namespace {

// The factor is not clamped here, so callers keep it between 0 and 1; above 1 the result would
// pass b.
Vector3d lerp(const Vector3d& a, const Vector3d& b, double t) {
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t};
}
// Angles need their own blend per axis: plain lerp halfway from 179 to -179 degrees would give 0,
// the opposite facing.
Vector3d lerp_angles(const Vector3d& a, const Vector3d& b, double t) {
    return {lerp_angle_degrees(a.x, b.x, t), lerp_angle_degrees(a.y, b.y, t), lerp_angle_degrees(a.z, b.z, t)};
}
double distance(const Vector3d& a, const Vector3d& b) { return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z)); }
Vector3d add_scaled(const Vector3d& a, const Vector3d& v, double s) { return {a.x + v.x * s, a.y + v.y * s, a.z + v.z * s}; }

// Either of the two lowest bits counts as movement, so 1, 2 and 3 are moving while 4 alone is not.
bool flags_moving(std::uint16_t flags) { return (flags & 3u) != 0; }
// The comparison is exact, without tolerance. A coordinate that is not a number never equals
// itself, so such a position never counts as already placed.
bool same_location(const Vector3d& a, const Vector3d& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// What compute_target hands to smooth_display. The flag is set only for a position blended between
// two ring samples, which is then displayed without further position smoothing.
struct Target {
    Vector3d position, rotation;
    bool interpolated = false;
};

// The stream went quiet: forget it, hide the proxy and wait for the next snapshot.
void reset_stale_stream(const RemoteContext& ctx, RemotePlayerState& record, AActor* proxy) {
    RemotePresentationRecord& state = ctx.state(record);
    record.animationPassArmed = false;
    // With this cleared, update_remote_proxy returns early each tick and leaves the hidden proxy
    // alone until the flag is set again.
    record.snapshot_seen = false;
    record.snapshot_stale = true;
    record.last_sequence = -1.0;
    record.speed = 0.0;
    record.velocity_x = record.velocity_y = record.velocity_z = 0.0;
    record.anim_state = 1;
    record.movement_flags = 0;
    record.movement_action = record.climb_type = 0;
    // The position intent: no valid sample, reporting a stop.
    record.reference_found = record.velocity_derived = false;
    record.velocity_held = true;
    reset_remote_ladder(state.locomotion);
    // Count and head are reset together, so the samples still lying in the ring no longer count.
    record.snapshot_count = 0;
    record.snapshot_head = 0;
    record.sender_clock = SenderClockMap{};
    record.receive_interval_average_ms = 0.0;
    record.jitter_average_ms = 0.0;
    state.timing_samples = 0;
    state.timing_outliers = 0;
    // Both delays go back to the same start value: the configured one when the delay is fixed,
    // otherwise 55 ms.
    record.render_delay_ms = record.target_delay_ms = ctx.settings.fixed_render_delay ? ctx.settings.render_delay_ms : 55.0;
    set_actor_hidden(proxy, true);
    set_actor_enable_collision(proxy, false);
    // Collision has just been switched off, and update_remote_proxy configures it again only when
    // it finds this flag cleared.
    state.collision_configured = false;
    record.visual_ready = false;
    clear_presentation_state(record, state);
}

// Starts from the newest snapshot and refines it by transport. ENet blends between two ring
// samples around a delayed render time, raw UDP blends between the last two receipts, and with
// neither the newest position is used as it is. Forward projection along the velocity covers at
// most 120 ms, so a silent sender cannot carry the proxy away.
Target compute_target(const RemoteContext& ctx, RemotePlayerState& record, RemotePresentationRecord& state, double now) {
    Target target{newest_position(record), newest_rotation(record), false};
    state.snapshot_age_ms = 0.0;
    state.extrapolation_ms = 0.0;
    state.interpolation_alpha = 1.0;
    const Vector3d velocity = newest_velocity(record);
    // Any one of the three signs is enough, so a climbing or airborne player whose reported speed
    // is low is still projected forward.
    const bool moving = record.speed > 35.0 || flags_moving(record.movement_flags) || is_non_ground_state(record.anim_state);
    bool age_extrapolation = false;

    if (ctx.settings.enet()) {
        const std::size_t count = ring_count(record);
        if (count >= 2) {
            // Drawing slightly in the past gives the next sample time to arrive, so there is
            // usually a pair to blend between.
            const double render_time = now - record.render_delay_ms;
            // Only the two chosen entries are read in full.
            const RingBracket bracket = ring_bracket(record, render_time);
            const SnapshotSampleView older = ring_sample(record, bracket.older);
            const SnapshotSampleView newer = ring_sample(record, bracket.newer);
            const double span = newer.sample_ms - older.sample_ms;
            // The minimum span keeps the division below from blowing up on samples with the same
            // time. For samples at 1000 and 1050 ms and a render time of 1020, alpha is 20 / 50 =
            // 0.4.
            if (span > 0.001 && render_time <= newer.sample_ms) {
                const double alpha = std::clamp((render_time - older.sample_ms) / span, 0.0, 1.0);
                state.interpolation_alpha = alpha;
                target.position = lerp(older.position, newer.position, alpha);
                target.rotation = lerp_angles(older.rotation, newer.rotation, alpha);
                target.interpolated = true;
            } else {
                // Reached when the render time has passed the newer sample or the pair has no
                // usable span. A standing player keeps zero and is held at the newer position.
                double extrapolation = 0.0;
                if (flags_moving(newer.flags) || is_non_ground_state(newer.anim_state))
                    extrapolation = std::clamp(render_time - newer.sample_ms, 0.0, 120.0);
                // Velocity is per second and the extrapolation is in milliseconds. A render time
                // 200 ms past the sample is cut to 120, so a velocity of 600 adds 72 units.
                target.position = add_scaled(newer.position, newer.velocity, extrapolation / 1000.0);
                target.rotation = newer.rotation;
                state.extrapolation_ms = extrapolation;
            }
            return target;
        }
        // A single sample offers no pair to blend, so the newest position is projected by its age
        // further down.
        age_extrapolation = true;
    } else if (ctx.settings.raw_udp()) {
        age_extrapolation = true;
        // The previous receipt must lie strictly before the last one, as their difference is the
        // divisor for alpha.
        if (auto previous = previous_snapshot(record);
            previous && previous->receive_ms > 0.0 && previous->receive_ms < record.last_receive_ms) {
            const double interval = record.last_receive_ms - previous->receive_ms;
            // Shown 35 ms in the past. With receipts at 1000 and 1050 ms and now at 1060, alpha is
            // 25 / 50 = 0.5.
            const double alpha = (now - 35.0 - previous->receive_ms) / interval;
            state.interpolation_alpha = alpha;
            if (alpha > 1.0) {
                if (moving) {
                    // Turns the part of alpha beyond 1 back into milliseconds: at 1110 ms in the
                    // same example alpha is 1.5, which gives 25 ms past the last receipt.
                    const double extrapolation = std::clamp((alpha - 1.0) * interval, 0.0, 120.0);
                    state.extrapolation_ms = extrapolation;
                    target.position = add_scaled(target.position, velocity, extrapolation / 1000.0);
                }
                age_extrapolation = false;  // held or extrapolated from the interval
            } else {
                // Before the previous receipt's turn has come, a player faster than 35 is already
                // put 35 percent of the way along; a slower one waits at the previous position.
                const double factor = alpha < 0.0 && record.speed > 35.0 ? 0.35 : std::clamp(alpha, 0.0, 1.0);
                target.position = lerp(previous->position, target.position, factor);
                target.rotation = lerp_angles(previous->rotation, target.rotation, factor);
            }
        }
    }
    if (age_extrapolation && record.last_receive_ms > 0.0) {
        // The stored age is not capped, only the projection below it is. The lower bound covers a
        // receipt time later than now.
        state.snapshot_age_ms = std::max(now - record.last_receive_ms, 0.0);
        if (moving && state.snapshot_age_ms > 0.0)
            target.position = add_scaled(target.position, velocity, std::clamp(state.snapshot_age_ms, 0.0, 120.0) / 1000.0);
    }
    return target;
}

// Moves the displayed position and rotation towards the target. The first call and large gaps
// jump; otherwise the networked modes smooth by elapsed time and the remaining mode by a fixed
// share per call.
void smooth_display(const RemoteContext& ctx, RemotePlayerState& record, RemotePresentationRecord& state, const Target& target,
                    bool correction_active, double now) {
    // One sixtieth of a second stands in on the first call or when the clock has not advanced.
    // Otherwise the bounds keep a long hitch from counting as more than 50 ms of movement.
    double dt = 1.0 / 60.0;
    if (state.last_smoothing_ms > 0.0 && now > state.last_smoothing_ms)
        dt = std::clamp((now - state.last_smoothing_ms) / 1000.0, 1.0 / 240.0, 0.05);
    state.last_smoothing_ms = now;
    state.last_smoothing_tick = remote_tick_ms();
    const bool networked = ctx.settings.enet() || ctx.settings.raw_udp();
    // These are squared distances, compared with d * d below: 900 units for the networked modes
    // and 500 otherwise.
    const double threshold = networked ? 810000.0 : 250000.0;
    state.snap_applied = false;
    state.correction_distance = distance(target.position, state.display_position);

    if (!state.display_initialized) {
        state.display_position = target.position;
        state.display_rotation = target.rotation;
        state.display_initialized = true;
        state.snap_applied = true;
        state.correction_distance = 0.0;
        return;
    }
    const double d = state.correction_distance;
    // An active correction never takes this jump: its position follows the target directly further
    // down, while its rotation is still smoothed.
    if (!correction_active && d * d > threshold) {
        state.display_position = target.position;
        state.display_rotation = target.rotation;
        state.snap_applied = true;
        return;
    }
    if (networked) {
        // The interpolated target already moves evenly between samples, so a second smoothing
        // would only add lag.
        if (correction_active || (ctx.settings.enet() && target.interpolated)) {
            state.display_position = target.position;
        } else {
            const double reference = std::max(state.kin_speed, record.speed);
            // The catch-up distance for this call runs 45 percent faster than the player plus 8
            // units, and is at least 12. At 400 units per second and a sixtieth of a second it is
            // 9.7 + 8 = 17.7.
            const double step = std::max(12.0, dt * std::clamp(reference, 220.0, 850.0) * 1.45 + 8.0);
            if (d > step && d > 1.0) {
                // Dividing by the distance turns the step into a blend factor, so the proxy moves
                // exactly that many units.
                state.display_position = lerp(state.display_position, target.position, step / d);
            } else {
                // The exponential makes the approach depend on elapsed time and not on the number
                // of ticks. A sixtieth of a second covers about 34 percent of the gap.
                state.display_position = lerp(state.display_position, target.position, 1.0 - std::exp(-25.0 * dt));
            }
        }
        state.display_rotation = lerp_angles(state.display_rotation, target.rotation, 1.0 - std::exp(-20.0 * dt));
    } else {
        if (correction_active) {
            state.display_position = target.position;
        } else {
            // This factor and the rotation's 0.42 are per call, so here the approach speed does
            // depend on the tick rate.
            state.display_position = lerp(state.display_position, target.position, 0.35);
        }
        state.display_rotation = lerp_angles(state.display_rotation, target.rotation, 0.42);
    }
}

// Turns the proxy through the relative rotation of its mesh and leaves the actor's own rotation
// alone. The mesh's own rotation is captured once as the base, and the displayed yaw is added to
// it on each write.
void apply_mesh_yaw(const RemoteContext& ctx, RemotePlayerState& record, RemotePresentationRecord& state, AActor* proxy, double now) {
    if (!is_live_object(state.yaw_mesh)) {
        UObject* found = resolve_current_remote_proxy_mesh(ctx, record, proxy);
        state.yaw_mesh = nullptr;
        state.mesh_base_captured = false;
        state.mesh_yaw_applied = false;
        if (is_live_object(found)) {
            // The base has to be read before the first yaw write, since afterwards the property
            // holds the written yaw. If it cannot be read, yaw_mesh stays null and the next call
            // looks again.
            if (auto base = read_vector3d_property(found, u"RelativeRotation")) {
                state.yaw_mesh = found;
                state.mesh_base_rotation = *base;
                state.mesh_base_captured = true;
                state.last_applied_yaw = 0.0;
                state.last_yaw_write_ms = 0.0;
            }
        }
    }
    if (!state.mesh_base_captured || state.yaw_mesh == nullptr) return;
    // The mesh may be built with a turn of its own: a base of -90 and a display yaw of 30 give
    // -60.
    const double wanted = normalize_angle_degrees(state.mesh_base_rotation.y + state.display_rotation.y);
    // The difference is normalised as well, so going from 179.98 to -179.98 counts as 0.04 degrees
    // and not as almost a full turn.
    const bool changed = !state.mesh_yaw_applied || std::abs(normalize_angle_degrees(wanted - state.last_applied_yaw)) >= 0.1;
    // Once a write has succeeded the next may follow after 16 ms; until then attempts are 250 ms
    // apart.
    const double spacing = state.mesh_yaw_applied ? 16.0 : 250.0;
    const bool due = state.last_yaw_write_ms <= 0.0 || now - state.last_yaw_write_ms >= spacing;
    if (!changed || !due) return;
    // Noted before the write, so a failed attempt also waits its turn. The last applied yaw
    // changes only on success, which leaves the difference in place for a retry.
    state.last_yaw_write_ms = now;
    if (set_relative_rotation_verified(state.yaw_mesh, {state.mesh_base_rotation.x, wanted, state.mesh_base_rotation.z})) {
        state.mesh_yaw_applied = true;
        state.rotation_writes.mesh = true;
        state.last_applied_yaw = wanted;
    }
}

// An object property of a kept slot that reads as a pointer, or null.
RC::Unreal::FProperty* pointer_slot(ClassPropertySlot& slot, UObject* object) {
    RC::Unreal::FProperty* property = slot.find(object);
    // The size must match because read_pointer copies a whole 64-bit pointer out of the object.
    if (property == nullptr || property->GetOffset_Internal() < 0 || !property->IsA<RC::Unreal::FObjectProperty>() ||
        property->GetElementSize() != 8)
        return nullptr;
    return property;
}
// Expects a property accepted by pointer_slot and a non-null object. The result may be null or no
// longer live, so placed_location checks the root it gets from here.
UObject* read_pointer(RC::Unreal::FProperty* property, UObject* object) {
    UObject* value = nullptr;
    std::memcpy(&value, property->ContainerPtrToValuePtr<std::uint8_t>(object), sizeof(value));
    return value;
}

// The offset of a vector property of the running engine's width (doubles from 5.0), or -1.
std::int32_t vector_offset(RC::Unreal::FProperty* property) {
    if (property == nullptr || property->GetOffset_Internal() < 0 || !property->IsA<RC::Unreal::FStructProperty>() ||
        property->GetArrayDim() != 1)
        return -1;
    // Three doubles take 24 bytes and three floats 12. Any other size gives -1, and
    // placed_location then asks the actor instead.
    return property->GetElementSize() == (RC::Unreal::Version::IsAtLeast(5, 0) ? 24 : 12) ? property->GetOffset_Internal() : -1;
}

// Where the engine placed the proxy. A root component attached to nothing has its place in the
// world as its relative location, read from the component; an attached one is asked of the actor.
// The root and its parent are read every time (the game may attach the proxy or give it another
// root); only which properties to read is kept.
Vector3d placed_location(RemotePresentationRecord& state, AActor* proxy) {
    // The slots are static and shared by all proxies; what was found for one proxy is kept in its
    // own placed_slots.
    static ClassPropertySlot root_slot(u"RootComponent");
    static ClassPropertySlot parent_slot(u"AttachParent");
    static ClassPropertySlot location_slot(u"RelativeLocation");
    auto& kept = state.placed_slots;
    if (is_live_object(proxy)) {
        // A respawned proxy has another handle and starts with empty slots. A handle of 0
        // identifies nothing, so nothing kept under it is reused.
        if (kept.proxy_handle != state.proxy_handle || kept.proxy_handle == 0) {
            kept = {};
            kept.proxy_handle = state.proxy_handle;
            kept.root = pointer_slot(root_slot, proxy);
        }
        UObject* root = kept.root != nullptr ? read_pointer(kept.root, proxy) : nullptr;
        if (is_live_object(root)) {
            const void* cls = root->GetClassPrivate();
            // The class is compared too, because a new object of another class can appear at the
            // address of a destroyed root, and the old offsets would not fit it.
            if (root != kept.root_object || cls != kept.root_class) {
                kept.root_object = root;
                kept.root_class = cls;
                kept.parent = parent_slot.find(root);
                kept.parent_readable = pointer_slot(parent_slot, root) != nullptr;
                kept.location_offset = vector_offset(location_slot.find(root));
            }
            // A relative location equals the world location only without a parent. With one set,
            // or without a usable offset, the actor is asked below.
            if (kept.parent != nullptr && (!kept.parent_readable || read_pointer(kept.parent, root) == nullptr) && kept.location_offset >= 0)
                return read_engine_vector(reinterpret_cast<const std::uint8_t*>(root) + kept.location_offset);
        }
    }
    const RC::Unreal::FVector actual = proxy->K2_GetActorLocation();
    return {actual.X, actual.Y, actual.Z};
}

// Derives the animation speed from how far the engine's reading of the proxy moved since the last
// call, then adjusts it by what the sender reports. It must run after the reading has been
// refreshed.
void update_presentation_speed(RemotePlayerState& record, RemotePresentationRecord& state, double now) {
    double speed = 0.0;
    bool moving = false;
    if (state.actual_valid && state.derived_valid && now > state.derived_ms) {
        const double dt = (now - state.derived_ms) / 1000.0;
        // Only the horizontal distance counts, so a ground height adjustment does not look like
        // walking.
        const double d = std::hypot(state.actual_location.x - state.derived_location.x, state.actual_location.y - state.derived_location.y);
        // Pauses of a second or more and moves of 500 units or more are treated as jumps and give
        // no speed. A move of 10 units in a sixtieth of a second gives 600.
        if (dt > 0.0001 && dt < 1.0 && d < 500.0) {
            speed = std::clamp(d / dt, 0.0, 850.0);
            // Both limits must be passed, so tiny corrections of a standing proxy do not start a
            // walk.
            moving = d > 0.12 && speed > 6.0;
        }
    }
    // The reference moves on even when no speed was derived, so after a jump the next call
    // measures from the new place.
    state.derived_valid = state.actual_valid;
    state.derived_ms = now;
    state.derived_location = state.actual_location;

    const PositionIntent intent = position_intent(record);
    const bool stopped = (intent.sample_valid && intent.reports_stop) ||
                         (record.speed <= 6.0 && std::hypot(record.velocity_x, record.velocity_y) <= 6.0);
    // A hit reaction holds a standing proxy still: no slide from interpolation while it plays.
    if (stopped && remote_tick_ms() < record.presentation_hold_ms) {
        speed = 0.0;
        moving = false;
    }
    // The sender reports movement but the proxy has hardly moved yet. A floor by gait keeps the
    // animation from stopping: 96 for Sprint, 48 for Run and 24 for anything else.
    if (!moving && flags_moving(record.movement_flags) && !(intent.sample_valid && intent.reports_stop) && record.anim_state == 1) {
        const std::string_view gait = record.gait_name;
        const double floor = gait == "Sprint" ? 96.0 : gait == "Run" ? 48.0 : 24.0;
        speed = std::max(speed, floor);
        moving = true;
    }
    // Comes last and so overrides the hold above: off the ground the proxy counts as moving even
    // when its position stands still, at no less than the reported speed up to 850.
    if (is_non_ground_state(record.anim_state)) {
        speed = std::max(speed, std::clamp(record.speed, 0.0, 850.0));
        moving = true;
    }
    state.presentation_speed = speed;
    state.presentation_moving = moving;
}

}  // namespace

// Yaw in degrees from the positive x axis: (1, 0) gives 0, (0, 1) gives 90 and (0, -1) gives -90.
double yaw_from_planar_vector(double x, double y) {
    double yaw = std::atan2(y, x) * 180.0 / 3.14159265358979323846;
    if (yaw > 180.0) yaw -= 360.0;
    if (yaw < -180.0) yaw += 360.0;
    return yaw;
}

// Returns the location read back after this tick's placement, or nothing when the step ends before
// that reading. The order matters: the target is corrected and grounded before the distance gate,
// smoothing follows the gate, the location is written before the mesh yaw, and the speed is
// derived last from the reading. Exceptions are caught here and reported, so one player's failure
// does not stop the caller.
std::optional<Vector3d> update_remote_proxy(const RemoteContext& ctx, RemotePlayerState& record, UObject* local_pawn) {
    RemotePresentationRecord& state = ctx.state(record);
    std::optional<Vector3d> read_back;
    try {
        // Null when the pawn is not live; kept for this tick and pawn only when it was found live.
        UObject* world = local_pawn_world(ctx, local_pawn);
        const auto& kept_world = ctx.presentation->local_pawn_world;
        const bool found_live = world != nullptr && kept_world.world == world && kept_world.engine_tick == ctx.engine_tick &&
                                kept_world.pawn == local_pawn;
        if (!found_live && !is_live_object(world)) return read_back;
        if (!record.snapshot_seen) {
            record.animationPassArmed = false;
            return read_back;
        }
        // Resolved once here; later steps check again only after an engine call that could have
        // destroyed it.
        AActor* proxy = nullptr;
        // A pointer or a handle alone is enough to try resolving. If that fails, the record is
        // invalidated so that a proxy can be spawned again.
        if (record.proxy_actor != nullptr || state.proxy_handle != 0) {
            proxy = resolve_current_remote_proxy_actor(ctx, record, world);
            if (proxy == nullptr) invalidate_remote_proxy(ctx, record, u"stale-proxy-handle");
        }
        if (record.proxy_actor == nullptr) {
            if (!proxy_spawn_backing_off(state)) {
                RemotePresentation& all = *ctx.presentation;
                // One spawn attempt per mod tick is shared by all players; the others are counted
                // as deferred and try on a later tick. A player that is backing off does not use
                // up the attempt.
                if (all.spawn_attempt_tick == ctx.mod_tick) {
                    ++all.spawns_deferred;
                    return read_back;
                }
                all.spawn_attempt_tick = ctx.mod_tick;
            }
            if (!spawn_remote_proxy(ctx, record, local_pawn)) return read_back;
            proxy = resolve_current_remote_proxy_actor(ctx, record, world);
        }
        if (proxy == nullptr) {
            invalidate_remote_proxy(ctx, record, u"spawned-proxy-handle-invalid");
            return read_back;
        }

        const double now = remote_now_ms();
        // With no receipt time the age is 0, so such a record never counts as stale.
        const double age = record.last_receive_ms > 0.0 ? now - record.last_receive_ms : 0.0;
        if (record.last_receive_ms > 0.0 && age > 10000.0) {
            reset_stale_stream(ctx, record, proxy);
            record.proxy_status = u"snapshot-stale";
            ctx.debug("remote-proxy", "remote snapshot stale; hiding proxy");
            return read_back;
        }

        // A rider is placed by its mount; its pass still runs.
        if (ctx.rider_held && ctx.rider_held(record.player_id)) {
            record.animationPassArmed = true;
            return read_back;
        }

        Target target = compute_target(ctx, record, state, now);
        // A yaw of practically zero on a player faster than 35 is taken as no facing and replaced
        // by the direction of travel: a velocity of (0, 300) gives 90.
        if (std::abs(target.rotation.y) < 0.001 && record.speed > 35.0)
            target.rotation.y = yaw_from_planar_vector(record.velocity_x, record.velocity_y);

        const std::uint64_t tick = remote_tick_ms();
        // Read before remote_correction_progress receives the state, so smooth_display works with
        // the flag as it stood when this step began.
        const bool correction_active = state.displacement.active;
        remote_correction_progress(state, target.position, tick);

        // Set when the engine runs anything before the location write (a trace, the pawn's
        // location, hiding): the proxy is then resolved again before it is placed.
        bool engine_called = false;
        // Server monsters relayed as players (ids from 2^31) stand on the ground under their target.
        if ((record.player_id & 0x80000000u) != 0 && now >= state.ground_next_ms) {
            // Set before the trace, so a trace that finds nothing also waits 50 ms before the
            // next.
            state.ground_next_ms = now + 50.0;
            engine_called = true;
            if (const std::optional<double> h =
                    trace_ground_height(proxy, target.position.x, target.position.y, target.position.z, 35.0, 80.0, local_pawn)) {
                // The first height, or one more than 250 units away, is taken at once. Otherwise
                // 65 percent of the difference is added: from 100 to a traced 120 gives 113.
                if (!state.ground_known || std::abs(*h - state.ground_height) > 250.0) {
                    state.ground_height = *h;
                } else {
                    state.ground_height += (*h - state.ground_height) * 0.65;
                }
                state.ground_known = true;
            }
        }
        // The kept height also applies between traces and after a miss, so the target does not
        // jump back to the height in the snapshot.
        if (state.ground_known) target.position.z = state.ground_height;

        auto& pawn_at = ctx.presentation->local_pawn_location;
        // The pawn's location is asked once per engine tick and pawn, then shared by the remaining
        // players of that tick.
        if (pawn_at.engine_tick != ctx.engine_tick || pawn_at.pawn != local_pawn) {
            engine_called = true;
            const RC::Unreal::FVector at = static_cast<AActor*>(local_pawn)->K2_GetActorLocation();
            pawn_at.at = {at.X, at.Y, at.Z};
            pawn_at.engine_tick = ctx.engine_tick;
            pawn_at.pawn = local_pawn;
        }
        state.remote_distance = distance(target.position, pawn_at.at);
        const double sync = ctx.settings.sync_distance;
        // ENet needs only a finite distance and has no range limit here. The other modes also need
        // a valid setting that is at least the distance.
        const bool within = std::isfinite(state.remote_distance) && state.remote_distance >= 0.0 &&
                            (ctx.settings.enet() || (std::isfinite(sync) && sync >= 0.0 && sync >= state.remote_distance));
        record.within_sync_distance = within;
        if (!within) {
            record.animationPassArmed = false;
            set_actor_hidden(proxy, true);
            set_actor_enable_collision(proxy, false);
            // Makes the step configure collision again once the player is back in range.
            state.collision_configured = false;
            clear_presentation_state(record, state);
            record.visual_ready = false;
            record.proxy_status = u"outside-sync-distance";
            state.was_within_sync_distance = false;
            return read_back;
        }
        // Runs before the location write, so the proxy is hidden before it is moved from where it
        // was left.
        if (!state.was_within_sync_distance) {
            engine_called = true;
            set_actor_hidden(proxy, true);
            clear_presentation_state(record, state);
            record.proxy_status = u"reentered-sync-distance";
        }
        state.was_within_sync_distance = true;

        // Without an earlier target the delta is 0, so the first tick does not report a huge step.
        state.target_delta_per_frame = state.has_last_target ? distance(target.position, state.last_target) : 0.0;
        state.last_target = target.position;
        state.has_last_target = true;

        smooth_display(ctx, record, state, target, correction_active, now);

        state.rotation_writes = {};
        if (engine_called) proxy = resolve_current_remote_proxy_actor(ctx, record, world);
        RemotePresentation& all = *ctx.presentation;
        // The same display position as the last write to this proxy: the proxy is read first and
        // written only when it is not there, as writing where it stands changes nothing. The mesh
        // yaw below does not move the actor, so this reading is the step's read-back.
        std::optional<Vector3d> placed_before;
        auto& written = state.location_written;
        // The handle must match too: a respawned proxy has never been placed, even if the display
        // position is unchanged.
        if (proxy != nullptr && written.proxy_handle != 0 && written.proxy_handle == state.proxy_handle &&
            same_location(written.at, state.display_position)) {
            // A failed reading leaves placed_before empty, and the location is then simply
            // written.
            try {
                const Vector3d at = placed_location(state, proxy);
                if (same_location(at, state.display_position)) placed_before = at;
            } catch (...) {
            }
        }
        // The steps' durations are kept for the debug dump only, so they are timed only while it
        // is written (three clock reads a player and tick otherwise spent for nothing).
        const bool timed = ctx.settings.debug_writes;
        double write_end = timed ? remote_step_clock_ms() : 0.0;
        if (!placed_before) {
            // Cleared first, so a rejected or throwing write leaves no record claiming that the
            // proxy was placed.
            written = {};
            bool engine_result = false;
            RC::Unreal::FHitResult hit;
            const double write_start = write_end;
            if (proxy == nullptr || !set_actor_location_checked(proxy, state.display_position, false, hit, true, engine_result)) {
                invalidate_remote_proxy(ctx, record, u"set-location-rejected-stale-proxy");
                ctx.debug("remote-proxy", "stale proxy rejected before K2_SetActorLocation; respawn queued");
                return read_back;
            }
            // Keeps the requested position, not the one reached; on the next tick placed_location
            // shows whether the proxy is really there.
            written = {state.proxy_handle, state.display_position};
            if (timed) {
                write_end = remote_step_clock_ms();
                state.step_max.set_actor_ms = std::max(state.step_max.set_actor_ms, write_end - write_start);
            }
            ++all.location_writes;
        }

        apply_mesh_yaw(ctx, record, state, proxy, now);
        if (timed) state.step_max.component_ms = std::max(state.step_max.component_ms, remote_step_clock_ms() - write_end);

        try {
            const Vector3d location = placed_before ? *placed_before : placed_location(state, proxy);
            state.actor_delta_per_frame = state.actual_valid ? distance(location, state.actual_location) : 0.0;
            state.actual_location = location;
            state.actual_valid = true;
            read_back = location;
            // Takes the mesh's base back out to get the visible facing: an applied yaw of -60 with
            // a base of -90 gives 30.
            state.visual_rotation = {0.0,
                                     state.mesh_yaw_applied ? normalize_angle_degrees(state.last_applied_yaw - state.mesh_base_rotation.y)
                                                            : state.display_rotation.y,
                                     0.0};
            state.actor_target_distance = distance(location, state.display_position);
            all.max_actor_target_distance = std::max(all.max_actor_target_distance, state.actor_target_distance);
        } catch (...) {
            // Both are dropped, so no speed is derived across the gap; it takes two good readings
            // to get one again.
            state.actual_valid = false;
            state.derived_valid = false;
        }

        update_presentation_speed(record, state, now);
        record.animationPassArmed = true;
        if (!state.collision_configured) configure_proxy_collision(ctx, record, proxy);
        // A dump request when 600 ticks passed since the mod's last one; a proxy placed without
        // any snapshot of its player is a test proxy.
        if (static_cast<std::int64_t>(ctx.mod_tick) - ctx.last_dump_request_tick > 600) {
            ctx.debug(record.snapshot_seen ? "remote-proxy" : "test-proxy", "updated");
        }
    } catch (const std::exception& error) {
        ctx.debug("update_remote_proxy", std::string("exception ") + error.what());
    } catch (...) {
        ctx.debug("update_remote_proxy", "unknown-exception");
    }
    return read_back;
}

}  // namespace VekMP
