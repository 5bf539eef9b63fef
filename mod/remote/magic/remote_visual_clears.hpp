// The clears that take a remote player's mod-made visuals down in one step and return the record's
// fields to a clean state: for good (destroy true: engine objects are deactivated and destroyed)
// or across a world transition (destroy false: the world's objects die with it, so they are only
// forgotten and no engine object is touched).
#pragma once

#include <string_view>

#include "mod/session/remote_player_state.hpp"

namespace VekMP {

// The rune visual actor (the orb in the hand): its stage becomes "destroyed" or
// "cleared-for-world-transition".
void clear_remote_spell_orb(RemotePlayerState& record, bool destroy);
// The floating rune's hand aura, rune aura, trail and cue actor; the aura stages become "cleared".
void clear_remote_rune_aura(RemotePlayerState& record, bool destroy);
// The whole magic presentation: orb, rune aura, persistent orb and light ("cleared"), the spell
// projectiles, burns and ice pieces.
void clear_remote_magic_presentation(RemotePlayerState& record, bool destroy);
// What dies with a world: the arrows and bolts in flight, the bow, quiver and ammo and the nocked
// arrow. The appearance stage becomes "visuals-destroyed" or "world-transition"; the answer is
// the mod-level text, "visuals-destroyed" or "visuals-cleared-for-world-transition".
std::u16string_view clear_remote_visuals_for_world_transition(RemotePlayerState& record, bool destroy);

}  // namespace VekMP
