#pragma once
// "native-mp-debug.json" and its twin "native-mp-last-moving-debug.json": what the client knows
// at one moment (local capture, the selected remote player's snapshot, placement, animation and
// identity, game time and weather, transport counters, render-delay timing, ladder, proxy writes,
// step maxima). Requested with a stage word and a detail text by operations all over the mod;
// written only while debug writes are on. Game thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mod/engine/engine_properties.hpp"  // Vector3d

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class VekNativeMod;

// The dump's text for the request as it would be written now.
std::string mp_debug_text(VekNativeMod& mod, std::string_view stage, std::string_view detail);

// A request: moves the last dump request tick, then (debug writes on) writes the dump, and the
// moving twin when the local player or the record moves faster than 25; closes the step window
// once it is more than a second old.
void write_mp_debug(VekNativeMod& mod, std::string_view stage, std::string_view detail);

// The requests of the local player's tracking: "find_local_player_actor" when no pawn was found
// (more than 300 ticks after the last request), and the local mesh description under the
// animation audit.
void note_local_player_tracking(VekNativeMod& mod, RC::Unreal::UObject* pawn);

// After one remote player's proxy was updated (that player selected): the "snapshot" request
// (more than 600 ticks since the last request when the pass began) and the locomotion chain audit
// every 1800th tick under the animation audit. `placed_at` is the proxy's location as the update
// read it back (none when it stopped before placing the proxy).
void after_remote_proxy_update(VekNativeMod& mod, RC::Unreal::UObject* local_pawn, const std::optional<Vector3d>& placed_at);

}  // namespace VekMP
