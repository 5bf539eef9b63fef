// What the presentation of one player keeps of its stream, cleared when the stream starts over.
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// The bow back at rest and unbound: its string is written on a live instance, a paused bow mesh
// resumes.
void release_bow_binding(BowVisualBinding& bow) {
    if (UObject* instance = get_anim_instance(bow.mesh); is_live_object(instance))
        set_vector_property_by_name(instance, u"VekMPStringLocation", {-16.5, 0, 0});
    if (bow.mesh_paused && is_live_object(bow.mesh)) resume_remote_animation_mesh(bow.mesh);
    bow = BowVisualBinding{};
}

}  // namespace

void reset_remote_presentation_state(const RemoteContext& ctx, RemotePlayerState& record) {
    RemotePresentationRecord& state = ctx.state(record);
    // The ground overlay hands the proxy back to locomotion when it is resident or still binding;
    // any other action binding starts over.
    const bool overlay_in_use = state.overlay.phase == 3 || (state.locomotion.overlay_stage >= 1 && state.locomotion.overlay_stage <= 4);
    if (overlay_in_use) {
        restore_remote_ground_overlay(ctx, record);
    } else {
        state.action.binding.init_phase = 0;
        record.playing_montage = nullptr;
    }
    release_bow_binding(state.bow);

    // Ranged and cast memories of the old stream (the loaded assets stay).
    RangedPresentation& ranged = state.ranged;
    ranged.fence_state = {};
    ranged.fence_start_ms = ranged.fence_until_ms = 0;
    ranged.timeline_shot = 0;
    ranged.timeline_release_ms = 0;
    ranged.next_arrow = false;
    ranged.last_applied[0] = ranged.last_applied[1] = ranged.last_applied[2] = 0;
    ranged.one_shot_path = 0;
    ranged.one_shot_weapon = 0;
    ranged.one_shot_transition = false;
    ranged.resolved = {};
    state.cast = CastPresentation{};
    state.scripted = ScriptedVisualRetry{};

    // Placement and motion start again from the next snapshot.
    state.display_initialized = false;
    state.has_last_target = false;
    state.snap_applied = false;
    state.derived_valid = false;
    state.presentation_speed = 0.0;
    state.presentation_moving = false;
    state.kin_velocity = {};
    state.kin_speed = 0.0;
    state.kin_acceleration = {};
    state.kin_moving = false;
    state.last_kin_ms = 0.0;
    state.displacement.active = state.displacement.awaiting_arrival = false;
    record.animationPassArmed = true;
}

}  // namespace VekMP
