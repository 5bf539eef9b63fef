// One animation pass of a remote player's proxy: proxy and mesh checks, the binding check, the
// quiesce watchdog, the locomotion path, the show/hide decision and the trace lines.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "mod/base/crash_context.hpp"
#include "mod/base/native_log.hpp"
#include "mod/engine/engine_angles.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_animation_pass.hpp"
#include "mod/remote/remote_diagnostics.hpp"
#include "mod/remote/remote_locomotion.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/remote_snapshot_view.hpp"

namespace VekMP {

using RC::Unreal::AActor;
using RC::Unreal::UObject;

namespace {

// False when a binding that no longer belongs to the live mesh was dropped this tick.
bool check_remote_anim_binding(const RemoteContext& ctx, RemotePlayerState& record, UObject* mesh) {
    RemotePresentationRecord& state = ctx.state(record);
    LocomotionState& l = state.locomotion;
    const std::uint8_t action_stage = state.action.binding.init_phase;
    // While one of these steps is under way the mesh is paused or a binding is being built, so a
    // difference found now would not mean that the binding is lost.
    const bool binding_step = l.mesh_paused || (l.overlay_stage >= 1 && l.overlay_stage <= 4) || state.overlay.phase == 1 ||
                              state.overlay.phase == 2 || (action_stage >= 1 && action_stage <= 3);
    // Without a finished locomotion binding there is nothing to compare, and the pass goes on.
    if (l.sequence_state != 1 || bound_instance(record) == nullptr || binding_step) return true;
    UObject* live_instance = remote_mesh_anim_instance(ctx, state, mesh);
    const char* reason = nullptr;
    // The mesh was found live just before (the caller's lookup tests it).
    if (mesh != l.bound_mesh) {
        reason = "mesh-changed";
    } else if (live_instance == nullptr) {
        reason = "instance-missing";
    } else if (!is_live_object(live_instance)) {
        reason = "instance-invalid";
    } else if (live_instance == bound_instance(record)) {
        // Stamped with the engine tick and the instance generation, so a reader can tell which
        // moment the confirmation belongs to.
        state.diagnostics.binding_confirmed = {ctx.engine_tick, anim_instance_generation(), mesh, live_instance};
        return true;
    } else {
        reason = "instance-diverged";
    }
    PresentationDiagnostics& d = state.diagnostics;
    ++d.binding_drops;
    const std::uint64_t now = remote_tick_ms();
    // Each drop is counted, but at most one line per second is logged; the drop count in the line
    // covers the silent ones.
    if (d.last_binding_stale_ms == 0 || now - d.last_binding_stale_ms >= 1000) {
        d.last_binding_stale_ms = now;
        ctx.event_log("remote-visual-trace.log", "event=anim-binding-stale player=" + std::to_string(record.player_id) + " reason=\"" +
                                                     reason + "\" beforeUpdate=1 cachedInstance=" + pointer_text(bound_instance(record)) +
                                                     " componentInstance=" + pointer_text(live_instance) + " cachedMesh=" +
                                                     pointer_text(l.bound_mesh) + " liveMesh=" + pointer_text(mesh) +
                                                     " drops=" + std::to_string(d.binding_drops));
    }
    // The log line above and this breadcrumb read the old pointers, so both come before the
    // binding is cleared.
    push_crash_breadcrumb("anim-binding-dropped", bound_instance(record), l.bound_mesh, record.player_id);
    clear_locomotion_binding(record, state);
    // Both values go back to 0 along with the cleared binding, so no initialisation progress made
    // on the old instance carries over.
    l.blend_space_initialized = 0;
    l.init_stage = 0;
    GroundOverlayBinding& overlay = state.overlay;
    overlay.mesh = nullptr;
    overlay.instance = nullptr;
    overlay.slot = 0xFF;
    overlay.key = 0;
    overlay.phase = 0;
    record.overlay_status_text = u"binding-owner-lost";
    // The pass clears this flag at its start and returns right after this function fails, so the
    // request for another pass survives.
    record.animationPassArmed = true;
    return false;
}

// A mesh left paused by a binding step for more than 8 engine ticks is resumed; a scripted
// animation bound to it is retried after 250, 500, 1000, 2000 ms and given up at the 8th attempt.
void run_quiesce_watchdog(const RemoteContext& ctx, RemotePlayerState& record, RemotePresentationRecord& state, UObject* mesh) {
    LocomotionState& l = state.locomotion;
    // A pause that began on tick 100 is left alone up to tick 108 and ended on 109.
    if (!l.mesh_paused || ctx.engine_tick - l.mesh_pause_tick <= 8) return;
    // Read together with the revision before the reset below, which works on the same action
    // state.
    const bool scripted = record.scriptedVisualActive && record.visualEventId != 0 && action_visual_running(record);
    const std::int32_t revision = static_cast<std::int32_t>(record.visualEventId);
    resume_remote_animation_mesh(mesh);
    l.mesh_paused = false;
    l.mesh_pause_tick = 0;
    state.overlay.mesh_paused = false;
    // The action and locomotion bindings are both dropped after the resume, because either could
    // be the one whose step did not finish.
    reset_remote_action_state(ctx, record);
    state.action.binding.init_phase = 0;
    clear_locomotion_binding(record, state);
    l.blend_space_initialized = 0;
    l.init_stage = 0;
    // Plain locomotion needs no retry schedule.
    if (!scripted) {
        ctx.presentation->combat_stage() = u"remote-animation-quiesce-watchdog-recovered";
        write_native_debug_log("remote animation quiesce watchdog resumed mesh");
        return;
    }
    ScriptedVisualRetry& s = state.scripted;
    // The attempts belong to one revision; a new scripted event starts counting from zero.
    if (s.failing_revision != revision) {
        s.failing_revision = revision;
        s.attempts = 0;
    }
    if (s.attempts < 255) ++s.attempts;
    // The increment above guarantees at least 1, so the unsigned subtraction cannot wrap. Attempts
    // 1 to 4 give 250, 500, 1000 and 2000 ms, and the capped shift keeps later ones at 2000.
    const std::uint64_t retry = 250ull << std::min<unsigned>(s.attempts - 1u, 3u);
    // The seventh attempt still gets a retry; the eighth is terminal.
    const bool terminal = s.attempts > 7;
    if (!terminal) {
        s.next_retry_ms = remote_tick_ms() + retry;
    } else {
        // Stores which revision was given up, with no retry time left, so that a different
        // revision is not affected.
        s.terminal_revision = revision;
        s.next_retry_ms = 0;
    }
    record.scripted_stage = terminal ? u"quiesce-timeout-terminal" : u"quiesce-timeout-retry";
    record.animationPassArmed = true;
    ctx.event_log("scripted-animation.log", "stage=" + ascii_text(record.scripted_stage) + " scope=remote player=" + std::to_string(record.player_id) +
                                                " revision=" + std::to_string(revision) + " attempt=" + std::to_string(s.attempts) +
                                                " retryMs=" + std::to_string(terminal ? 0 : retry));
    ctx.presentation->combat_stage() =
        terminal ? u"remote-scripted-quiesce-watchdog-terminal" : u"remote-scripted-quiesce-watchdog-retry";
    write_native_debug_log("remote animation quiesce watchdog resumed mesh");
}

// A rider is placed by the mount presentation; one that left its mount stands up on its feet
// again with the mesh yaw of its base rotation and is placed at once.
void apply_rider_pose(const RemoteContext& ctx, RemotePlayerState& record, RemotePresentationRecord& state, AActor* proxy, UObject* mesh,
                      UObject* local_pawn) {
    // The hook is optional; without it no proxy is treated as a rider.
    if (!ctx.rider_pose) return;
    const RiderPoseResult rider = ctx.rider_pose(record.player_id, proxy, mesh, ctx.engine_tick);
    if (rider.handled) {
        // The mount placed the body, so the proxy counts as ready and confirmed. This leaves only
        // this function; the rest of the pass still runs.
        record.visual_ready = true;
        record.presentation_confirmed = true;
        return;
    }
    // Neither handled nor released means an ordinary player on foot, and nothing is touched.
    if (!rider.released) return;
    bool engine_result = false;
    // The actor rotation is set to zero and the facing goes to the mesh below, so a tilt taken
    // over from the mount does not stay on the actor.
    set_actor_rotation_checked(proxy, {0, 0, 0}, true, engine_result);
    double relative_yaw = 0.0;
    if (state.mesh_base_captured) {
        state.yaw_mesh = mesh;
        // The mesh carries its own base yaw on top of the player's: a yaw of 170 with a base of
        // -90 gives 80. Without a captured base the mesh rotation is left as it is.
        relative_yaw = normalize_angle_degrees(record.yaw + state.mesh_base_rotation.y);
        set_relative_rotation_verified(mesh, {state.mesh_base_rotation.x, relative_yaw, state.mesh_base_rotation.z});
    }
    clear_locomotion_binding(record, state);
    // These flags describe the pose on the mount. They are cleared before update_remote_proxy runs
    // below, so the placement on foot does not continue from it.
    state.mesh_yaw_applied = false;
    state.display_initialized = false;
    state.derived_valid = false;
    state.actual_valid = false;
    state.last_yaw_write_ms = 0.0;
    reset_remote_action_state(ctx, record);
    state.action.binding.init_phase = 0;
    update_remote_proxy(ctx, record, local_pawn);
    // The update may have given up the proxy, so it is tested again before its properties are read
    // for the log.
    if (!is_live_object(proxy)) return;
    const auto rotation = read_vector3d_property(read_object_property(proxy, u"RootComponent"), u"RelativeRotation");
    char line[256];
    std::snprintf(line, sizeof line, "rider-release-foot player=%u actorYaw=%.6f targetYaw=%.6f meshYawApplied=%d meshRelativeYaw=%.6f",
                  record.player_id, rotation ? rotation->y : 0.0, record.yaw, state.mesh_yaw_applied ? 1 : 0,
                  state.mesh_yaw_applied ? state.last_applied_yaw : relative_yaw);
    ctx.event_log("mount-sync.log", line);
}

}  // namespace

// The order matters: the proxy and mesh are resolved first, then the binding is checked, then the
// rider and the watchdog may reset state, and only then is the mesh animated and shown or hidden.
// Later steps rely on the pointers and bindings the earlier ones settled.
void run_remote_animation_pass(const RemoteContext& ctx, RemotePlayerState& record, UObject* local_pawn) {
    RemotePresentationRecord& state = ctx.state(record);
    // Timed for the debug dump only while it is written.
    const bool timed = ctx.settings.debug_writes;
    const double started = timed ? remote_step_clock_ms() : 0.0;
    push_crash_breadcrumb("remote-animation-pass", record.proxy_actor, local_pawn, record.player_id);
    // Lives until the function ends, so the early returns are covered as well.
    const ReturnedBreadcrumbScope returned;
    // Cleared first, so that a step below which sets it asks for a further pass.
    record.animationPassArmed = false;
    UObject* world = local_pawn_world(ctx, local_pawn);
    AActor* proxy = resolve_current_remote_proxy_actor(ctx, record, world);
    if (proxy == nullptr) {
        invalidate_remote_proxy(ctx, record, u"proxy-invalid-before-animation");
        return;
    }
    UObject* mesh = resolve_current_remote_proxy_mesh(ctx, record, proxy);
    if (mesh == nullptr) {
        // A proxy that was shown properly and still has fresh data in range may keep its last pose
        // while its mesh is missing for a moment.
        const bool hold = record.presentation_confirmed && record.snapshot_seen && !record.snapshot_stale && record.within_sync_distance;
        // These references belong to the mesh that is gone, so they are dropped whether the proxy
        // is held or hidden.
        state.locomotion.bound_mesh = nullptr;
        state.action.binding.mesh = nullptr;
        state.action.binding.instance = nullptr;
        record.remote_anim_instance = nullptr;
        if (hold) {
            record.visual_ready = true;
            record.proxy_status = u"holding-last-pose-during-mesh-rebind";
            show_remote_proxy(ctx, proxy);
        } else {
            record.visual_ready = false;
            clear_presentation_state(record, state);
            record.proxy_status = u"mesh-missing";
            // Without a reason to hold the pose the proxy is hidden, and it becomes visible again
            // through a later pass that finds it ready.
            set_actor_hidden(proxy, true);
        }
        return;
    }
    // After a dropped binding the rest of the pass is skipped and visibility stays as it was; the
    // armed flag asks for a new pass.
    if (!check_remote_anim_binding(ctx, record, mesh)) return;
    apply_rider_pose(ctx, record, state, proxy, mesh, local_pawn);
    run_quiesce_watchdog(ctx, record, state, mesh);

    // The finite test is needed because clamp would let a NaN through to the locomotion.
    double speed = std::isfinite(state.presentation_speed) ? std::clamp(state.presentation_speed, 0.0, 850.0) : 0.0;
    const bool moving = state.presentation_moving && speed > 6.0;
    // Sampled after the rider step, so a rider placed in this pass already counts as ready and is
    // not counted as newly ready below.
    const bool was_ready = record.visual_ready;
    const bool hold = record.presentation_confirmed && record.snapshot_seen && !record.snapshot_stale && record.within_sync_distance;

    // The hands lose what contradicts them; a stored scripted animation is offered while the proxy
    // stands on the ground.
    cancel_remote_hand_action(ctx, record);
    if (ctx.weapon_sounds) ctx.weapon_sounds(record, mesh);
    if (!is_non_ground_state(record.anim_state)) queue_remote_scripted_animation(ctx, record, mesh);

    // The action path or the locomotion animates the mesh.
    bool action_owns = false;
    // Off the ground, only a hit reaction or a death goes to the action path; other states are
    // left to locomotion.
    if (!is_non_ground_state(record.anim_state) || record.actionType == kActionHitReact || record.actionType == kActionDeath) {
        push_crash_breadcrumb("remote-action-update", mesh, static_cast<UObject*>(nullptr), record.player_id);
        action_owns = apply_remote_animation(ctx, record, mesh, speed, moving);
    } else if (action_visual_running(record)) {
        // An action still running when the player leaves the ground gives up the ground overlay
        // here, since the action path is not called to do it.
        restore_remote_ground_overlay(ctx, record);
    }
    // Exactly one of the two animates the mesh in a pass, so they do not fight over its animation.
    if (!action_owns) {
        push_crash_breadcrumb("remote-locomotion-update", mesh, static_cast<UObject*>(nullptr), record.player_id);
        update_remote_locomotion(ctx, record, mesh, speed, moving);
    }

    const LocomotionState& l = state.locomotion;
    // Busy means that a visual is waiting or an overlay step is running without a finished
    // locomotion binding.
    const bool busy = record.visualPending || (l.sequence_state != 1 && l.overlay_stage != 0);
    // A proxy that was ready stays ready while busy, so it does not blink out during a rebind; one
    // that was not ready has to wait for a running visual or a finished binding.
    const bool ready = record.visualActive || l.sequence_state == 1 || (was_ready && busy);
    if (ready || hold) {
        record.visual_ready = true;
        // Counts the change from not ready to ready, not each ready pass, and only once proxy
        // updates have been made.
        if (!was_ready && ctx.proxy_updates != nullptr && *ctx.proxy_updates != 0) ++ctx.presentation->newly_ready;
        // While busy the proxy is just shown; the one-time render refresh waits until the binding
        // has settled.
        if (busy) {
            show_remote_proxy(ctx, proxy);
        } else if (!state.render_refresh_done) {
            report_proxy_component_visibility(ctx, record, proxy);
            refresh_remote_proxy_render(ctx, record, proxy, mesh);
        } else {
            if (!was_ready) report_proxy_component_visibility(ctx, record, proxy);
            show_remote_proxy(ctx, proxy);
        }
    } else {
        record.visual_ready = false;
        // Neither ready nor held: hidden, so that a body without a valid animation is not seen.
        set_actor_hidden(proxy, true);
    }
    if (ctx.weapon_component) ctx.weapon_component(record, mesh);
    trace_animation_pass(ctx, record, proxy, mesh);
    if (ctx.write_combat_debug) ctx.write_combat_debug();
    // Keeps the longest complete pass; the early returns above do not reach this line and are not
    // measured.
    if (timed) state.step_max.anim_ms = std::max(state.step_max.anim_ms, remote_step_clock_ms() - started);
}

}  // namespace VekMP
