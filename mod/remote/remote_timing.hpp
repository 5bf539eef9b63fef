#pragma once
// What the snapshot receivers call for every accepted movement snapshot of a remote player: the
// receive-interval statistics that adapt the render delay, and the sanitised motion kinematics
// the locomotion reads.

#include "mod/remote/remote_state.hpp"

namespace VekMP {

// The time since the player's previous accepted snapshot (ENet receiver, before it stores the
// new receive time). Outside 4..250 ms, or not finite, it counts as an outlier.
void sample_remote_receive_interval(const RemoteContext& ctx, RemotePlayerState& record, double interval_ms);

// After the receiver stored the snapshot (and appended the ring entry).
void update_remote_motion_kinematics(const RemoteContext& ctx, RemotePlayerState& record);

}  // namespace VekMP
