#pragma once
// A change of the local world: every engine object of the old world is gone with it, so what the
// remote players showed there is forgotten (nothing destroyed) before their proxies are spawned
// again in the new world.

#include "mod/remote/remote_state.hpp"

namespace VekMP {

// True once for each change of the local pawn's world (its weak handle), not for the first world
// seen; looked at once per mod tick.
bool local_world_changed(const RemoteContext& ctx, RC::Unreal::UObject* local_pawn);

// Forgets one player's magic presentation, ranged shots and ranged visuals of the old world, sets
// the mod-level world-transition stage and writes the player's line to "remote-visual-trace.log".
void forget_remote_visuals_of_old_world(const RemoteContext& ctx, RemotePlayerState& record);

}  // namespace VekMP
