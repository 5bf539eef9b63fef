#pragma once
// The item and combat presentation passes the dispatcher runs on the mod object's records.

#include "mod/items/combat/hit_displacement.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class VekNativeMod;

// The local player's hit push, one tick.
void update_local_hit_displacement(VekNativeMod& mod);
// The selected remote player's weapon on its proxy (sockets by draw and sheath) and its weapon
// sounds, one tick.
void update_remote_equipment_transitions(VekNativeMod& mod);
// One pass over the blood queue (the splash asset loaded first, at most every 500 ms); the queue
// and its keys are emptied while the session is not connected.
void run_pending_hit_effects(VekNativeMod& mod, RC::Unreal::UObject* local_pawn);
// The local pawn's port of the hit push (location, sweep, yaw, control lock and hold pose).
LocalHitDisplacementPort local_hit_displacement_port(VekNativeMod& mod);

}  // namespace VekMP
