// The overlay anim class on a proxy's mesh for ground locomotion: bound one step per tick, then
// fed every tick.
#include <algorithm>
#include <cstring>

#include "mod/base/text.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_crouch.hpp"
#include "mod/remote/remote_failure_reports.hpp"
#include "mod/remote/remote_locomotion.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/remote_snapshot_view.hpp"

namespace VekMP {

using namespace std::string_view_literals;

using RC::Unreal::UObject;

namespace {

// Actions the overlay draws on top of the ground pose: equip transitions, fist actions and melee
// guards layered with locomotion, and (when allowed) a pickup that is not scripted.
bool action_carried_by_overlay(const RemotePlayerState& r, bool pickup_allowed) {
    // Tested in order, the first match wins; pickup_allowed only matters for the montage test at
    // the end. Anything that fails all tests makes the bind step aside while the action's visual
    // runs.
    if (is_equip_transition(r)) return true;
    const bool fist_layer = r.visualLayeredWithLocomotion && r.actionWeapon == 0 &&
                            (r.actionType == kActionCombatStance || r.actionType == kActionAttack || r.actionType == kActionBlock);
    if (fist_layer) return true;
    if (r.actionType == kActionBlock && r.actionWeapon >= 1 && r.actionWeapon <= 6) return true;
    return pickup_allowed && !r.scriptedVisualActive && find_pickup_montage_index(r.montageId) < 12;
}

// The variable's bytes are the value's.
template <class T>
inline bool holds_bytes(UObject* object, const RC::Unreal::FProperty* property, const T& value) {
    // A size mismatch counts as not held, which keeps the copy below within the variable and sends
    // the caller on to a normal write.
    if (property == nullptr || property->GetElementSize() != static_cast<std::int32_t>(sizeof(T))) return false;
    T held;
    std::memcpy(&held, property->ContainerPtrToValuePtr<std::uint8_t>(object), sizeof held);
    // Compares bits, not numbers: 0.0 and -0.0 differ and cause a harmless extra write.
    return std::memcmp(&held, &value, sizeof held) == 0;
}

// Phase and tick change together, because the bind measures from phase_tick both its one step per
// tick and its wait for the new instance.
void set_phase(const RemoteContext& ctx, GroundOverlayBinding& overlay, std::uint8_t phase) {
    overlay.phase = phase;
    overlay.phase_tick = ctx.mod_tick;
}

}  // namespace

// An exception from the class test counts as "not an instance", so callers fall back to binding
// again.
bool is_instance_of_tracked_class_b(const RemoteContext& ctx, UObject* instance) {
    if (ctx.overlay_class == nullptr || !is_live_object(instance)) return false;
    try {
        return instance->IsA(ctx.overlay_class);
    } catch (...) {
        return false;
    }
}

// Clears only the locomotion side; the GroundOverlayBinding keeps its mesh, phase and pause, which
// reset_remote_locomotion_overlay handles.
void clear_locomotion_binding(RemotePlayerState& record, RemotePresentationRecord& state) {
    LocomotionState& l = state.locomotion;
    l.bound_mesh = nullptr;
    record.remote_anim_instance = nullptr;
    record.anim_feed = false;
    l.sequence_state = 0;
    l.blend_mode = -1;
    l.pending_mode = -1;
    l.overlay_stage = 0;
    l.bind_ticks[0] = l.bind_ticks[1] = 0;
}

// Ends whatever the overlay was showing. With keep_resident the bound class stays in phase 3, so
// the next bind goes straight to feeding, but only if the mesh still runs a live overlay instance;
// otherwise the binding is dropped and starts from phase 0.
void reset_remote_locomotion_overlay(const RemoteContext& ctx, RemotePlayerState& record, bool keep_resident) {
    RemotePresentationRecord& state = ctx.state(record);
    GroundOverlayBinding& overlay = state.overlay;
    UObject* instance = get_anim_instance(overlay.mesh);
    if (instance == nullptr) instance = overlay.instance;
    bool valid = false;
    // The instance must be the one the mesh runs now; a remembered instance the mesh no longer
    // uses doesn't pass.
    if (is_live_object(overlay.mesh) && is_live_object(instance) && get_anim_instance(overlay.mesh) == instance &&
        is_instance_of_tracked_class_b(ctx, instance)) {
        for (const char16_t* name : {u"VekMPFullBodyAlpha", u"VekMPReadyAlpha", u"VekMPReadyFullBodyAlpha", u"VekMPUpperBodyAlpha"})
            set_float_property_by_name(instance, name, 0.0);
        valid = true;
    }
    if (overlay.mesh_paused) {
        // A mesh that won't resume can't stay resident, so the binding is dropped even when
        // keep_resident was asked for.
        if (!resume_remote_animation_mesh(overlay.mesh)) valid = false;
        overlay.mesh_paused = false;
        overlay.pause_ms = 0.0;
        forget_mesh_pause(state.locomotion);
    }
    overlay.slot = 0xFF;
    overlay.key = 0;
    overlay.action_id = 0;
    if (keep_resident && valid) {
        overlay.instance = instance;
        overlay.phase = 3;
        overlay.bound_tick = ctx.mod_tick;
        record.overlay_status_text = u"ground-resident";
    } else {
        overlay.mesh = nullptr;
        overlay.instance = nullptr;
        overlay.phase = 0;
        overlay.bound_tick = 0;
        record.overlay_status_text = u"idle";
    }
}

// Called repeatedly, it moves the mesh through the phases: 0 pauses it, 1 sets the overlay class,
// 2 waits for the new instance, 3 is bound and fed. True means the overlay has the mesh or is
// still getting it; false means it doesn't take the mesh this time, because of an action, a
// missing asset or a failure.
bool bind_remote_ground_overlay(const RemoteContext& ctx, RemotePlayerState& record, UObject* mesh, bool moving, bool pickup_allowed) {
    RemotePresentationRecord& state = ctx.state(record);
    GroundOverlayBinding& overlay = state.overlay;
    LocomotionState& l = state.locomotion;
    if (!is_live_object(mesh) || ctx.overlay_class == nullptr) return false;
    const bool carries_action = action_visual_running(record) && action_carried_by_overlay(record, pickup_allowed);
    if (action_visual_running(record) && !carries_action) return false;
    if (special_hand_busy(record)) return false;

    // Fetched before the mesh is touched, so a missing blend space never leaves the mesh paused
    // halfway through a bind.
    UObject* ground = ground_overlay_blend_space(l);
    if (ground == nullptr) return false;

    // The reset runs while overlay.mesh is still the old mesh, so that one is resumed before the
    // new one takes its place. It also clears a failed phase.
    if (overlay.mesh != nullptr && overlay.mesh != mesh) {
        reset_remote_locomotion_overlay(ctx, record, false);
        ++overlay.rebinds;
    }
    if (overlay.mesh == nullptr) {
        overlay.mesh = mesh;
        overlay.phase = 0;
        overlay.phase_tick = 0;
        record.overlay_status_text = u"ground-bind-pending";
    }
    // Set by report_ground_overlay_failure and left only by a reset.
    if (overlay.phase == 0xFF) return false;

    UObject* instance = remote_mesh_anim_instance(ctx, state, mesh);
    // The instance fed last time, still live and still the overlay's: a live object keeps its
    // class, so the class test of that feed holds. A new instance or class gets the full test.
    const bool same_instance = instance != nullptr && instance == overlay.fed_instance && overlay.fed_class == ctx.overlay_class &&
                               overlay.phase == 3 && overlay.instance == instance;
    if (same_instance ? !is_live_object(instance) : !is_instance_of_tracked_class_b(ctx, instance)) {
        // Past the bind steps but without the overlay's instance: it was lost or replaced, so the
        // bind starts over at phase 0 in this same call.
        if (overlay.phase > 2) {
            overlay.instance = nullptr;
            overlay.phase = 0;
            record.overlay_status_text = u"ground-instance-rebind-pending";
            ++overlay.rebinds;
        }
        // A step taken this tick is not followed by another one. Phase 0 is exempt, since nothing
        // has been done to the mesh yet.
        if (overlay.phase > 0 && overlay.phase_tick == ctx.mod_tick) return true;
        switch (overlay.phase) {
            case 0:
                if (pause_remote_animation_mesh(mesh)) {
                    // The pause is noted in both the overlay and the locomotion state; whoever
                    // resumes the mesh must clear both.
                    overlay.mesh_paused = true;
                    overlay.pause_ms = remote_now_ms();
                    l.mesh_paused = true;
                    l.mesh_pause_tick = ctx.engine_tick;
                    set_phase(ctx, overlay, 1);
                    l.overlay_stage = 1;
                    record.overlay_status_text = u"ground-mesh-quiesced";
                    return true;
                }
                // Undoes whatever a failed pause may have changed before the failure is reported.
                resume_remote_animation_mesh(mesh);
                overlay.mesh_paused = false;
                return report_ground_overlay_failure(ctx, record, u"ground-mesh-quiesce-failed");
            case 1:
                if (set_anim_class(mesh, ctx.overlay_class)) {
                    set_phase(ctx, overlay, 2);
                    l.overlay_stage = 2;
                    record.overlay_status_text = u"ground-anim-class-bound";
                    return true;
                }
                return report_ground_overlay_failure(ctx, record, u"ground-set-anim-class-failed");
            case 2:
                // Allows four ticks: with the class set at tick 100, ticks 101 to 104 wait and 105
                // fails. Once the instance shows up, this whole block is skipped and feeding
                // begins.
                if (ctx.mod_tick - overlay.phase_tick <= 4) {
                    record.overlay_status_text = u"ground-waiting-anim-instance";
                    return true;
                }
                return report_ground_overlay_failure(ctx, record, u"ground-anim-instance-missing");
            default:
                return false;
        }
    }

    // Feed the bound class.
    const double s = l.smoothed_speed;
    const OverlayLocomotionValues v = overlay_locomotion_values(s);
    const float x = v.x, y = v.y, rate = v.rate;
    // The overlay class's variables, found by name once per class.
    enum : std::size_t { kFullBodyAlpha, kReadyAlpha, kReadyFullBodyAlpha, kRootMotionMode, kBlendSpace, kBlendX, kBlendY, kPlayRate, kUpperBodyAlpha };
    // Must stay in the order of the enum above, whose values index both this list and
    // vars.properties.
    static constexpr const char16_t* kVariables[] = {u"VekMPFullBodyAlpha", u"VekMPReadyAlpha", u"VekMPReadyFullBodyAlpha",
                                                     u"RootMotionMode",     u"VekMPBlendSpace", u"VekMPBlendX",
                                                     u"VekMPBlendY",        u"VekMPPlayRate",   u"VekMPUpperBodyAlpha"};
    ClassPropertyTable& vars = ctx.presentation->ground_overlay_variables;
    // The shared tables are bound to one class at a time: another class bound since (by another
    // proxy's instance) shows as a different class pointer.
    const RC::Unreal::UClass* cls = instance->GetClassPrivate();
    // The crouch table has to match too, because the same flag is passed on to
    // update_remote_crouch_posture.
    const bool tables_current = same_instance && cls == vars.cls && cls == ctx.presentation->crouch_variables.cls &&
                                vars.properties.size() == std::size(kVariables);
    const bool bound = tables_current || bind_class_properties(vars, instance, kVariables);
    // On the instance fed in full last time every variable was written through these properties of
    // this class: one that already holds the value is left (the same bytes again would change
    // nothing); one that differs (written by another presenter since) is written.
    const auto holds = [&](std::size_t i, const auto& value) {
        return tables_current && holds_bytes(instance, vars.properties[i], value);
    };
    const auto put = [&](std::size_t i, double value) {
        // The value is narrowed to float before comparing, as the bytes held are those of a float;
        // the write runs only if they differ and the table is bound.
        return holds(i, static_cast<float>(value)) || (bound && write_float_property(instance, vars.properties[i], value));
    };
    const std::uint8_t root_motion = 1;
    // Stops at the first failed write, so later variables may keep their old values; the failure
    // report below then covers the whole feed.
    const bool fed = put(kFullBodyAlpha, 0.0) && put(kReadyAlpha, 0.0) && put(kReadyFullBodyAlpha, 0.0) &&
                     update_remote_crouch_posture(ctx, record, instance, mesh, moving, s, tables_current) &&
                     (holds(kRootMotionMode, root_motion) || write_byte_property(instance, vars.properties[kRootMotionMode], root_motion)) &&
                     (holds(kBlendSpace, ground) || write_pointer_property(instance, vars.properties[kBlendSpace], ground)) &&
                     put(kBlendX, x) && put(kBlendY, y) && put(kPlayRate, rate) && put(kUpperBodyAlpha, 0.0);
    if (!fed) return report_ground_overlay_failure(ctx, record, u"ground-property-feed-failed");
    // Resumed only after every variable is written, so the mesh doesn't run again on a half-fed
    // instance.
    if (overlay.mesh_paused) {
        if (!resume_remote_animation_mesh(mesh)) return report_ground_overlay_failure(ctx, record, u"ground-mesh-resume-failed");
        overlay.mesh_paused = false;
        overlay.pause_ms = 0.0;
        forget_mesh_pause(l);
    }
    set_phase(ctx, overlay, 3);
    // Recorded only after a complete feed; the shortcuts above that skip the class test and equal
    // writes rely on this.
    overlay.fed_instance = instance;
    overlay.fed_class = ctx.overlay_class;
    // While an action is carried, its id, sequence index and status text are left alone.
    if (!carries_action) {
        overlay.action_id = 0;
        overlay.sequence_index = 0xFF;
        set_text(record.overlay_status_text, u"ground-resident"sv);
    }
    note_overlay_owns_mesh(ctx, record, mesh, instance, ground, s, moving);
    return true;
}

// Returns the cached asset while it is live, otherwise tries to load it, at most once a second
// while loading fails; null means the overlay can't run yet.
UObject* ground_overlay_blend_space(LocomotionState& l) {
    UObject*& ground = l.domain_assets[0];
    if (is_live_object(ground)) return ground;
    ground = nullptr;
    const double now = remote_now_ms();
    if (l.ground_next_load_ms <= 0.0 || now >= l.ground_next_load_ms) {
        // Set before the load so that a failure already has its wait: a try at 5000 ms blocks the
        // next until 6000. Success clears it, so an asset that later dies is reloaded at once.
        l.ground_next_load_ms = now + 1000.0;
        l.domain_load_attempted[0] = true;
        ground = load_object_by_soft_path(kGroundBlendSpacePath);
        if (ground != nullptr) l.ground_next_load_ms = 0.0;
    }
    return ground;
}

// Below 120 only x moves, from there to 350 only y, and above that the play rate makes up the
// rest. Speed 60 gives x 0.5, y 120, rate 1; 200 gives 1, 200, 1; 420 gives 1, 350, 1.2. The rate
// tops out at 1.35, reached at 472.5.
OverlayLocomotionValues overlay_locomotion_values(double smoothed_speed) {
    OverlayLocomotionValues v;
    v.x = static_cast<float>(std::clamp(smoothed_speed / 120.0, 0.0, 1.0));
    v.y = static_cast<float>(std::clamp(smoothed_speed, 120.0, 350.0));
    v.rate = smoothed_speed > 350.0 ? static_cast<float>(std::clamp(smoothed_speed / 350.0, 1.0, 1.35)) : 1.0f;
    return v;
}

// Mirrors a finished feed into the locomotion state and player record, so that other code sees the
// overlay as the running locomotion. Expects a live overlay instance that was just fed with the
// same ground asset and speed.
void note_overlay_owns_mesh(const RemoteContext& ctx, RemotePlayerState& record, UObject* mesh, UObject* instance, UObject* ground,
                            double s, bool moving) {
    RemotePresentationRecord& state = ctx.state(record);
    GroundOverlayBinding& overlay = state.overlay;
    LocomotionState& l = state.locomotion;
    // Computed by the same function as the feed, so the stored axes and rate match what the
    // instance received for this speed.
    const OverlayLocomotionValues v = overlay_locomotion_values(s);
    const float x = v.x, y = v.y, rate = v.rate;
    overlay.mesh = mesh;
    overlay.instance = instance;
    // The overlay owns the mesh: the locomotion state shows domain 0 playing on it.
    l.bound_mesh = mesh;
    record.remote_anim_instance = instance;
    record.anim_feed = ctx.settings.remote_anim_feed;  // the animation pre-hook feeds it
    l.sequence_state = 1;
    l.overlay_stage = 5;
    l.blend_space_initialized = 1;
    l.blend_space = ground;
    l.active_mode = l.pending_mode = 0;
    l.init_stage = 5;
    l.init_tick = ctx.mod_tick;
    l.play_rate = rate;
    l.stride = x;
    l.walk_run_axis = y;
    l.feed_speed = s;
    l.feed_moving = moving;
    // Speed is tested first: 300 gives 2 even when moving is false, 100 gives 1 or 0 depending on
    // moving.
    l.gait_code = s >= 255.0 ? 2 : moving ? 1 : 0;
    set_text(record.gait_name, l.gait_code == 2 ? "Run"sv : l.gait_code == 1 ? "Walk"sv : "Idle"sv);
    record.visual_ready = true;
}

}  // namespace VekMP
