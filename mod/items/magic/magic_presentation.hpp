// The mod object's magic presentation records: the spell effect assets, the counters of the
// projectile and impact visuals, the local record's impact effects, and the local game's last own
// spell projectile (the owner hand-off reads it).
#pragma once

#include <cstdint>

#include "mod/items/combat/impact_effects.hpp"
#include "mod/items/magic/ice_block.hpp"
#include "mod/items/magic/projectile_visuals.hpp"
#include "mod/items/magic/ranged_shots.hpp"
#include "mod/items/magic/spell_visuals.hpp"

namespace VekMP {

struct MagicPresentation {
    SpellEffectAssets assets;
    ProjectileVisualCounters projectiles;
    ImpactEffectCounters impacts;
    ImpactEffectState local_impact;  // used while no remote record is selected
    IceBlockPieces local_ice_pieces;
    RC::Unreal::UObject* ice_piece_class = nullptr;
    // The meshes of remote arrows and bolts in flight, loaded at most every 500 ms while missing.
    RC::Unreal::UObject* arrow_mesh = nullptr;
    RC::Unreal::UObject* bolt_mesh = nullptr;
    double next_ammo_load_ms = 0;
    std::int64_t ammo_live_dispatch = -1;  // the dispatch that found both live (see update_remote_ranged_shots)
    std::uint64_t native_spawn_ms = 0;  // tick count
    std::uint16_t native_spawn_spell = 0;
};

}  // namespace VekMP
