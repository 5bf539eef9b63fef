#pragma once
// The melee and pickup overlays: hand actions (draw, sheath, melee attacks, ready and guard
// poses, fists) and pickups shown on the upper-body layer of the mod's overlay anim class while
// its ground layer keeps the locomotion, and the paced preload of what they play.

#include <cstdint>
#include <string>

#include "mod/remote/action/remote_pose_samples.hpp"
#include "mod/remote/remote_state.hpp"

namespace VekMP {

// Draw or sheath sequence of a melee weapon kind (1..6): object path and duration; empty with
// 900 ms for other kinds.
struct DrawSheathEntry {
    std::u16string path, name;
    std::int32_t duration_ms = 900;
};
DrawSheathEntry draw_sheath_sequence_entry(std::uint8_t weapon_kind, bool drawing);
// One preload step of the player per call, at least 90 ms apart; the health check of a complete
// player and the attack sequence of its current attack on demand.
void update_remote_melee_overlay(const RemoteContext& ctx, RemotePlayerState& record);
// Asks the player's preload for a step (the way the overlay requests a missing asset).
void request_melee_preload_step(const RemoteContext& ctx, RemotePlayerState& record, std::uint8_t step, double delay_ms);

// The pose of the player's hand action on the overlay's upper-body layer; true when a pose is
// shown or its binding progresses this pass.
bool apply_remote_melee_overlay(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* mesh, double speed,
                                bool moving, std::uint64_t now, std::uint64_t elapsed);
// The rune in the player's hand as the spell presentation keeps it.
RuneTransitionView remote_rune_transition(const RemotePlayerState& record);
// The rune pose of the player as an overlay request (key tagged 'M', slot + 32); a ready idle is
// refused while the rune is drawn or a cast plays.
bool build_montage_action_request(const RemoteContext& ctx, RemotePlayerState& record, std::uint64_t now,
                                  OverlayPoseRequest& request);
// The bow or crossbow pose of the player as an overlay request (key tagged 'R', slot + 96).
bool build_ranged_action_request(const RemoteContext& ctx, const RemotePlayerState& record, std::uint64_t now,
                                 OverlayPoseRequest& request);

// Request keys of the layered upper-body requests: the sample key times the FNV prime with the
// top byte XORed with 'M' (magic) or 'R' (ranged).
std::uint64_t layered_magic_request_key(std::uint64_t sample_key);
std::uint64_t layered_ranged_request_key(std::uint64_t sample_key);

// True while the overlay shows a pose or holds the player's action.
bool melee_overlay_engaged(const RemotePresentationRecord& state);

// Moves the proxy's smoothed speed toward the fed speed (22/s rising, 30/s falling); the step (s).
double smooth_overlay_speed(RemotePresentationRecord& state, double speed, bool moving);

// The pickup animation the sender played, on the upper-body layer; true when written this pass.
// The overlay plays `sequence` on the mesh's instance: the action binding records them (the
// sequence's handle and name only when it changed).
void note_overlay_animation(ActionBinding& binding, RC::Unreal::UObject* mesh, RC::Unreal::UObject* instance,
                            RC::Unreal::UObject* sequence);
bool apply_remote_pickup_overlay(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* mesh, double speed,
                                 bool moving);
// Sequence time (s) of a pickup at t seconds of the action: a montage entry (even index) follows
// its pose's profile, every entry is clamped to the pose's end; negative for the swim pair.
float pickup_overlay_time(std::uint32_t index, double t);
// Weight of an upper-body layer e ms into an action of d ms (smooth in 80 ms, out 120 ms).
float pickup_overlay_alpha(std::uint64_t e, std::uint64_t d);

}  // namespace VekMP
