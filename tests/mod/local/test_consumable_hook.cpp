// The consumption hook body on the simulated game, one call at a time: which calls it takes (the
// local player's own container and carry only), how the item is found (entry id, the attach
// identity of the hand visual, the slot position), which items it refuses, what a presentation
// call and a consumption call leave for the capture, and the one intent of a consume action.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "mod/local/consumable_hook.hpp"
#include "mod/local/replicated_inventory.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "sim/content/local_ranged_magic.hpp"
#include "sim/driver.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/local/enet_link.hpp"

using namespace VekMP;
using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;

namespace {

constexpr std::uint32_t kHookApple = 0x55934d78u;
constexpr std::uint32_t kHookBeer = 0x62c3be3au;
constexpr std::uint32_t kHookAction = 41;

struct HookWorld {
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    VekTest::Link link;
    ConsumableCallState state;
    std::uint32_t action = kHookAction;
    float health = 100, max_health = 100;

    HookWorld() {
        VekSim::register_local_player_verbs();
        VekSim::register_world_item_verbs();
        world.load_map();
        // The game's consume functions come at frame 150, the carry's at 270; the inventory holds
        // an apple and a beer.
        VekSim::Driver driver = VekSim::Driver::parse("1 give 20 1;1 give 21 1");
        for (int i = 1; i <= 290; ++i) {
            driver.apply(world, static_cast<std::uint64_t>(i));
            world.tick(1.0f / 60);
            link.services.tick += 17;
        }
        state.consumableActionId = kHookAction;
    }
    UObject* pawn() { return world.pawn(); }
    UObject* container() { return find_inventory_data_module(pawn()); }
    UObject* carry() { return E::fields(pawn()).get<UObject*>(u"m_CarryComponent"); }
    // The entry id the replicated inventory gives the item.
    std::int32_t entry_of(std::uint32_t item) {
        for (std::int32_t id = 100; id < 120; ++id)
            if (find_replicated_item_by_entry_id(container(), id) == item) return id;
        return 0;
    }
    // Calls the game's function on `object` with the hook body run before the game's own.
    void call(UObject* object, const char16_t* name, const std::function<void(E::Parms&)>& set) {
        auto* function = static_cast<UFunction*>(object->GetFunctionByNameInChain(name));
        ASSERT_NE(function, nullptr);
        const std::int32_t hook = function->RegisterPreHook([&](UnrealScriptFunctionCallableContext& context, void*) {
            ConsumableCallContext c{link.session, state, pawn(), action, 0, health, max_health};
            on_consumable_authority_call(c, context.Context, function, context.Params);
        });
        E::call_function(object, name, set);
        function->UnregisterHook(hook);
    }
    void consume(std::uint8_t type, std::int32_t id, UObject* on = nullptr) {
        call(on != nullptr ? on : container(), u"Multicast_ConsumeItem", [&](E::Parms& p) {
            p.set<uint8>(u"InventoryType", type);
            p.set<int32>(u"ID", id);
        });
    }
    void present(std::uint8_t type, std::int32_t slot, UObject* on = nullptr) {
        call(on != nullptr ? on : carry(), u"Multicast_AttachVisualItem", [&](E::Parms& p) {
            p.set<uint8>(u"invType", type);
            p.set<int32>(u"SlotId", slot);
        });
    }
    // The bag slot that holds the item.
    std::int32_t slot_of(std::uint32_t item) {
        for (std::int32_t slot = 0; slot < 32; ++slot)
            if (find_replicated_item_by_slot(container(), 1, slot) == item) return slot;
        return -1;
    }
    // The lines of a log ("file: text") holding `text`.
    std::vector<std::string> lines(const std::string& file, const std::string& text) const {
        std::vector<std::string> out;
        for (const std::string& l : link.services.event_lines)
            if (l.rfind(file + ": ", 0) == 0 && l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
    std::size_t trace(const std::string& text) const { return lines("consumable-trace.log", text).size(); }
    std::size_t sync(const std::string& text) const { return lines("consumable-sync.log", text).size(); }
    std::vector<std::vector<std::uint8_t>> intents() {
        std::vector<std::vector<std::uint8_t>> out;
        for (auto& m : link.received(150))
            if (m.size() == 40 && m[6] == 29) out.push_back(m);
        return out;
    }
};

template <typename T>
T hook_at(const std::vector<std::uint8_t>& m, std::size_t offset) {
    T v{};
    std::memcpy(&v, m.data() + offset, sizeof v);
    return v;
}

// Calls on another pawn's carry or on another container are not the local player's: nothing of
// them is taken, logged or restored.
TEST(ConsumableHook, OnlyTheLocalPlayersContainerAndCarry) {
    HookWorld w;
    const std::int32_t apple = w.entry_of(kHookApple);
    ASSERT_NE(apple, 0);
    AActor* other = w.world.spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {}, {});
    UObject* foreign_carry = NewObject(other, w.carry()->GetClassPrivate());
    UObject* foreign_container = NewObject(other, w.container()->GetClassPrivate());
    w.present(1, apple, foreign_carry);
    w.consume(1, apple, foreign_container);
    EXPECT_EQ(w.sync(""), 0u);
    EXPECT_EQ(w.trace("->"), 0u);
    EXPECT_EQ(w.link.session.consumables.restore_at_ms, 0u);
    EXPECT_TRUE(w.intents().empty());
    EXPECT_EQ(w.state.presentationItemId, 0u);
}

// The item of a call: by entry id; when no entry has the id, the hand visual's attach identity
// (same action, slot and inventory type, consumption calls only), else the slot position; an
// id of 0 or below names nothing. The last slot named is reported with an unresolved call.
TEST(ConsumableHook, TheItemByEntryIdAttachIdentityOrSlotPosition) {
    HookWorld w;
    const std::int32_t slot = w.slot_of(kHookApple);
    ASSERT_GT(slot, 0);
    ASSERT_EQ(find_replicated_item_by_entry_id(w.container(), slot), 0u) << "no entry has the slot's number as its id";
    const std::string last = "lastSlotId=" + std::to_string(slot) + " lastInvType=1";
    w.state.intentSent = true;  // deferred: nothing is sent
    w.consume(1, 0);
    EXPECT_EQ(w.trace("-> skip reason=entry-unresolved presentationOnly=0 lastSlotId=0 lastInvType=0"), 1u);
    // The apple's slot of the bag (no entry has that id): the slot position.
    w.consume(1, slot);
    EXPECT_EQ(w.trace("-> entry-id miss, using slot position itemId=1435716984"), 1u);
    EXPECT_EQ(w.state.deferredItemId, kHookApple);
    w.consume(1, -5);
    EXPECT_EQ(w.trace("-> skip reason=entry-unresolved presentationOnly=0 " + last), 1u);

    // The hand shows that slot under the owned action: the attach identity.
    w.present(1, slot);
    EXPECT_EQ(w.state.attachSlotId, slot);
    EXPECT_EQ(w.state.attachActionId, kHookAction);
    EXPECT_EQ(w.state.attachItemId, kHookApple);
    w.consume(1, slot);
    EXPECT_EQ(w.trace("-> entry-id miss, using attach identity itemId=1435716984"), 1u);
    // Not for another action, nor for another presentation call.
    w.action = kHookAction + 1;
    w.consume(1, slot);
    w.action = kHookAction;
    w.present(1, slot);
    EXPECT_EQ(w.trace("-> entry-id miss, using attach identity itemId="), 1u);
    EXPECT_EQ(w.trace("-> entry-id miss, using slot position itemId="), 4u);
}

// Items the hook refuses: one whose catalogue row has no authority, one whose kind the detection
// saw otherwise. Neither restores nor sends.
TEST(ConsumableHook, ItemsWithoutAuthorityOrOfAnotherKindAreRefused) {
    HookWorld w;
    // A haste potion: a consumable the server has no authority over.
    UClass* haste = VekSim::find_class(u"/Script/Angelscript.ItFo_Potion_Haste_01");
    ASSERT_NE(haste, nullptr);
    w.call(w.container(), u"Multicast_ConsumeItemOfType", [&](E::Parms& p) {
        p.set<UObject*>(u"ItemDefinition", haste);
        p.set<int32>(u"ItemAmount", 1);
    });
    EXPECT_EQ(w.trace("-> skip reason=not-authoritative itemId=3641862591 inCatalog=1"), 1u);
    // An apple while the detection saw a drink.
    w.link.session.consumables.tracking.detectorVisual = 4;
    w.consume(1, w.entry_of(kHookApple));
    EXPECT_EQ(w.trace("-> skip reason=family-mismatch itemId=1435716984 catalogVisual=1 observedVisual=4"), 1u);
    EXPECT_EQ(w.sync(""), 0u);
    EXPECT_EQ(w.link.session.consumables.restore_at_ms, 0u);
    EXPECT_TRUE(w.intents().empty());
}

// The hand visual of the owned consume action is presented once per item; of another action it
// is only logged; an unresolved one is logged with the slot it named.
TEST(ConsumableHook, PresentationCalls) {
    HookWorld w;
    const std::int32_t beer = w.entry_of(kHookBeer);
    w.present(1, beer);
    EXPECT_EQ(w.state.presentationItemId, kHookBeer);
    EXPECT_EQ(w.state.presentationActionId, kHookAction);
    EXPECT_TRUE(w.state.presentationDirty);
    w.state.presentationDirty = false;
    w.present(1, beer);
    EXPECT_FALSE(w.state.presentationDirty) << "the same item again";
    EXPECT_EQ(w.sync("event=consume-presentation-early itemId=1656995386 visual=4 actionId=41 sinceActionStartMs="), 1u);
    w.action = 7;
    w.present(1, beer);
    EXPECT_EQ(w.sync("event=consume-presentation-early-skip reason=no-owned-action itemId=1656995386 activeActionId=7 consumableActionId=41"), 1u);
    w.present(1, 50);
    EXPECT_EQ(w.sync("event=consume-presentation-early-skip reason=entry-unresolved slotId=50 invType=1"), 1u);
    EXPECT_EQ(w.link.session.consumables.restore_at_ms, 0u) << "a presentation never restores";
    EXPECT_TRUE(w.intents().empty());
}

// A consumption call of the owned action: accepted and noted, its intent sent once with the
// captured health (within 0 and the maximum), the restore 250 ms later; the next call of the
// action is deferred; a call of another action sends nothing.
TEST(ConsumableHook, ConsumptionCallsOfTheOwnedActionAndOthers) {
    HookWorld w;
    const std::int32_t apple = w.entry_of(kHookApple), beer = w.entry_of(kHookBeer);
    w.health = 150;
    w.state.presentationItemId = kHookApple;  // already in the hand: the new kind alone is a change
    const std::uint64_t now = w.link.services.tick;
    w.consume(1, apple);
    ConsumableCallState& s = w.state;
    EXPECT_EQ(s.authorityItemId, kHookApple);
    EXPECT_EQ(s.authorityCallItemId, kHookApple);
    EXPECT_EQ(s.authorityCallActionId, kHookAction);
    EXPECT_EQ(s.candidateActionId, kHookAction);
    EXPECT_EQ(w.link.session.consumables.tracking.candidateItemId, kHookApple);
    EXPECT_EQ(s.authorityVisual, 1);
    EXPECT_TRUE(s.presentationDirty);
    EXPECT_TRUE(s.intentSent);
    EXPECT_EQ(w.sync("event=consume-authority fn=\"Multicast_ConsumeItem\" itemId=1435716984 visual=1 actionId=41"), 1u);
    EXPECT_EQ(w.link.session.consumables.restore_at_ms, now + 250);
    auto sent = w.intents();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hook_at<std::uint32_t>(sent[0], 23), kHookApple);
    EXPECT_EQ(hook_at<float>(sent[0], 28), 100.0f) << "the health within its maximum";
    EXPECT_EQ(hook_at<float>(sent[0], 32), 100.0f);

    // The action's next call waits for the next consume action.
    w.consume(1, beer);
    EXPECT_EQ(s.deferredItemId, kHookBeer);
    EXPECT_EQ(s.authorityCallActionId, 0u);
    EXPECT_EQ(w.sync("event=consume-authority-deferred itemId=1656995386 actionId=41"), 1u);
    EXPECT_TRUE(w.intents().empty());

    // Another action's call is noted but not the authority's item, and sends nothing.
    HookWorld other;
    other.action = kHookAction + 3;
    other.consume(1, other.entry_of(kHookBeer));
    EXPECT_EQ(other.state.authorityItemId, 0u);
    EXPECT_FALSE(other.state.intentSent);
    EXPECT_EQ(other.state.authorityCallActionId, kHookAction + 3);
    EXPECT_TRUE(other.intents().empty());
}

}  // namespace
