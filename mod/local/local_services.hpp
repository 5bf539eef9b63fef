#pragma once
// Local player capture and authority: the operations and records the mod core calls and
// touches. The operations on the mod object are the mod core's glue (mod/core) over the
// functions of this folder.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mod/local/action_capture.hpp"
#include "mod/local/archery.hpp"
#include "mod/local/authority/authority_tick.hpp"
#include "mod/local/local_projectiles.hpp"
#include "mod/local/magic.hpp"
#include "mod/local/combat_messages.hpp"
#include "mod/local/movement_snapshot.hpp"
#include "mod/local/pickup_trace.hpp"
#include "mod/local/world_item_drops.hpp"
#include "mod/local/world_item_pickups.hpp"

namespace RC::Unreal {
class UObject;
class UFunction;
}  // namespace RC::Unreal

namespace VekMP {

class VekNativeMod;

// ---- records kept by the mod object

// The bound pawn's location as the capture last took it (engine centimetres, world space): a rider
// whose root is attached to its mount keeps a position through it.
struct LocalLocationCapture {
    RC::Unreal::UObject* pawn = nullptr;
    double x = 0, y = 0, z = 0;
    bool valid = false;
    std::uint64_t taken_ms = 0;  // tick count
};

// The local player's records the mod core reads or writes.
struct LocalCaptureState {
    LocalLocationCapture location;
    MovementSnapshotState movement;
    LocalCombatState combat;
    ActionCaptureState capture;
    LocalSpellCastState spell_cast;
    LocalArcheryState ranged;
    LocalMagicState magic;
    LocalProjectiles projectiles;
    PlayerAuthority authority;
    WorldItemPickupState pickups;
    WorldItemDropState drops;
};

// ---- operations

// The authority step (authority/authority_tick.hpp on the mod's records) and the progression
// status file every 300 ticks while debug writes are on; the mod core runs it.
void tick_player_state_authority(VekNativeMod& mod, RC::Unreal::UObject* pawn);
void send_world_item_drop_intent(VekNativeMod& mod, RC::Unreal::UObject* pawn);
// The mod core's entry of the local capture (runs capture_local_combat on the mod's records).
void capture_local_actions(VekNativeMod& mod, RC::Unreal::UObject* pawn);
void observe_armor_inventory(VekNativeMod& mod, RC::Unreal::UObject* pawn, bool flag);
// The mod core's entry of the life and script freeze (life_freeze.hpp on the mod's records).
void apply_life_or_script_freeze(VekNativeMod& mod);
void update_world_item_pickups(VekNativeMod& mod);
void observe_world_item_drop_candidate(VekNativeMod& mod, RC::Unreal::UObject* actor);
void on_consumable_authority_call(VekNativeMod& mod, RC::Unreal::UObject* object, RC::Unreal::UFunction* function,
                                  void* parms);
void on_set_new_armor_call(VekNativeMod& mod, RC::Unreal::UObject* object, RC::Unreal::UFunction* function,
                           void* parms);
void write_armor_authority_log(VekNativeMod& mod, std::u16string_view stage);
// The BeginPlay and EndPlay of the local player's own spell projectiles (the cast each began in,
// the collision event where it ended).
void track_spawned_spell_actor(VekNativeMod& mod, RC::Unreal::UObject* actor, std::uint16_t kind);
void on_local_projectile_end_play(VekNativeMod& mod, RC::Unreal::UObject* actor, std::int32_t reason);
// The server's spawn of one of the local player's projectiles binds to the followed actor; true
// when the local game's own projectile of that spell shows, so the mod shows none.
bool bind_local_spell_projectile(VekNativeMod& mod, std::uint16_t spell, std::uint32_t cast_id, std::uint32_t projectile_id);

}  // namespace VekMP
