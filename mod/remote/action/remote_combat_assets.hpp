#pragma once
// The combat animations of the action path: loading them, and the paced preload that brings them
// into the shared tables before a remote player needs them (their paths are mod/items').

#include <cstdint>
#include <string>

#include "mod/items/combat/combat_anim_assets.hpp"
#include "mod/remote/remote_state.hpp"

namespace VekMP {


// Loads through resolve_anim_asset; an empty entry (no object, id 0, 900 ms) when nothing loads.
AnimAssetEntry load_anim_entry(const AnimAssetPath& path);
// The stance idle of a weapon and stance (only an AnimSequence, 1000 ms).
AnimAssetEntry resolve_stance_idle_asset(std::uint8_t weapon_kind, std::uint8_t stance);

// One call per action-path call: cache validation, the defeated sequences, one warm-up stage and
// one directional asset, each paced.
void run_combat_asset_preload(const RemoteContext& ctx, RemotePlayerState& record);

// Re-arms a warm-up stage whose asset turned out to be missing (next warm-up at now + delay unless
// later; a delay of 0 makes it due now).
void rearm_combat_preload_stage(const RemoteContext& ctx, RemotePlayerState& record, CombatPreloadStage stage, double delay_ms);

}  // namespace VekMP
