#pragma once
// Interaction visuals of a remote player (mining, sitting, eating, drinking, smoking, doors,
// winches): the window of the asset an InteractStart, InteractEnd or Cancelled shows, the small
// cache of interaction assets shared by every proxy and its paced preload.

#include <cstdint>

#include "mod/remote/action/remote_action.hpp"

namespace VekMP {


// One window of an interaction asset: seconds into the asset, and the wall time of one pass.
struct InteractionWindow {
    float start = 0.0f;
    float end = 0.0f;
    std::uint32_t duration_ms = 0;
    bool loop = false;
};

// The exit window for InteractEnd and Cancelled, the loop window when a loop is asked for, else
// the entry window; all zero for a kind outside 2..9 and for the exit of a door.
InteractionWindow lookup_remote_interaction_segment(std::uint8_t kind, std::uint8_t phase, bool loop);

// The consumable variant of a kind (1 apple, 2 herb, 3 mana potion, 4 water potion, 5 joint):
// a variant outside the kind's range becomes its default; 0 for the other kinds.
std::uint8_t normalize_interaction_variant(std::uint8_t kind, std::uint32_t variant);
// The cache entry of a kind's animation (and variant).
int interaction_cache_entry(std::uint8_t kind, std::uint8_t variant);
// Object path of a cache entry, its fallback length (ms, 0 for the prop meshes).
const char16_t* interaction_asset_path(int entry);

// Puts an interaction visual into the record's action; true when it was written (also while the
// asset is still loading). False for a kind outside 2..9 or a window without duration.
bool apply_remote_interaction_animation(const RemoteContext& ctx, RemotePlayerState& record, std::uint8_t kind, std::uint8_t phase,
                                        bool loop);

// One step of the interaction asset preload: at most one load, 80 ms apart, the current record's
// wanted asset first; nothing for 1500 ms when the cache is complete.
void preload_interaction_assets(const RemoteContext& ctx, RemotePlayerState& record);

// The loaded interaction animation with this path id, or null.
RC::Unreal::UObject* find_interaction_asset(const RemoteContext& ctx, std::uint32_t path_id);
// The prop mesh shown for an interaction (the pickaxe of mining, the consumable of a variant), or null.
RC::Unreal::UObject* interaction_prop_mesh(const RemoteContext& ctx, std::uint8_t kind, std::uint8_t variant);

}  // namespace VekMP
