/*
 * Keeps one fixed table of animation paths, durations and loop flags, indexed by slot, and turns
 * slots into path ids and back. The ids are hashed from the table's paths on first use and then
 * shared by both directions of the lookup, so the table is the single source for path and id. The
 * order of the rows is the slot numbering, so moving a row changes what a slot number means to
 * callers.
 */
#include "mod/items/catalogue/ranged_animations.hpp"

#include <mutex>

#include "mod/engine/engine_anim_calls.hpp"

namespace VekMP {

namespace {

#define BOW u"/Game/AnimLibrary/Humanoid/Man/Items/Bow/"
#define CROSSBOW u"/Game/AnimLibrary/Humanoid/Man/Items/Crossbow/"
// Slots 0 to 9 and slot 18 are bow rows, and 10 to 17 are crossbow rows.
constexpr RangedAnimRow kRangedAnimationRows[kRangedSlots] = {
    {BOW u"Draw/N/A_Man_Bow_N_Relax_Draw.A_Man_Bow_N_Relax_Draw", 2433, false},
    {BOW u"Draw/N/A_Man_Bow_N_Shelve_Relax.A_Man_Bow_N_Shelve_Relax", 3333, false},
    {BOW u"Movement/Grounded/N/Idles/A_Man_Bow_N_Relax_Idle.A_Man_Bow_N_Relax_Idle", 16833, true},
    {BOW u"Movement/Grounded/N/Idles/A_Man_Bow_N_Relax_Moving.A_Man_Bow_N_Relax_Moving", 16833, true},
    {BOW u"Movement/Grounded/N/Idles/A_Man_Bow_N_Aim_Idle.A_Man_Bow_N_Aim_Idle", 8367, true},
    {BOW u"Movement/Grounded/N/Movement/Aim/A_Man_Bow_N_Run_Fw_Aim.A_Man_Bow_N_Run_Fw_Aim", 33, false},
    {BOW u"Movement/Grounded/N/Idles/A_Man_Bow_N_Aim_DrawnFullyString_Idle.A_Man_Bow_N_Aim_DrawnFullyString_Idle", 12500, true},
    {BOW u"Movement/Grounded/N/Movement/DrawnFullyString/A_Man_Bow_N_Run_Fw_DrawnFullyString.A_Man_Bow_N_Run_Fw_DrawnFullyString", 33,
     false},
    {BOW u"Transitions/N/A_Man_Bow_N_Aim_DrawnString.A_Man_Bow_N_Aim_DrawnString", 4333, false},
    {BOW u"Shoot/N/A_Man_Bow_N_Aim_Shoot_Reload_To_Aim.A_Man_Bow_N_Aim_Shoot_Reload_To_Aim", 1500, false},
    {CROSSBOW u"Draw/N/A_Man_Crossbow_N_Draw.A_Man_Crossbow_N_Draw", 2200, false},
    {CROSSBOW u"Draw/N/A_Man_Crossbow_N_Shelve_Relax.A_Man_Crossbow_N_Shelve_Relax", 1667, false},
    {CROSSBOW u"Movement/Grounded/N/Idles/A_Man_Crossbow_N_Relax_Idle.A_Man_Crossbow_N_Relax_Idle", 6333, true},
    {CROSSBOW u"Movement/Grounded/N/Idles/A_Man_Crossbow_N_Relax_Idle_Moving.A_Man_Crossbow_N_Relax_Idle_Moving", 6333, true},
    {CROSSBOW u"Movement/Grounded/N/Idles/A_Man_Crossbow_N_Aim_Idle.A_Man_Crossbow_N_Aim_Idle", 6000, true},
    {CROSSBOW u"Shoot/N/A_Man_Crossbow_N_Aim_Shoot.A_Man_Crossbow_N_Aim_Shoot", 500, false},
    {CROSSBOW u"Shoot/N/A_Man_Crossbow_N_Relax_Reload_Un.A_Man_Crossbow_N_Relax_Reload_Un", 4900, false},
    {CROSSBOW u"Movement/Grounded/N/Idles/A_Man_Crossbow_N_Aim_Idle.A_Man_Crossbow_N_Aim_Idle", 6000, true},
    {BOW u"Transitions/N/A_Man_Bow_Transition_N_Relax_to_N_Aim.A_Man_Bow_Transition_N_Relax_to_N_Aim", 834, false},
};
#undef BOW
#undef CROSSBOW

}  // namespace

// A slot out of range gets row 0 instead of an error, so the reference is valid for any int.
const RangedAnimRow& ranged_anim_row(int slot) { return kRangedAnimationRows[slot < 0 || slot >= kRangedSlots ? 0 : slot]; }

std::uint32_t ranged_anim_id_by_slot(int slot) {
    static std::once_flag once;
    static std::uint32_t ids[kRangedSlots];
    // call_once lets concurrent first callers wait until the whole id array is filled before any
    // of them reads it.
    std::call_once(once, [] {
        for (int i = 0; i < kRangedSlots; ++i) ids[i] = hash_object_path_id(kRangedAnimationRows[i].path);
    });
    return slot < 0 || slot >= kRangedSlots ? 0 : ids[slot];
}

// Slots 14 and 17 hold the same path and so the same id; the scan goes upwards, so that id gives
// 14 and never 17.
int ranged_slot_of_id(std::uint32_t id) {
    // 0 is the answer for a slot out of range, so it must not name a slot.
    if (id == 0) return -1;
    for (int i = 0; i < kRangedSlots; ++i)
        if (ranged_anim_id_by_slot(i) == id) return i;
    return -1;
}

}  // namespace VekMP
