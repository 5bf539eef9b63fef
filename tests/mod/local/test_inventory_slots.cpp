// The armor and weapon slots and the grants, applied to the simulated game's inventory: each
// outcome's status word, the armor read back after the call, and the refusals that leave the
// previous status in place.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mod/engine/engine_class_lookup.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_tables.hpp"
#include "mod/items/local/inventory_apply.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/local/authority/armor_authority.hpp"
#include "modhost/script_set.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

using namespace VekMP;
namespace E = RC::Unreal::Engine;
using RC::Unreal::UObject;

namespace {

// Runs the equipment, grant and removal functions against a simulated world and checks their
// return value, the status word in authority.stage and what the inventory then holds. SlotWorld
// joins the functions to the world through the callbacks of its port; two flags make those
// callbacks misreport the armor or find no class, and weapon requests are merely recorded. The
// status word carries over from call to call, and refusals may leave it as it was, so the rows of
// a step table depend on their order. The callbacks capture this, so a SlotWorld has to stay where
// it was built.
struct SlotWorld {
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    InventoryAuthority authority;
    InventoryAuthorityPort port;
    std::vector<std::pair<std::uint64_t, std::string>> weapon_controls;
    bool lie_about_armor = false;  // the read-back keeps answering the first armor row
    // While false, resolve_class answers null, which the functions under test see as a class that
    // is not loaded.
    bool classes_ready = true;
    SlotWorld() {
        world.load_map();
        // Stands in for the weapon queue by noting id and key in order of arrival; no weapon is
        // equipped by it.
        port.queue_weapon_control = [this](std::uint64_t id, const std::string& key) { weapon_controls.emplace_back(id, key); };
        port.resolve_class = [this](std::u16string_view name) {
            return classes_ready ? resolve_prefixed_class(name, true) : nullptr;
        };
        port.character_state = [](UObject* character) { return find_character_state(character); };
        // Returns false and leaves armor untouched when there is no reading. The index is one
        // above the row in kArmorItems, with 0 for nothing worn, so kArmorItems[2] reads as 3. The
        // lie replaces a reading that succeeded and never makes one up.
        port.equipped_armor = [this](UObject* character, std::uint8_t& armor) {
            const auto index = get_equipped_armor(find_inventory_component(port, character));
            if (!index) return false;
            armor = lie_about_armor ? 1 : *index;
            return true;
        };
    }
    UObject* pawn() { return world.pawn(); }
    // Reads the inventory without going through port.equipped_armor, so the lie cannot reach it.
    // 255 marks a missing reading and keeps it apart from 0, nothing worn.
    std::uint8_t worn() { return get_equipped_armor(find_inventory_component(port, pawn())).value_or(255); }
};

// The inventory is the character's own answer, else its state's answer, else the state's
// "InventoryComponent"; a character without any of them has none.
TEST(InventorySlots, TheInventoryIsFoundOnTheCharacterOrItsState) {
    SlotWorld g;
    UObject* inventory = find_inventory_component(g.port, g.pawn());
    // A live object that is not the inventory. The cases hand it to the sources of lower rank, so
    // a search in the wrong order returns it and fails the comparison.
    UObject* other = E::fields(g.pawn()).get<UObject*>(u"m_CarryComponent");
    ASSERT_NE(inventory, nullptr);
    ASSERT_NE(other, nullptr);
    // Builds an object whose GetInventory returns whatever its Answer property holds, so a case
    // changes the answer by writing a field instead of building another class. The property
    // InventoryComponent is added for the state alone.
    auto answering = [](const char16_t* path, bool with_component) {
        E::ClassBuilder builder(path, nullptr);
        builder.add(E::Prop::Object(u"Answer"));
        if (with_component) builder.add(E::Prop::Object(u"InventoryComponent"));
        RC::Unreal::UClass* cls = builder.finish();
        E::FunctionBuilder(cls, u"GetInventory")
            .ret(E::Prop::Object(u"", nullptr))
            .body([](UObject* self, E::Parms& p) { p.set<UObject*>(u"ReturnValue", E::fields(self).get<UObject*>(u"Answer")); })
            .finish();
        return RC::Unreal::NewObject(E::find_or_create_package(u"/Game/InventoryLookupTest"), cls);
    };
    UObject* character = answering(u"/Script/Test.InventoryCharacter", false);
    UObject* state = answering(u"/Script/Test.InventoryCharacterState", true);
    // A copy, so that replacing character_state leaves g.port as it was; the other callbacks in it
    // still refer to g.
    InventoryAuthorityPort port = g.port;
    port.character_state = [character, state](UObject* asked) { return asked == character ? state : nullptr; };
    struct Case {
        const char* what;
        UObject *own, *state_answer, *state_component;
        UObject* found;
    };
    const Case cases[] = {
        {"the character's own", inventory, other, other, inventory},
        {"the state's answer", nullptr, inventory, other, inventory},
        {"the state's component", nullptr, nullptr, inventory, inventory},
        {"none", nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The two objects are reused, so the three fields are written for each case; otherwise an
        // answer from the row before could be found.
        E::fields(character).set<UObject*>(u"Answer", c.own);
        E::fields(state).set<UObject*>(u"Answer", c.state_answer);
        E::fields(state).set<UObject*>(u"InventoryComponent", c.state_component);
        EXPECT_EQ(find_inventory_component(port, character), c.found);
    }
}

TEST(InventorySlots, ArmorSlotOutcomesAndTheirStatusWords) {
    SlotWorld g;
    const std::string first = std::string(kArmorItems[0].key);
    const std::string third = std::string(kArmorItems[2].key);
    // A live object with no inventory to find, so the step fails in the lookup and not because of
    // a null character.
    UObject* no_inventory = E::fields(g.pawn()).get<UObject*>(u"Controller");
    struct Step {
        const char* what;
        UObject* character;
        std::string slot, key;
        bool lie, ready;
        bool result;
        const char16_t* stage;  // the status afterwards (unchanged where the step leaves none)
        std::uint8_t worn;
    };
    // The rows run in order on one world. The wrong key and the wrong slot name leave the word of
    // the first row standing. With armor 3 on and the read-back claiming 1, asking for 3 is no
    // match, so it is equipped again and still reads 1: the result is a failure although 3 is
    // worn. In the last row the armor really comes off, but the claimed 1 denies it, so the result
    // is false with 0 worn.
    const Step steps[] = {
        {"nothing worn, nothing wanted", g.pawn(), "armor", "", false, true, true, u"armor-slot-already-matched", 0},
        {"a key outside the armor rows", g.pawn(), "armor", "itfo_apple", false, true, false, u"armor-slot-already-matched", 0},
        {"a slot name of another case", g.pawn(), "Armor", third, false, true, false, u"armor-slot-already-matched", 0},
        {"no inventory", no_inventory, "armor", third, false, true, false, u"equipment-inventory-not-ready", 0},
        {"class not loaded", g.pawn(), "armor", third, false, false, false, u"equipment-class-not-ready", 0},
        {"equip", g.pawn(), "armor", third, false, true, true, u"equipment-equip-ok", 3},
        {"the same armor again", g.pawn(), "armor", third, false, true, true, u"armor-slot-already-matched", 3},
        {"equip not confirmed by the read-back", g.pawn(), "armor", third, true, true, false, u"equipment-equip-failed", 3},
        {"take it off", g.pawn(), "armor", "", false, true, true, u"armor-slot-confirmed-empty", 0},
        {"equip the first row", g.pawn(), "armor", first, false, true, true, u"equipment-equip-ok", 1},
        {"take-off not confirmed by the read-back", g.pawn(), "armor", "", true, true, false, u"armor-unequip-unconfirmed", 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        g.lie_about_armor = s.lie;
        g.classes_ready = s.ready;
        EXPECT_EQ(apply_equipment_slot(g.authority, g.port, s.character, s.slot, s.key), s.result);
        EXPECT_EQ(g.authority.stage, s.stage);
        g.lie_about_armor = false;
        EXPECT_EQ(g.worn(), s.worn);
    }
    // None of the armor steps, not even the one with the misspelt slot name, may fall through to
    // the weapon queue.
    EXPECT_TRUE(g.weapon_controls.empty());
}

TEST(InventorySlots, WeaponSlotQueuesAnyKeyAndDeadCharactersAreRefused) {
    SlotWorld g;
    // A marker that the functions do not write themselves, so a changed status shows at the end.
    g.authority.stage = u"earlier";
    // The weapon key is not looked up here: an unknown one is queued as given, with id 0, and the
    // call reports success.
    EXPECT_TRUE(apply_equipment_slot(g.authority, g.port, g.pawn(), "weapon", "no_such_weapon"));
    ASSERT_EQ(g.weapon_controls.size(), 1u);
    EXPECT_EQ(g.weapon_controls[0], (std::pair<std::uint64_t, std::string>{0, "no_such_weapon"}));
    EXPECT_FALSE(apply_equipment_slot(g.authority, g.port, nullptr, "weapon", "1h_sword_01"));
    EXPECT_FALSE(apply_equipment_slot(g.authority, g.port, g.pawn(), "shield", "1h_sword_01"));
    // Still the one entry from the first call: neither the null character nor the unknown slot got
    // as far as the queue.
    EXPECT_EQ(g.weapon_controls.size(), 1u);
    EXPECT_EQ(g.authority.stage, u"earlier");
}

TEST(InventorySlots, GrantsAddOnlyWhenAskedOrAbsent) {
    SlotWorld g;
    UObject* inventory = find_inventory_component(g.port, g.pawn());
    const auto apples = [&] {
        // Starts at -1, so a count call that leaves n alone is not taken for an empty inventory.
        std::int32_t n = -1;
        call_ufunction_object_arg_int_result(inventory, u"CountItemsOfClass", u"ItemClass",
                                             VekSim::find_class(u"/Script/Angelscript.ItFo_Apple"), n);
        return n;
    };
    struct Step {
        const char* what;
        std::int32_t count;
        bool always, ready;
        bool result;
        const char16_t* stage;
        int apples;
    };
    // The apples add up over the rows: 2 granted, then 3 refused as needless because some are
    // present, then 3 added by force, 2 + 3 = 5. The three refusals that follow leave the 5 alone.
    const Step steps[] = {
        {"first grant", 2, false, true, true, u"grant-item-ok:ItFo_Apple", 2},
        {"already present", 3, false, true, true, u"grant-item-already-present:ItFo_Apple", 2},
        {"always adds", 3, true, true, true, u"grant-item-ok:ItFo_Apple", 5},
        {"count 0", 0, true, true, false, u"grant-item-invalid-input", 5},
        {"count above the limit", kInventoryCountLimit + 1, true, true, false, u"grant-item-invalid-input", 5},
        {"class not loaded", 1, true, false, false, u"grant-item-inventory-or-class-not-ready", 5},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        g.classes_ready = s.ready;
        EXPECT_EQ(grant_item(g.authority, g.port, g.pawn(), u"ItFo_Apple", s.count, s.always), s.result);
        EXPECT_EQ(g.authority.stage, s.stage);
        EXPECT_EQ(apples(), s.apples);
    }
    // Removing: refusals keep the previous status; a missing class has its own word.
    g.classes_ready = true;
    g.authority.stage = u"earlier";
    EXPECT_FALSE(adjust_inventory_item_count(g.authority, g.port, g.pawn(), "itfo_apple", 0));
    // One past the limit on the negative side; exactly -kInventoryCountLimit is accepted further
    // down.
    EXPECT_FALSE(adjust_inventory_item_count(g.authority, g.port, g.pawn(), "itfo_apple", -(kInventoryCountLimit + 1)));
    EXPECT_FALSE(adjust_inventory_item_count(g.authority, g.port, g.pawn(), "", -1));
    EXPECT_EQ(g.authority.stage, u"earlier");
    // The count is in range and the key is not empty, so the call gets as far as the item lookup
    // and, unlike the refusals above, writes a status.
    EXPECT_FALSE(adjust_inventory_item_count(g.authority, g.port, g.pawn(), "no_such_item", 2));
    EXPECT_EQ(g.authority.stage, u"inventory-adjust-unknown-item");
    // Five apples are held here; asking for as many as the limit allows takes what is there, ends
    // at 0 and counts as success.
    EXPECT_TRUE(adjust_inventory_item_count(g.authority, g.port, g.pawn(), "itfo_apple", -kInventoryCountLimit));
    EXPECT_EQ(g.authority.stage, u"inventory-remove-ok:ItFo_Apple");
    EXPECT_EQ(apples(), 0);
    g.classes_ready = false;
    EXPECT_FALSE(adjust_inventory_item_count(g.authority, g.port, g.pawn(), "itfo_apple", -1));
    EXPECT_EQ(g.authority.stage, u"inventory-remove-inventory-or-class-not-ready");
}

// The inventory's calls raising an error (the host's failure mode of a script function): a removal
// and a grant that fail say so, a take-off that fails leaves the status; a removal takes exactly
// the delta.
TEST(InventorySlots, FailingInventoryCallsAndTheRemovedCount) {
    SlotWorld g;
    UObject* inventory = find_inventory_component(g.port, g.pawn());
    const auto apples = [&] {
        std::int32_t n = -1;
        call_ufunction_object_arg_int_result(inventory, u"CountItemsOfClass", u"ItemClass",
                                             VekSim::find_class(u"/Script/Angelscript.ItFo_Apple"), n);
        return n;
    };
    ASSERT_TRUE(adjust_inventory_item_count(g.authority, g.port, g.pawn(), "itfo_apple", 5));
    ASSERT_TRUE(adjust_inventory_item_count(g.authority, g.port, g.pawn(), "itfo_apple", -2));
    EXPECT_EQ(apples(), 3);
    // Makes one inventory function throw for the length of a single call. The mode sits on the
    // function object itself, so it has to be put back or later calls would fail as well. A
    // function that is not found gives false, which is also what the callers expect, so the
    // EXPECT_NE is what reports that case.
    const auto failing = [&](const char16_t* name, auto&& call) {
        RC::Unreal::UFunction* f = inventory->GetFunctionByNameInChain(name);
        EXPECT_NE(f, nullptr) << std::string(name, name + std::char_traits<char16_t>::length(name));
        if (f == nullptr) return false;
        f->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
        const bool result = call();
        f->SetFailureMode(RC::Unreal::EFunctionFailure::None);
        return result;
    };
    EXPECT_FALSE(failing(u"RemoveItemOfClass", [&] { return adjust_inventory_item_count(g.authority, g.port, g.pawn(), "itfo_apple", -1); }));
    EXPECT_EQ(g.authority.stage, u"inventory-remove-call-failed");
    EXPECT_FALSE(failing(u"AddItemOfClass", [&] { return grant_item(g.authority, g.port, g.pawn(), u"ItFo_Apple", 1, true); }));
    EXPECT_EQ(g.authority.stage, u"grant-item-call-failed");
    // 5 - 2 = 3 from before: neither the failed removal nor the failed grant changed the count.
    EXPECT_EQ(apples(), 3);

    // Something has to be worn first. With an empty slot the request would already match and
    // UnequipArmor would not be needed.
    ASSERT_TRUE(apply_equipment_slot(g.authority, g.port, g.pawn(), "armor", std::string(kArmorItems[2].key)));
    g.authority.stage = u"earlier";
    EXPECT_FALSE(failing(u"UnequipArmor", [&] { return apply_equipment_slot(g.authority, g.port, g.pawn(), "armor", ""); }));
    EXPECT_EQ(g.authority.stage, u"earlier");
    EXPECT_EQ(g.worn(), 3);
}

}  // namespace
