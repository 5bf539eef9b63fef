#pragma once
// The item and combat presentation passes the dispatcher runs on the mod object's records.

#include <cstdint>

#include "mod/items/combat/hit_displacement.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class VekNativeMod;
struct RemotePlayerState;

// The local player's hit push, one tick.
void update_local_hit_displacement(VekNativeMod& mod);
// The selected remote player's bow or crossbow, arrows and the item it holds during an
// interaction, one tick; its weapon and torch fire are hidden while its proxy is.
void update_remote_equipment_transitions(VekNativeMod& mod);
// Steps of the remote animation pass: the draw, sheath and swing sounds (and the end of the draw
// or sheath transition), and the melee weapon or torch on the proxy's character mesh.
void update_remote_weapon_sounds(VekNativeMod& mod, RemotePlayerState& record, RC::Unreal::UObject* mesh);
bool update_remote_weapon_component(VekNativeMod& mod, RemotePlayerState& record, RC::Unreal::UObject* mesh);
// The item held during the player's current interaction: shown inside the consume animation's
// window (on the live proxy's character mesh), released when the interaction ends.
void update_remote_interaction_held_item(VekNativeMod& mod, RemotePlayerState& record, RC::Unreal::UObject* proxy, std::uint64_t tick);
// The selected remote player's arrows and bolts in flight, one tick.
void update_remote_ranged_shots(VekNativeMod& mod, RemotePlayerState& record);
// Destroys every item visual of a remote player (shots, spell projectiles, burns, ice block
// pieces, the held item): the player leaves.
void clear_remote_item_visuals(RemotePlayerState& record);
inline constexpr const char16_t* kRemoteArrowMeshPath = u"/Game/Assets/Items/Ammo/SM_ItRw_Arrow.SM_ItRw_Arrow";
inline constexpr const char16_t* kRemoteBoltMeshPath = u"/Game/Assets/Items/Ammo/SM_ItRw_Bolt.SM_ItRw_Bolt";
// One pass over the blood queue (the splash asset loaded first, at most every 500 ms); the queue
// and its keys are emptied while the session is not connected.
void run_pending_hit_effects(VekNativeMod& mod, RC::Unreal::UObject* local_pawn);
// The local pawn's port of the hit push (location, sweep, yaw, control lock and hold pose).
LocalHitDisplacementPort local_hit_displacement_port(VekNativeMod& mod);

}  // namespace VekMP
