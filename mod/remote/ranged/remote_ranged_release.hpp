#pragma once
// The ranged visuals of a proxy that is given up: the bow string back at rest and its binding
// forgotten, the release fence cleared, and the bow, quiver, ammunition and nocked arrow of the
// item presentation destroyed.

#include "mod/remote/remote_state.hpp"

namespace VekMP {

void release_remote_ranged_visuals(const RemoteContext& ctx, RemotePlayerState& record);

}  // namespace VekMP
