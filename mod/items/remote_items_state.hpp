// The item presentation of one remote player, kept in its RemotePlayerState: the weapon on the
// proxy with its draw or sheath transition and sounds, the item held during an interaction, and
// the spell impact effects, the rune and the persistent light.
#pragma once

#include <cstdint>

#include "mod/items/combat/draw_sheath.hpp"
#include "mod/items/combat/effect_calls.hpp"
#include "mod/items/combat/impact_effects.hpp"
#include "mod/items/magic/ice_block.hpp"
#include "mod/items/magic/ranged_shot_visual.hpp"
#include "mod/items/magic/remote_spell_state.hpp"
#include "mod/items/remote/held_item.hpp"
#include "mod/items/remote/ranged_visual_state.hpp"
#include "mod/items/remote/remote_weapon.hpp"

namespace VekMP {

// The proxy's "bHidden" flag as last found: the proxy, its handle (another object in its place is
// a change) and its class's property, which the same live object keeps.
struct ProxyHiddenFlag {
    RC::Unreal::UObject* proxy = nullptr;
    WeakObjectHandle handle = 0;
    RC::Unreal::FBoolProperty* property = nullptr;
};

struct RemoteItemsPresentation {
    ProxyHiddenFlag proxy_hidden;
    RemoteDrawTransition draw_transition;
    RemoteWeaponVisual weapon;
    PresentationSoundRecord sound;  // "weaponAudioStage" and the sound counters
    ImpactEffectState impact;
    RemoteHeldProp held;  // the item held during an interaction
    RemoteRangedVisual ranged;  // bow or crossbow, quiver and ammo
    IceBlockPieces ice_pieces;
    RemoteSpellPresentation spell;  // rune, floating rune, persistent orb and light
    std::uint32_t remoteHitDisplacementStarts = 0;
    RangedShotCounters shots;  // arrows and bolts in flight
};

}  // namespace VekMP
