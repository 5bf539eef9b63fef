/*
 * Keeps the ten combat assets loaded in the caller's struct and picks the impact sound from them.
 * A call goes from the cheapest answer to the dearest: the mark of the current tick, a liveness
 * check of every slot, then loading by path. impact_sound_of only reads a slot, so its result may
 * be null or dead unless the loader has just returned true.
 */
#include "mod/items/combat/presentation_assets.hpp"

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_objects.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

bool ensure(UObject*& slot, const char16_t* path) {
    // A live slot is left alone; a dead pointer is overwritten with the load's result, which is
    // checked in turn.
    if (is_live_object(slot)) return true;
    slot = load_soft_object_path(path);
    return is_live_object(slot);
}

}  // namespace

bool load_combat_presentation_assets(CombatPresentationAssets& a, std::uint64_t now_ms, std::uint64_t engine_tick) {
    // Tick 0 means no tick is given, so the slots are checked on every such call.
    if (engine_tick != 0 && a.live_on_tick == engine_tick) return true;
    // This list must name every slot loaded below. One left out would not be noticed when
    // collected, as the others being live ends the call early.
    UObject* const* all[] = {&a.weapon.draw[0], &a.weapon.draw[1], &a.weapon.sheath[0], &a.weapon.sheath[1], &a.weapon.swing[0],
                             &a.weapon.swing[1], &a.impact[0],      &a.impact[1],      &a.block_contact,   &a.block_spark};
    bool live = true;
    for (UObject* const* slot : all) live = live && is_live_object(*slot);
    a.live_on_tick = live ? engine_tick : 0;
    if (live || now_ms < a.next_load_ms) return live;
    // Set before loading, so a failed load waits too: after a try at 1000, a call at 1200 returns
    // false without loading.
    a.next_load_ms = now_ms + 500;
    bool ok = true;
    // The &= evaluates ensure even after a failure, so one missing asset does not keep the rest
    // from loading.
    ok &= ensure(a.weapon.draw[0], u"/Game/FMOD/Events/SFX/Combat/DrawWeapon/SFX_COMBAT_Melee_Draw_1HBlade.SFX_COMBAT_Melee_Draw_1HBlade");
    ok &= ensure(a.weapon.sheath[0], u"/Game/FMOD/Events/SFX/Combat/DrawWeapon/SFX_COMBAT_Melee_Undraw_1HBlade.SFX_COMBAT_Melee_Undraw_1HBlade");
    ok &= ensure(a.weapon.swing[0], u"/Game/FMOD/Events/SFX/Combat/Swing/Constructed/SFX_COMBAT_Melee_Swing_1HBlade.SFX_COMBAT_Melee_Swing_1HBlade");
    ok &= ensure(a.impact[0], u"/Game/FMOD/Events/SFX/Physics/Impacts/Melee/SFX_PHYSICS_Impacts_Melee_1HBlade.SFX_PHYSICS_Impacts_Melee_1HBlade");
    ok &= ensure(a.weapon.draw[1], u"/Game/FMOD/Events/SFX/Combat/DrawWeapon/SFX_COMBAT_Melee_Draw_2HBlade.SFX_COMBAT_Melee_Draw_2HBlade");
    ok &= ensure(a.weapon.sheath[1], u"/Game/FMOD/Events/SFX/Combat/DrawWeapon/SFX_COMBAT_Melee_Undraw_2HBlade.SFX_COMBAT_Melee_Undraw_2HBlade");
    ok &= ensure(a.weapon.swing[1], u"/Game/FMOD/Events/SFX/Combat/Swing/Constructed/SFX_COMBAT_Melee_Swing_2HBlade.SFX_COMBAT_Melee_Swing_2HBlade");
    ok &= ensure(a.impact[1], u"/Game/FMOD/Events/SFX/Physics/Impacts/Melee/SFX_PHYSICS_Impacts_Melee_2HBlade.SFX_PHYSICS_Impacts_Melee_2HBlade");
    ok &= ensure(a.block_contact,
                 u"/Game/FMOD/Events/SFX/Physics/Impacts/Elements/SFX_PHYSICS_Impacts_T_2HBlade_BladeMetal.SFX_PHYSICS_Impacts_T_2HBlade_BladeMetal");
    ok &= ensure(a.block_spark, u"/Game/Assets/VFX/Particles/Combat/NiagaraSystems/Parry/P_Deflect_Metal.P_Deflect_Metal");
    a.live_on_tick = ok ? engine_tick : 0;
    return ok;
}

UObject* impact_sound_of(const CombatPresentationAssets& a, std::uint8_t weapon_kind) {
    // Kind 4 gives the second sound, kind 3 the first; an unknown kind also gets the first.
    return a.impact[weapon_kind == 2 || weapon_kind == 4 || weapon_kind == 6 ? 1 : 0];
}

}  // namespace VekMP
