#pragma once
// Locomotion of a proxy when no action owns it: the domain from the snapshots, the ground
// overlay on the ground, otherwise the domain's asset in single-node mode, bound one step per
// tick and fed every tick; and the ground overlay binding itself.

#include "mod/remote/remote_state.hpp"

namespace VekMP {

inline constexpr const char16_t* kOverlayAnimClassPath =
    u"/Game/VekMP/Animation/ABP_VekMPRemoteMeleeOverlay.ABP_VekMPRemoteMeleeOverlay_C";
inline constexpr const char16_t* kGroundBlendSpacePath =
    u"/Game/AnimLibrary/Humanoid/Man/Movement/Grounded/N/BS_Man_N_WalkRun_F.BS_Man_N_WalkRun_F";

struct LocomotionDomain {
    const char16_t* path;
    bool blend_space;
    bool looping;
    const char* gait;
};
extern const LocomotionDomain kLocomotionDomainTable[kLocomotionDomains];

void update_remote_locomotion(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* mesh, double speed, bool moving);

// True while the overlay owns the mesh or progresses in binding it.
bool bind_remote_ground_overlay(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* mesh, bool moving,
                                bool pickup_allowed);
// Zeroes the overlay's layer weights, resumes a mesh it paused, and keeps it bound
// ("ground-resident") or unbinds it ("idle").
void reset_remote_locomotion_overlay(const RemoteContext& ctx, RemotePlayerState& record, bool keep_resident);

// The instance is live and of the overlay anim class the mod object retains (the bow's twin is
// is_instance_of_tracked_class_a).
bool is_instance_of_tracked_class_b(const RemoteContext& ctx, RC::Unreal::UObject* instance);
// The ground walk/run blend space of the overlay (loaded at most once a second while missing).
RC::Unreal::UObject* ground_overlay_blend_space(LocomotionState& l);
// BlendX, BlendY and play rate of the overlay's ground layer for a smoothed speed.
struct OverlayLocomotionValues {
    float x = 0.0f, y = 120.0f, rate = 1.0f;
};
OverlayLocomotionValues overlay_locomotion_values(double smoothed_speed);
// The overlay is bound and fed on the mesh: the locomotion state shows domain 0 playing on it.
void note_overlay_owns_mesh(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* mesh, RC::Unreal::UObject* instance,
                            RC::Unreal::UObject* blend_space, double smoothed_speed, bool moving);

// The mesh is no longer paused by a binding step (the quiesce watchdog leaves it alone).
inline void forget_mesh_pause(LocomotionState& l) {
    l.mesh_paused = false;
    l.mesh_pause_tick = 0;
}

// Off the ladder: no direction, the right hand supporting, no step running.
inline void reset_remote_ladder(LocomotionState& l) {
    l.ladder_active = false;
    l.ladder_direction = 0;
    l.ladder_direction_ms = 0;
    l.ladder_step_start_ms = 0.0;
    l.ladder_support = 1;
}

// Forgets the locomotion binding of the mesh (it is bound again on a later tick).
void clear_locomotion_binding(RemotePlayerState& record, RemotePresentationRecord& state);

}  // namespace VekMP
