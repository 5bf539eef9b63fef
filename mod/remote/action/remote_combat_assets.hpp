#pragma once
// The combat animations of the action path: how each one's path is built, and the paced preload
// that brings them into the shared tables before a remote player needs them.

#include <cstdint>
#include <string>

#include "mod/remote/remote_state.hpp"

namespace VekMP {

// Asset paths (object path and the default duration in ms).
struct AnimAssetPath {
    std::u16string path;
    std::int32_t default_ms = 900;
};
AnimAssetPath stance_idle_path(std::uint8_t weapon_kind, std::uint8_t stance);  // empty path for 7 and above
AnimAssetPath directional_hit_path(int index);                                   // 0..23
AnimAssetPath knockback_path(int index);                                         // 0..11
AnimAssetPath untrained_attack_path(bool two_handed, int index);
AnimAssetPath defeated_push_in_path(int direction);  // 0..3: F, B, L, R
AnimAssetPath defeated_path(int which);             // 0 entry, 1 loop, 2 exit
AnimAssetPath fist_attack_path(bool montage);
AnimAssetPath dodge_path(bool two_handed);

// Loads through resolve_anim_asset; an empty entry (no object, id 0, 900 ms) when nothing loads.
AnimAssetEntry load_anim_entry(const AnimAssetPath& path);
// The stance idle of a weapon and stance (only an AnimSequence, 1000 ms).
AnimAssetEntry resolve_stance_idle_asset(std::uint8_t weapon_kind, std::uint8_t stance);
// Index (R01, L01, B01, T01) of the first untrained attack montage name of the hand that occurs in
// the text, or -1.
int untrained_attack_index_in(std::u16string_view text, bool two_handed);

// One call per action-path call: cache validation, the defeated sequences, one warm-up stage and
// one directional asset, each paced.
void run_combat_asset_preload(const RemoteContext& ctx, RemotePlayerState& record);

// Re-arms a warm-up stage whose asset turned out to be missing (next warm-up at now + delay unless
// later; a delay of 0 makes it due now).
void rearm_combat_preload_stage(const RemoteContext& ctx, RemotePlayerState& record, CombatPreloadStage stage, double delay_ms);

}  // namespace VekMP
