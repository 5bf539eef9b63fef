// The locomotion path of the animation pass.
#include "mod/remote/remote_locomotion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/base/native_log.hpp"
#include "mod/base/text.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_failure_reports.hpp"
#include "mod/remote/remote_snapshot_view.hpp"

namespace VekMP {

using namespace std::string_view_literals;

using RC::Unreal::UObject;

// Picks the animation a remote player's proxy mesh shows while it moves, gets that animation onto
// the mesh, and feeds it. Each update turns the snapshot state into a domain number, which is also
// the row index of this table, so row order must match the numbers used in the switches below.
// Domain 0 is first offered to the ground overlay; if the overlay does not take the mesh, the
// row's asset is bound in single-node mode through the stages kept in LocomotionState. Once the
// stages finish, later updates only set blend position and play rate, until the mesh, the domain
// or the anim instance changes and binding starts again.
const LocomotionDomain kLocomotionDomainTable[kLocomotionDomains] = {
    {u"/Game/AnimLibrary/Humanoid/Man/Movement/Grounded/N/BS_Man_N_WalkRun_F.BS_Man_N_WalkRun_F", true, true, "Idle"},
    {u"/Game/AnimLibrary/Humanoid/Man/Movement/New_In_Air/Jump_BS_S.Jump_BS_S", true, true, "Jump"},
    {u"/Game/AnimLibrary/Humanoid/ALS/Animations/Swim/ALS_Swim_WalkRun_F_NLH.ALS_Swim_WalkRun_F_NLH", true, true, "Swim"},
    {u"/Game/AnimLibrary/Humanoid/Man/Ladder/A_Man_Ladder_Left_Idle.A_Man_Ladder_Left_Idle", false, true, "Ladder"},
    {u"/Game/AnimLibrary/Humanoid/Man/Ladder/A_Man_Ladder_Right_Idle.A_Man_Ladder_Right_Idle", false, true, "Ladder"},
    {u"/Game/AnimLibrary/Humanoid/Man/Ladder/A_Man_LadderLeftRight.A_Man_LadderLeftRight", false, false, "Ladder"},
    {u"/Game/AnimLibrary/Humanoid/Man/Ladder/A_Man_LadderRightLeft.A_Man_LadderRightLeft", false, false, "Ladder"},
    {u"/Game/AnimLibrary/Humanoid/Man/Ladder/A_Man_LadderLeftRightDown.A_Man_LadderLeftRightDown", false, false, "Ladder"},
    {u"/Game/AnimLibrary/Humanoid/Man/Ladder/A_Man_LadderRightLeftDown.A_Man_LadderRightLeftDown", false, false, "Ladder"},
    {u"/Game/AnimLibrary/Humanoid/Man/Traversal/Climbing/StepUp/A_Man_N_Run_StepUp_L.A_Man_N_Run_StepUp_L", false, false, "Traversal"},
    {u"/Game/AnimLibrary/Humanoid/Man/Traversal/Climbing/Reach/A_Man_N_Reach.A_Man_N_Reach", false, false, "Traversal"},
    {u"/Game/AnimLibrary/Humanoid/Man/Traversal/Climbing/Vault/A_Man_N_Vault_L.A_Man_N_Vault_L", false, false, "Traversal"},
    {u"/Game/AnimLibrary/Humanoid/Man/Traversal/WallClimbing/A_Man_Climb_N_Pose.A_Man_Climb_N_Pose", false, true, "WallClimb"},
    {u"/Game/AnimLibrary/Humanoid/Man/Traversal/WallClimbing/CycleClimbing/A_Man_Climb_Up_C_01.A_Man_Climb_Up_C_01", false, true, "WallClimb"},
    {u"/Game/AnimLibrary/Humanoid/Man/Traversal/WallClimbing/CycleClimbing/A_Man_Climb_Down_C_01.A_Man_Climb_Down_C_01", false, true,
     "WallClimb"},
    {u"/Game/AnimLibrary/Humanoid/Man/Items/Bow/Movement/Grounded/N/Movement/Aim/A_Man_Bow_N_Aim_BlendSpace.A_Man_Bow_N_Aim_BlendSpace", true,
     true, "BowAimMoving"},
    {u"/Game/AnimLibrary/Humanoid/Man/Items/Bow/Movement/Grounded/N/Movement/DrawnFullyString/"
     u"A_Man_Bow_N_DrawnFullyString_BlendSpace.A_Man_Bow_N_DrawnFullyString_BlendSpace",
     true, true, "BowDrawnMoving"},
};

namespace {

// Vertical speed at which a ladder step clip plays at rate 1. Both the step timer and the play
// rate divide by it, so they stay in step only while they share it.
constexpr double kLadderReferenceSpeed = 74.15270304176642;

// Length of one ladder step at the given vertical speed. At 74.15 it is about 467 ms; the clamp
// keeps it between about 292 ms (rate 1.6) and 648 ms (rate 0.72), so a speed of zero never
// divides by zero.
double ladder_step_ms(double vertical) { return 466.66667 / std::clamp(std::abs(vertical) / kLadderReferenceSpeed, 0.72, 1.6); }

// The domain after a ladder step or from an idle, by the direction and the supporting hand.
int ladder_next(std::int8_t direction, std::uint8_t support) {
    // Support 1 is the right hand and 0 the left. Without a direction the result is the idle of
    // that hand; with one it is the step that starts from that hand, so support 0 going up gives
    // 5, the left-to-right clip.
    if (direction == 0) return support == 1 ? 4 : 3;
    if (direction > 0) return support == 1 ? 6 : 5;
    return support == 1 ? 8 : 7;
}

// Maps the snapshot's state to a domain. Off the ladder the answer depends on this snapshot alone;
// on the ladder it also depends on the supporting hand, the pending domain and the step timer in
// l, so it must run once per update.
int choose_domain(const RemoteContext& ctx, RemotePlayerState& record, LocomotionState& l, bool up, bool down, double now) {
    const std::uint8_t s = record.anim_state;
    // Two four-bit fields packed in movement_flags: bits 5 to 8 hold the action, bits 9 to 12 the
    // climb kind. For example 0x8A0 unpacks to action 5 and climb 4.
    const std::uint8_t action = static_cast<std::uint8_t>((record.movement_flags >> 5) & 0xFu);
    const std::uint8_t climb = static_cast<std::uint8_t>((record.movement_flags >> 9) & 0xFu);
    if (s != 9) {
        // Leaving the ladder state drops the hand and step memory, so the next time on a ladder
        // starts fresh through the ladder_active branch below.
        reset_remote_ladder(l);
        if (s == 2 || s == 12) return 2;
        if (s == 11) return up ? 13 : down ? 14 : 12;
        if (s == 5 || s == 6) {
            // The climb kinds for domain 11 are tested first, so climb 4 with action 2 still gives
            // 11. Whatever matches neither list falls back to the step-up, domain 9.
            if (climb == 4 || climb == 5) return 11;
            if (action == 2 || climb == 1 || climb == 2 || climb == 7 || climb == 8 || climb == 9 || climb == 10 || climb == 11 || climb == 13)
                return 10;
            return 9;
        }
        if (s == 3 || s == 4 || action == 5) return 1;
        return 0;
    }
    // On a ladder.
    const bool bit_up = (record.movement_flags & (1u << 2)) != 0, bit_down = (record.movement_flags & (1u << 3)) != 0;
    // The flag bits decide when exactly one of them is set. With both or neither, vertical
    // velocity decides, and anything within 8 units either way counts as no direction.
    std::int8_t direction = 0;
    const std::uint64_t tick = remote_tick_ms();
    if (bit_up && !bit_down) {
        direction = 1;
    } else if (bit_down && !bit_up) {
        direction = -1;
    } else if (record.velocity_z > 8.0) {
        direction = 1;
    } else if (record.velocity_z < -8.0) {
        direction = -1;
    }
    if (direction != 0) {
        l.ladder_direction = direction;
        l.ladder_direction_ms = tick;
    } else if (l.ladder_direction != 0 && tick - l.ladder_direction_ms < 100) {
        direction = l.ladder_direction;  // a quiet snapshot keeps the last direction for 100 ms
    } else {
        l.ladder_direction = 0;
    }
    if (!l.ladder_active) {
        l.ladder_active = true;
        // Getting on while going up starts from the left hand, so the first step is 5. Getting on
        // downwards starts from the right, giving 8, and getting on at rest gives the right-hand
        // idle, 4.
        l.ladder_support = direction == 1 ? 0 : 1;
        l.ladder_step_start_ms = 0.0;
    }
    int domain = l.ladder_support == 1 ? 4 : 3;
    // The domain chosen last time carries over, so a step under way continues even if the
    // direction has changed. A new direction takes effect only when the step ends or from an idle.
    if (l.pending_mode >= 3 && l.pending_mode <= 8) domain = l.pending_mode;
    if (domain >= 5 && domain <= 8) {
        // The step may end only after its own clip is fully bound. While the binding stages still
        // run, the timer is zero or belongs to no playing clip, and the same step is returned
        // again.
        const bool playing = l.blend_space_initialized == 1 && l.active_mode == domain;
        if (playing && l.ladder_step_start_ms > 0.0 && now - l.ladder_step_start_ms >= ladder_step_ms(record.velocity_z)) {
            // A finished step hands the weight to the other hand: 5 and 7 end on the right, 6 and
            // 8 on the left. Climbing up steadily therefore alternates 5, 6, 5, 6, and stopping
            // after 5 gives the right-hand idle, 4.
            l.ladder_support = (domain == 5 || domain == 7) ? 1 : 0;
            l.ladder_step_start_ms = 0.0;
            ++l.ladder_completed_steps;
            domain = ladder_next(direction, l.ladder_support);
        }
    } else {
        l.ladder_support = domain == 4 ? 1 : 0;
        if (direction != 0) domain = ladder_next(direction, l.ladder_support);
    }
    (void)ctx;
    return domain;
}

// A bow aimed (15) or drawn (16) while moving: the phase of the player's latest ranged state
// message when it is a usable bow message not older than what the ranged presentation resolved,
// else the resolved one.
int bow_moving_domain(const RemoteContext& ctx, const RemotePlayerState& r, bool moving, double speed) {
    // Fields are read at fixed byte offsets of the raw message: player at 7, stamp at 19, weapon
    // kind at 39, phase at 40. The copies through memcpy avoid unaligned reads of the wider
    // fields.
    const std::uint8_t* m = r.ranged_state.data();
    std::uint32_t player = 0;
    std::uint64_t stamp = 0;
    std::memcpy(&player, m + 7, sizeof player);
    std::memcpy(&stamp, m + 19, sizeof stamp);
    const ResolvedRangedState& resolved = ctx.state(r).ranged.resolved;
    // A resolved state belonging to another player gives kind 0, which ends in no bow domain
    // unless the raw message replaces it.
    std::uint8_t kind = resolved.player == r.player_id ? resolved.weapon : 0, phase = resolved.phase;
    if (player == r.player_id && m[39] == 7 && m[41] != 2 && (resolved.player != r.player_id || stamp >= resolved.stamp_ms)) {
        kind = m[39];
        phase = m[40];
    }
    if (r.player_id == 0 || kind != 7) return 0;
    // The bow blend spaces are for movement only: a speed of 7 or less, or one that is not finite,
    // leaves the player in domain 0.
    if (!remote_ranged_hand_active(r) || !moving || !std::isfinite(speed) || speed <= 7.0) return 0;
    if (phase == 3 || phase == 4) return 15;
    if (phase == 7 || phase == 8 || phase == 9 || phase == 15) return 16;
    return 0;
}

// Common exit of a failed binding step. The mesh is resumed so that it is not left paused, and
// binding goes back to stage 0, where the one-second limit on attempts spaces out the retries.
void remote_locomotion_fail_step(LocomotionState& l, UObject* mesh, const char* text) {
    resume_remote_animation_mesh(mesh);
    l.mesh_paused = false;
    l.mesh_pause_tick = 0;
    write_native_debug_log(text);
    l.init_stage = 0;
}

}  // namespace

// Runs in a fixed order: choose the domain, smooth the speed, settle with the overlay, restart
// binding if the domain changed, then either feed the bound instance or do one binding step. Early
// returns leave the mesh to the overlay or wait for a later tick.
void update_remote_locomotion(const RemoteContext& ctx, RemotePlayerState& record, UObject* mesh, double speed, bool moving) {
    RemotePresentationRecord& state = ctx.state(record);
    LocomotionState& l = state.locomotion;
    if (!is_live_object(mesh)) {
        l.bound_mesh = nullptr;
        record.remote_anim_instance = nullptr;
        l.blend_space_initialized = -1;
        // With pending_mode at -1 no domain matches, so the next live mesh goes through the full
        // domain change below.
        l.pending_mode = l.active_mode = -1;
        l.init_stage = 0;
        l.init_tick = 0;
        l.ladder_step_start_ms = 0.0;
        return;
    }
    const double now = remote_now_ms();
    double dt = 1.0 / 60.0;
    // The step is held between 1/240 s and 0.25 s, so a long stall cannot pass as one huge
    // smoothing step. The first update, or a clock that did not advance, uses 1/60 s.
    if (l.last_update_ms > 0.0 && now > l.last_update_ms) dt = std::clamp((now - l.last_update_ms) / 1000.0, 1.0 / 240.0, 0.25);
    l.last_update_ms = now;
    const bool up = (record.movement_flags & (1u << 2)) != 0 || record.velocity_z > 15.0;
    const bool down = (record.movement_flags & (1u << 3)) != 0 || record.velocity_z < -15.0;
    int domain = choose_domain(ctx, record, l, up, down, now);
    // Bow movement replaces the ground domain only; jumping, swimming, climbing and ladders keep
    // their own.
    if (domain == 0) domain = bow_moving_domain(ctx, record, moving, speed);

    // Speed smoothing.
    const PositionIntent intent = position_intent(record);
    // A valid sample that reports a stop zeroes the speed at once, so the feet do not walk on
    // through the smoothing tail.
    if (domain == 0 && record.anim_state == 1 && intent.sample_valid && intent.reports_stop) {
        l.smoothed_speed = 0.0;
    } else {
        const double target = moving ? std::clamp(speed, 0.0, 850.0) : 0.0;
        // Slowing down follows faster than speeding up. At 60 updates a second a rise covers about
        // 31% of the gap per update and a fall about 39%, so going from 0 towards 350 gives
        // roughly 107 after the first one.
        const double k = target > l.smoothed_speed ? 22.0 : 30.0;
        if (target != l.smoothed_speed) l.smoothed_speed += (target - l.smoothed_speed) * (1.0 - std::exp(-dt * k));  // else adds 0
        // Exponential smoothing only approaches zero, so a small rest is cut off to reach a true
        // idle.
        if (!moving && l.smoothed_speed < 3.0) l.smoothed_speed = 0.0;
    }

    // Ground overlay handover.
    const std::uint64_t tick = remote_tick_ms();
    const bool action_holds = action_visual_running(record) && !is_equip_transition(record);
    const bool ground_eligible = domain == 0 && !special_hand_busy(record);
    GroundOverlayBinding& overlay = state.overlay;
    const bool overlay_holds = overlay.mesh != nullptr || overlay.instance != nullptr || overlay.phase != 0;
    // The overlay gives up the mesh before another domain binds to it. While an action runs off
    // the ground domain, this branch is skipped and the overlay stays as it is.
    if (!action_holds && !ground_eligible && overlay_holds) {
        reset_remote_locomotion_overlay(ctx, record, false);
        l.overlay_wait_start_ms = 0.0;
        trace_locomotion_handover(ctx, record, false, u"not-ground-domain", tick);
    } else if (ground_eligible) {
        // With handover_path at 0 and the last handover under 500 ms old, the overlay is not
        // tried, which keeps the mesh from flipping quickly between the two paths.
        const bool recently_blendspace = state.handover_path == 0 && tick - state.handover_ms < 500;
        if (!recently_blendspace) {
            if (bind_remote_ground_overlay(ctx, record, mesh, moving, false)) {
                l.overlay_wait_start_ms = 0.0;
                trace_locomotion_handover(ctx, record, true, u"overlay-owns-mesh", tick);
                return;
            }
            if (l.overlay_wait_start_ms <= 0.0) l.overlay_wait_start_ms = now;
            // Returning here keeps single-node binding off a mesh the overlay may still take, for
            // up to one second from the first refusal. Phase 0xFF ends the wait at once. The start
            // time is kept after a timeout, so later refusals fall straight through.
            if (overlay.phase != 0xFF && now - l.overlay_wait_start_ms < 1000.0) return;
            trace_locomotion_handover(ctx, record, false, overlay.phase == 0xFF ? u"overlay-gave-up" : u"overlay-bind-timeout", tick);
        }
    } else {
        l.overlay_wait_start_ms = 0.0;
        trace_locomotion_handover(ctx, record, false, u"not-ground-domain", tick);
    }

    // Domain change.
    if (mesh != l.bound_mesh || domain != l.pending_mode) {
        l.bound_mesh = mesh;
        UObject*& cached = l.domain_assets[domain];
        // Assets are cached per domain, but the engine can destroy one meanwhile, so a dead
        // pointer is dropped before it is reused.
        if (!is_live_object(cached)) cached = nullptr;
        l.blend_space = cached;
        record.remote_anim_instance = nullptr;
        l.sequence_state = 0;
        l.blend_space_initialized = 0;
        l.active_mode = -1;
        l.pending_mode = domain;
        l.init_stage = 0;
        l.init_tick = 0;
        l.last_load_attempt_ms = 0.0;
        l.play_rate = l.stride = l.walk_run_axis = -1.0f;
    }
    const LocomotionDomain& row = kLocomotionDomainTable[domain];

    if (l.blend_space_initialized == 1) {
        UObject* instance = get_anim_instance(mesh);
        // Something else may have given the mesh another instance since the binding finished.
        // Setting init_tick to the current tick puts the first rebinding stage off to the next
        // one.
        if (!is_single_node_instance(instance) || instance != bound_instance(record) || l.active_mode != domain) {
            record.remote_anim_instance = nullptr;
            l.sequence_state = 0;
            l.blend_space_initialized = 0;
            l.init_stage = 0;
            l.init_tick = ctx.mod_tick;
            return;
        }
        double x = 0.0, y = 0.0, rate = 1.0;
        bool feed_moving = false;
        const double s = l.smoothed_speed;
        switch (domain) {
            case 0:
                // Up to 120 units x blends from idle to walk; above that y follows the speed to
                // 350, and beyond it only the play rate rises, up to 1.35. So 60 gives x 0.5 and y
                // 120, while 420 gives x 1, y 350 and rate 1.2.
                x = std::clamp(s / 120.0, 0.0, 1.0);
                y = std::clamp(s, 120.0, 350.0);
                if (s > 350.0) rate = std::clamp(s / 350.0, 1.0, 1.35);
                feed_moving = moving;
                break;
            case 1:
                x = std::clamp(std::max(record.speed, s), 0.0, 656.25);
                y = up ? 100.0 : 50.0;
                feed_moving = true;
                break;
            case 2: {
                const bool swimming_down = (record.movement_flags & (1u << 4)) != 0;
                // The first match wins: diving, rising, swimming level, then still. Diving needs
                // flag bit 4 as well as the downward sign.
                x = swimming_down && down ? 0.33333334 : up ? 0.6666667 : moving ? 1.0 : 0.0;
                // gait_name must be read before the end of this feed, which overwrites it with the
                // row's gait.
                y = (record.gait_name == "Run" || record.gait_name == "Sprint") ? 1.0 : 0.0;
                feed_moving = moving || up || down;
                break;
            }
            case 5: case 6: case 7: case 8:
                // The same ratio and clamp as in ladder_step_ms, so clip and timer finish
                // together: at 100 units the rate is about 1.35 and the step lasts about 346 ms.
                rate = std::clamp(std::abs(record.velocity_z) / kLadderReferenceSpeed, 0.72, 1.6);
                feed_moving = true;
                break;
            case 13: case 14:
                rate = std::clamp(std::abs(record.velocity_z) / 100.0, 0.7, 1.5);
                feed_moving = true;
                break;
            case 15: case 16:
                x = std::clamp(state.local_right, -1.0, 1.0);
                y = std::clamp(state.local_forward, -1.0, 1.0);
                // With no clear sideways or forward share, the forward sample is used instead of
                // the centre of the blend space.
                if (std::abs(x) < 0.01 && std::abs(y) < 0.01) y = 1.0;
                rate = std::clamp(s / 350.0, 0.82, 1.25);
                feed_moving = true;
                break;
            case 9: case 10: case 11:
                feed_moving = true;
                break;
            default:
                break;
        }
        if (row.blend_space && !set_blend_space_position(instance, {x, y, 0.0})) {
            write_native_debug_log("remote locomotion SetBlendSpacePosition failed");
            return;
        }
        // Changes under 0.025 from the last rate sent are skipped. The stored rate moves only when
        // the call succeeds, so slow drift still adds up to a send and a failed call is tried
        // again.
        if (std::abs(rate - l.play_rate) >= 0.025 && single_node_set_play_rate(instance, static_cast<float>(rate)))
            l.play_rate = static_cast<float>(rate);
        l.stride = static_cast<float>(x);
        l.walk_run_axis = static_cast<float>(y);
        l.feed_speed = s;
        l.feed_moving = feed_moving;
        if (domain == 0) {
            l.gait_code = s >= 255.0 ? 2 : feed_moving ? 1 : 0;
            set_text(record.gait_name, l.gait_code == 2 ? "Run"sv : l.gait_code == 1 ? "Walk"sv : "Idle"sv);
        } else {
            l.gait_code = 0;
            set_text(record.gait_name, row.gait);
        }
        return;
    }

    // Binding, one step per tick.
    if (l.init_tick == ctx.mod_tick) return;
    UObject* instance = get_anim_instance(mesh);
    switch (l.init_stage) {
        case 0: {
            // Limits stage 0 to one attempt per second, which covers a missing asset as well as a
            // restart after a failed stage.
            if (l.last_load_attempt_ms > 0.0 && now - l.last_load_attempt_ms < 1000.0) return;
            l.last_load_attempt_ms = now;
            UObject* asset = l.domain_assets[domain];
            if (is_live_object(asset)) {
                ++l.cache_reuses;
            } else if (is_live_object(l.blend_space)) {
                asset = l.blend_space;
                ++l.cache_reuses;
            } else {
                l.domain_load_attempted[domain] = true;
                l.load_attempted = true;
                asset = load_object_by_soft_path(row.path);
            }
            if (!is_live_object(asset)) {
                write_native_debug_log("remote locomotion asset missing");
                return;
            }
            l.domain_assets[domain] = asset;
            l.blend_space = asset;
            const bool paused = read_bool_property_value(mesh, u"bPauseAnims").value_or(false);
            // A running mesh already in single-node mode needs no pause. Otherwise it is paused
            // before its mode changes, and the engine tick of the pause is noted for the watchdog.
            if (paused || !is_single_node_instance(instance)) {
                if (!pause_remote_animation_mesh(mesh)) return remote_locomotion_fail_step(l, mesh, "remote-blendspace mesh quiesce failed");
                l.mesh_paused = true;
                l.mesh_pause_tick = ctx.engine_tick;
                if (!is_single_node_instance(instance) && !set_animation_mode(mesh, 1))
                    return remote_locomotion_fail_step(l, mesh, "remote-blendspace SetAnimationMode failed");
            }
            l.init_stage = 1;
            break;
        }
        case 1:
            // The asset can be set only on a single-node instance. If there is none yet, the mode
            // is requested again and the stage stays at 1, to be checked on the next tick.
            if (is_single_node_instance(instance)) {
                if (!single_node_set_animation(mesh, l.blend_space)) return remote_locomotion_fail_step(l, mesh, "remote-blendspace mesh SetAnimation failed");
                if (!resume_remote_animation_mesh(mesh)) return remote_locomotion_fail_step(l, mesh, "remote-blendspace post-asset resume failed");
                l.mesh_paused = false;
                l.init_stage = 2;
            } else if (!set_animation_mode(mesh, 1)) {
                return remote_locomotion_fail_step(l, mesh, "remote-blendspace instance recreate failed");
            }
            break;
        default: {
            // The instance was replaced between stages, so what was set on it is lost: the mesh is
            // resumed and binding starts over.
            if (!is_single_node_instance(instance)) {
                resume_remote_animation_mesh(mesh);
                l.mesh_paused = false;
                record.remote_anim_instance = nullptr;
                l.init_stage = 0;
                break;
            }
            if (l.init_stage == 2) {
                // In Unreal the value 1 is IgnoreRootMotion, so the clip's root motion does not
                // move a proxy that is placed from snapshots.
                if (!set_byte_property_by_name(instance, u"RootMotionMode", 1))
                    return remote_locomotion_fail_step(l, mesh, "remote-blendspace root-motion mode write failed");
                l.init_stage = 3;
            } else if (l.init_stage == 3) {
                if (!single_node_play(mesh, row.looping)) return remote_locomotion_fail_step(l, mesh, "remote-blendspace mesh Play failed");
                l.init_stage = 4;
            } else {
                if (!resume_remote_animation_mesh(mesh)) {
                    write_native_debug_log("remote-blendspace mesh resume failed");
                    return;
                }
                l.mesh_paused = false;
                // The binding counts only from here: this pointer is what the feed branch compares
                // with the mesh's current instance on each later update.
                record.remote_anim_instance = instance;
                record.anim_feed = ctx.settings.remote_anim_feed;  // the animation pre-hook feeds it
                l.sequence_state = 1;
                l.blend_space_initialized = 1;
                l.active_mode = domain;
                l.init_stage = 5;
                // The step is timed from the moment its clip is ready, so ticks spent loading and
                // binding do not shorten it.
                if (domain >= 5 && domain <= 8) l.ladder_step_start_ms = now;
                if (domain == 3 || domain == 4) l.ladder_step_start_ms = 0.0;
                record.visual_ready = true;
                write_native_debug_log("remote locomotion asset initialized safely");
            }
            break;
        }
    }
    // Marks this tick as used. The failure returns above skip it and rely on the one-second limit
    // instead.
    l.init_tick = ctx.mod_tick;
}

}  // namespace VekMP
