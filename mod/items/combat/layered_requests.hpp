// The overlay's upper-body requests of a remote player's rune and bow or crossbow poses, built
// from the pose samples of the remote presentation.
#pragma once

#include <cstdint>

#include "mod/remote/action/remote_pose_samples.hpp"
#include "mod/remote/overlay/remote_overlay_state.hpp"

namespace VekMP {

// The rune pose as a magic request: the sample's sequence, times and loop, slot + 32, the cast flag
// of a cast pose; it takes the action for a cast pose, or for the ready pose while the player's
// spell action is a combat stance. False for a ready pose while that action is an equip or a cast.
bool fill_layered_magic_request(const RemoteActionPoseSample& sample, const RemotePlayerState& record, OverlayPoseRequest& request);
// The ranged pose as a ranged request: time, length and alpha (the timeline is left as it is),
// slot + 96, taking the action.
void fill_layered_ranged_request(const RemoteRangedPoseSample& sample, OverlayPoseRequest& request);

// The requests of the selected player at `now` (tick ms), sampled first; false without a pose.
bool build_montage_action_request(const RemoteContext& ctx, const RemotePlayerState& record, std::uint64_t now,
                                  OverlayPoseRequest& request);
bool build_ranged_action_request(const RemoteContext& ctx, const RemotePlayerState& record, std::uint64_t now,
                                 OverlayPoseRequest& request);

}  // namespace VekMP
