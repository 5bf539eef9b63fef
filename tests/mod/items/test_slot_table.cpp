// The slot tables' mark: every write access marks a table possibly in use, reads do not, and only a
// scan that finds every slot free clears it; what counts as a free slot for each kind of slot.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "mod/items/magic/ice_block.hpp"
#include "mod/items/magic/projectile_visual_state.hpp"
#include "mod/items/magic/ranged_shot_visual.hpp"

namespace {

using namespace VekMP;

// Each case runs one access on its own table and compares the mark before and after a scan; the
// second half follows one table through use, copy and release.
TEST(SlotTable, EveryWriteAccessMarksAndOnlyAScanFindingAllFreeClears) {
    const struct {
        const char* name;
        std::function<void(RangedShotSlots&)> access;
        // The mark expected right after the access. Non-const access counts as a write even when
        // nothing is assigned, so a reader must go through a const table to leave the mark alone.
        bool marks;
    } cases[] = {
        {"index", [](RangedShotSlots& t) { (void)t[5]; }, true},
        {"begin", [](RangedShotSlots& t) { (void)t.begin(); }, true},
        {"end", [](RangedShotSlots& t) { (void)t.end(); }, true},
        {"loop", [](RangedShotSlots& t) { for (RangedShotSlot& s : t) (void)s; }, true},
        {"read index", [](RangedShotSlots& t) { (void)std::as_const(t)[5]; }, false},
        {"read loop", [](RangedShotSlots& t) { for (const RangedShotSlot& s : std::as_const(t)) (void)s; }, false},
        {"size", [](RangedShotSlots& t) { (void)t.size(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh table for each case, so no mark carries over from the case before.
        RangedShotSlots table;
        EXPECT_FALSE(table.possibly_used()) << "a new table holds nothing";
        c.access(table);
        // Read before empty_now(), which would clear the mark being checked.
        EXPECT_EQ(table.possibly_used(), c.marks);
        EXPECT_TRUE(table.empty_now());
        EXPECT_FALSE(table.possibly_used()) << "a scan that found every slot free clears the mark";
    }

    RangedShotSlots table;
    table[31].active = true;  // the last slot: the scan reads to the end
    EXPECT_FALSE(table.empty_now());
    EXPECT_TRUE(table.possibly_used()) << "a slot in use keeps the mark";
    const RangedShotSlots copy = table;
    RangedShotSlots copied = copy;
    EXPECT_FALSE(copied.empty_now()) << "a copy carries the slots and the mark";
    // Freeing the slot is itself a write access, so the mark stays until the next scan clears it.
    table[31].active = false;
    EXPECT_TRUE(table.empty_now());
    EXPECT_FALSE(table.possibly_used());
}

TEST(SlotTable, ASlotIsFreeOnlyWithNothingInUseAndNoActor) {
    int object = 0;
    SpellProjectileSlot projectile;
    RangedShotSlot shot;
    IceBlockPieceEntry piece;
    EXPECT_TRUE(slot_free(projectile) && slot_free(shot) && slot_free(piece)) << "a new slot is free";
    // Takes the slot by value: each change lands on a copy, so every check below tests one field
    // alone against an otherwise new slot.
    const auto with = [](auto slot, auto change) {
        change(slot);
        return slot_free(slot);
    };
    EXPECT_FALSE(with(projectile, [](SpellProjectileSlot& s) { s.live = true; }));
    // With live still false, the actor pointer alone keeps the slot from counting as free.
    EXPECT_FALSE(with(projectile, [&](SpellProjectileSlot& s) { s.actor = &object; }));
    EXPECT_FALSE(with(shot, [](RangedShotSlot& s) { s.active = true; }));
    EXPECT_FALSE(with(shot, [&](RangedShotSlot& s) { s.actor = &object; }));
    EXPECT_FALSE(with(piece, [](IceBlockPieceEntry& e) { e.in_use = true; }));
    // Only the address matters here; the cast is needed because this entry's actor is a typed
    // pointer.
    EXPECT_FALSE(with(piece, [&](IceBlockPieceEntry& e) { e.actor = reinterpret_cast<RC::Unreal::UObject*>(&object); }));
}

}  // namespace
