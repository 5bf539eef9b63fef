#pragma once
// The ranged visuals of a proxy that is given up or whose world is gone: the bow string back at
// rest and its binding forgotten, the release fence cleared, and the bow, quiver, ammunition and
// nocked arrow of the item presentation hidden and forgotten; destroyed too when `destroyed`
// (stage "component-destroyed", else "world-transition-reset").

#include "mod/remote/remote_state.hpp"

namespace VekMP {

void release_remote_ranged_visuals(const RemoteContext& ctx, RemotePlayerState& record, bool destroyed);

// The string back at rest on the bound instance; optionally the paused component resumed; the
// binding forgotten (a failed state stays failed unless reset hard, which also ends the back-off).
void write_bow_string_location(BowVisualBinding& bow, bool resume, bool hard_reset);

}  // namespace VekMP
