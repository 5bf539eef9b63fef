#pragma once
// The crouch layer of the overlay anim class on a proxy: whether the player crouches (from the
// newest snapshot), the smoothed posture, and the layer's variables.

#include "mod/remote/remote_state.hpp"

namespace VekMP {

inline constexpr std::uint16_t kSnapshotCrouchBit = 1u << 13;

// Smooths the posture towards crouching or standing (now: monotonic ms).
void update_crouch_posture_state(CrouchPosture& posture, bool crouching, bool moving, double speed, double now_ms);

// Writes the crouch variables on the overlay instance; true (a missing asset or variable only
// leaves the layer's alpha at 0). table_bound: the crouch table is known bound to the instance's
// class (the ground feed's check), else it is bound here.
bool update_remote_crouch_posture(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* instance,
                                  RC::Unreal::UObject* mesh, bool moving, double speed, bool table_bound = false);

}  // namespace VekMP
