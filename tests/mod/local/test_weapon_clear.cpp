// The server's weapon clear on the simulated game: the wait for 150 steady ms with empty hands,
// the carry capture, the native unequip, the visual-clear stages that detach what the carry
// component still shows, the two confirming read-backs, and the failures when the carry, its
// visuals or the equipment change under the clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/local/authority/weapon_control.hpp"
#include "mod/local/authority/weapon_visual_clear.hpp"
#include "mod/local/combat_messages.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/script_set.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/local/enet_link.hpp"
#include "tests/mod/session/neutral_services.hpp"

using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

namespace {

// Session services with a clock that the test moves by hand and a memory of the weapon control
// log. The remembered lines serve two ends: the checks read them after the run, and the hooks of
// the cases read them during it to know how far the clear has come.
class ClearServices : public VekTest::NeutralSessionServices {
public:
    // Time stands still until a test loop adds to it, and both clock methods read this one value,
    // so code that mixes them sees the same moment.
    std::uint64_t now = 10000;
    std::vector<std::string> lines;  // weapon-control.log
    std::uint64_t tick_ms() override { return now; }
    double now_ms() override { return static_cast<double>(now); }
    void append_tick_log_line(std::string_view file, std::string_view text) override {
        // Lines for other log files are dropped, so a match in saw() can't come from another log.
        if (file == "weapon-control.log") lines.emplace_back(text);
    }
    // Looks for the part inside each line on its own, so a part can't span two lines. Once true it
    // stays true, because lines are never removed; a hook that waits for a line needs its own flag
    // to act only once. A part that ends in "failure=" matches a line with a reason as well as one
    // without.
    bool saw(std::string_view part) const {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    std::string text() const {
        std::string out;
        for (const std::string& l : lines) out += l + "\n";
        return out;
    }
};

// The simulated game with short ways to the objects the clear touches. The accessors look things
// up anew at each call, so after a case swaps the carry component, carry() gives the new one, or
// null if it was removed.
struct ClearWorld {
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    ClearWorld() { world.load_map(); }
    UObject* pawn() { return world.pawn(); }
    UObject* inventory() { return call_ufunction_returning_object(pawn(), u"GetInventory"); }
    UObject* carry() { return E::fields(pawn()).get<UObject*>(u"m_CarryComponent"); }
    UObject* sword() {
        const auto& list = E::fields(inventory()).ref<RC::Unreal::FScriptArray>(u"m_Items");
        for (RC::Unreal::int32 i = 0; i < list.Num(); ++i) {
            // The script array only knows raw bytes, so its data is read as an array of object
            // pointers. Empty entries are skipped, and the class must match exactly; a derived
            // class would not be found.
            UObject* item = static_cast<UObject**>(list.GetData())[i];
            if (item != nullptr && item->GetClassPrivate() == VekSim::find_class(u"/Script/Angelscript.ItMw_1H_Sword_01")) return item;
        }
        return nullptr;
    }
    // Makes a new visual at each call, owned by the present carry component. A case that must put
    // the same visual back on several passes has to keep the pointer itself.
    UObject* visual() { return RC::Unreal::NewObject(carry(), VekSim::find_class(u"/Script/Vek.ItemVisual")); }
    int attachments() { return E::fields(carry()).ref<RC::Unreal::FScriptArray>(u"m_MapOfAttachedItems").Num(); }
    // The sword equipped or not; the game attaches what is equipped on its next frame.
    void equip(bool sword) {
        auto inv = E::fields(inventory());
        // The parameter hides the method of the same name, hence this->. The item comes from the
        // inventory's own list, so the equipped pointer refers to an item the pawn really holds.
        inv.set<UObject*>(u"m_EquippedMelee", sword ? this->sword() : nullptr);
        inv.set<UObject*>(u"m_EquippedRanged", nullptr);
        // Records and visuals left by the last case are wiped before the frame runs, so what is
        // attached afterwards comes from this call alone.
        E::fields(carry()).ref<RC::Unreal::FScriptArray>(u"m_MapOfAttachedItems").Empty();
        E::fields(carry()).set<UObject*>(u"m_MeleeVisual", nullptr);
        E::fields(carry()).set<UObject*>(u"m_RangedVisual", nullptr);
        // The counter restarts here so that the final check for exactly 1 counts the detaches of
        // one case and not the sum over the cases.
        E::fields(carry()).set<RC::Unreal::int32>(u"AmmoDetaches", 0);
        // Without this frame the sword would be equipped but have no attachment record yet, and
        // the check for one attachment at the start of a case would fail.
        world.tick(1.0f / 60);
    }
};

// What a hook gets to work on. The members are references, so a change to the input lasts for the
// rest of the case; the run is built anew for each case, so once starts out false every time.
struct ClearRun {
    ClearWorld& game;
    ClearServices& services;
    WeaponPassInput& input;
    bool once = false;  // for the cases that act once
};

// Each case runs a whole clear on the same game, pass by pass with 10 ms between passes, while its
// hook may disturb the carry, the inventory or the hand state before a pass. The outcome is judged
// by the result line in the log, by parts that must or must not appear there, and, for a confirmed
// clear, by the state of the game and the local read-back.
TEST(WeaponClear, StagesAndFailures) {
    ClearWorld game;
    // Kept from the start because two cases replace or remove the pawn's component; the loop puts
    // this one back before each case.
    UObject* const carry = game.carry();
    struct Case {
        const char* what;
        bool sword;
        std::function<void(ClearRun&)> before;  // before each pass
        std::string reason;
        // Parts are looked for over the whole log of the case. Their order is not checked, only
        // that a part occurs in some line or in none.
        std::vector<std::string> seen, unseen;
    };
    const Case cases[] = {
        {"a carried sword: unequipped, its visual detached, then confirmed", true, nullptr, "confirmed",
         {"event=clear-capture id=0 carry=", " inv=3 captured=1 slotId=0 carrySlot=3 readable=1 visual=\"", "event=clear-call id=0 called=1 accepted=1",
          "event=clear-visual id=0 stage=1 ready=0 failure=", "event=clear-visual id=0 stage=2 ready=0 failure=",
          "event=clear-visual id=0 stage=3 ready=0 failure=", "event=clear-visual id=0 stage=4 ready=0 failure=",
          "event=clear-visual id=0 stage=4 ready=1 failure="},
         {}},
        {"nothing equipped: no unequip call, the stages still run", false, nullptr, "confirmed",
         {" inv=3 captured=0", "stage=4 ready=1"}, {"event=clear-call"}},
        {"a sword visual without its attachment record: detached by its kind", true,
         [](ClearRun& r) {
             // Only the record goes; the equipped item and the melee visual stay. The capture
             // therefore reports the inventory type but captured=0, and the clear must find the
             // visual another way.
             if (!r.once) E::fields(r.game.carry()).ref<RC::Unreal::FScriptArray>(u"m_MapOfAttachedItems").Empty();
             r.once = true;
         },
         "confirmed", {" inv=3 captured=0", "stage=1 ready=0 failure=", "stage=4 ready=1"}, {}},
        {"two different swords attached", true,
         [](ClearRun& r) {
             if (r.once) return;
             r.once = true;
             r.game.equip(false);
             r.game.equip(true);
             // a second record of inventory type 3 in another slot
             auto& list = E::fields(r.game.carry()).ref<RC::Unreal::FScriptArray>(u"m_MapOfAttachedItems");
             const RC::Unreal::int32 size = VekSim::find_struct(u"/Script/Vek.AttachedItem")->GetStructureSize();
             // Add gives the index of the new element, here 1 after the single record that equip
             // made, so the element starts at 1 * size bytes. The data pointer is fetched after
             // Add because growing the array may move it.
             const RC::Unreal::int32 at = list.Add(1, size);
             std::uint8_t* e = static_cast<std::uint8_t*>(list.GetData()) + at * size;
             std::memcpy(e, static_cast<std::uint8_t*>(list.GetData()), static_cast<std::size_t>(size));
             const RC::Unreal::int32 slot = 7;
             // The offset is looked up by field name, so the test doesn't depend on the layout of
             // the struct. Only this field is overwritten; the rest stays a byte copy of the first
             // record.
             std::memcpy(e + VekSim::find_struct(u"/Script/Vek.AttachedItem")
                                 ->FindPropertyByName(RC::Unreal::FName(u"m_ItemInvSlot", RC::Unreal::FNAME_Add))
                                 ->GetOffset_Internal(),
                         &slot, 4);
         },
         "weapon-attachment-capture-unavailable", {}, {"event=clear-capture", "event=clear-call"}},
        {"two swords attached and none equipped: the capture's failure stands", true,
         [](ClearRun& r) {
             if (r.once) return;
             r.once = true;
             auto& list = E::fields(r.game.carry()).ref<RC::Unreal::FScriptArray>(u"m_MapOfAttachedItems");
             const RC::Unreal::int32 size = VekSim::find_struct(u"/Script/Vek.AttachedItem")->GetStructureSize();
             const RC::Unreal::int32 at = list.Add(1, size);
             std::uint8_t* e = static_cast<std::uint8_t*>(list.GetData()) + at * size;
             std::memcpy(e, static_cast<std::uint8_t*>(list.GetData()), static_cast<std::size_t>(size));
             const RC::Unreal::int32 slot = 7;
             std::memcpy(e + VekSim::find_struct(u"/Script/Vek.AttachedItem")
                                 ->FindPropertyByName(RC::Unreal::FName(u"m_ItemInvSlot", RC::Unreal::FNAME_Add))
                                 ->GetOffset_Internal(),
                         &slot, 4);
             // Set without running a frame, so the two records stay while the inventory reports
             // nothing equipped. With no item to unequip, the clear must still end on the failed
             // capture and not go on to the visual stages.
             E::fields(r.game.inventory()).set<UObject*>(u"m_EquippedMelee", nullptr);
         },
         "weapon-attachment-capture-unavailable", {}, {"event=clear-capture", "event=clear-visual"}},
        {"the carry component replaced after the capture", true,
         [](ClearRun& r) {
             // The hook runs ahead of the pass, so the swap falls between the pass that logged the
             // unequip call and the next one, which then meets a component other than the captured
             // one.
             if (r.once || !r.services.saw("event=clear-call")) return;
             r.once = true;
             E::fields(r.game.pawn()).set<UObject*>(
                 u"m_CarryComponent", RC::Unreal::NewObject(r.game.pawn(), VekSim::find_class(u"/Script/Vek.CarryComponent")));
         },
         "weapon-carry-changed", {"event=clear-visual id=0 stage=0 ready=0 failure=weapon-carry-changed"}, {}},
        {"a visual shown for nothing equipped or attached", false,
         [](ClearRun& r) {
             if (!r.once) E::fields(r.game.carry()).set<UObject*>(u"m_MeleeVisual", r.game.visual());
             r.once = true;
         },
         "weapon-attachment-address-unavailable", {"stage=1 ready=0 failure=weapon-attachment-address-unavailable"}, {}},
        {"the carry component gone after the capture", true,
         [](ClearRun& r) {
             if (r.once || !r.services.saw("event=clear-call")) return;
             r.once = true;
             E::fields(r.game.pawn()).set<UObject*>(u"m_CarryComponent", nullptr);
         },
         "weapon-carry-unavailable", {"event=clear-visual id=0 stage=0 ready=0 failure=weapon-carry-unavailable"}, {}},
        {"a ranged visual slot that cannot be read", true,
         [](ClearRun& r) {
             if (r.once || !r.services.saw("event=clear-call")) return;
             r.once = true;
             UObject* stale = r.game.visual();
             E::fields(r.game.carry()).set<UObject*>(u"m_RangedVisual", stale);
             // The slot now holds a pointer that is not null but whose object is marked as
             // garbage. That must count as unreadable, which is a different outcome from an empty
             // slot.
             stale->MarkAsGarbage();
         },
         "weapon-visual-readback-unavailable", {"stage=1 ready=0 failure=", "stage=1 ready=0 failure=weapon-visual-readback-unavailable"},
         {"stage=2"}},
        {"the sword equipped again during the clear", true,
         [](ClearRun& r) {
             if (r.once || !r.services.saw("stage=1 ready=0")) return;
             r.once = true;
             E::fields(r.game.inventory()).set<UObject*>(u"m_EquippedMelee", r.game.sword());
         },
         "weapon-equipment-changed-during-clear", {}, {"stage=2"}},
        {"a visual that stays attached: no confirmation, the clear times out", true,
         [](ClearRun& r) {
             if (!r.services.saw("stage=1 ready=0")) return;
             static UObject* stays = nullptr;
             // The flag guards only the creation. The assignment below it runs on every later
             // pass, so each detach is undone before the next read-back and the clear never sees
             // an empty slot.
             if (!r.once) stays = r.game.visual();
             r.once = true;
             E::fields(r.game.carry()).set<UObject*>(u"m_MeleeVisual", stays);
         },
         "readback-timeout", {"stage=4 ready=0"}, {"ready=1"}},
        {"a ranged visual that stays attached: no confirmation, the clear times out", true,
         [](ClearRun& r) {
             if (!r.services.saw("stage=2 ready=0")) return;
             static UObject* stays = nullptr;
             if (!r.once) stays = r.game.visual();
             r.once = true;
             E::fields(r.game.carry()).set<UObject*>(u"m_RangedVisual", stays);
         },
         "readback-timeout", {"stage=4 ready=0"}, {"ready=1"}},
        {"a drawn sword: never ready", true, [](ClearRun& r) { r.input.hands.meleeDrawn = true; }, "readback-timeout", {},
         {"event=clear-capture", "event=clear-call"}},
        {"a pawn other than the bound one: never ready", true, [](ClearRun& r) { r.input.hands.boundPawn = nullptr; },
         "readback-timeout", {}, {"event=clear-capture"}},
        {"an action under way: never ready", true, [](ClearRun& r) { r.input.hands.currentActionId = 4; }, "readback-timeout", {},
         {"event=clear-capture"}},
        {"in the combat hold: never ready", true, [](ClearRun& r) { r.input.hands.inCombatHold = true; }, "readback-timeout", {},
         {"event=clear-capture"}},
        {"a scripted animation playing: never ready", true, [](ClearRun& r) { r.input.hands.scriptedAnimation = true; },
         "readback-timeout", {}, {"event=clear-capture"}},
        {"the inventory being rebuilt: never ready", true, [](ClearRun& r) { r.input.inventoryIdle = false; }, "readback-timeout", {},
         {"event=clear-capture"}},
        {"off the game thread: never ready", true, [](ClearRun& r) { r.input.hands.gameThread = false; }, "readback-timeout", {},
         {"event=clear-capture"}},
        {"a pawn that is not the local player's: never ready", true, [](ClearRun& r) { r.input.hands.localPlayerPawn = false; },
         "readback-timeout", {}, {"event=clear-capture"}},
        {"an item in hand: never ready", true, [](ClearRun& r) { r.input.hands.itemInHand = true; }, "readback-timeout", {},
         {"event=clear-capture"}},
        {"the ranged hand raised: never ready", true, [](ClearRun& r) { r.input.hands.rawItemInHand = true; }, "readback-timeout", {},
         {"event=clear-capture"}},
        {"a read-back that is not valid: never ready", true,
         [](ClearRun& r) {
             // The equipped pointer is set to an object that is not an item of the inventory, so
             // the equipment read-back stays invalid from the first pass on.
             if (!r.once) E::fields(r.game.inventory()).set<UObject*>(u"m_EquippedMelee", RC::Unreal::NewObject(r.game.inventory(), VekSim::find_class(u"/Script/Vek.ItemDefinition")));
             r.once = true;
         },
         "readback-timeout", {}, {"event=clear-capture"}},
        {"an interaction under way: never ready", true, [](ClearRun& r) { r.input.hands.interactionKind = 7; }, "readback-timeout", {},
         {"event=clear-capture"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        E::fields(game.pawn()).set<UObject*>(u"m_CarryComponent", carry);
        game.equip(c.sword);
        ASSERT_EQ(game.attachments(), c.sword ? 1 : 0);
        ClearServices services;
        ServerSession session(services);
        session.connected = true;
        WeaponAuthority w;
        LocalCombatState combat;
        // The read-back starts with a sword and damage 12, and the sent state as valid, so the
        // zeros and the false expected at the end can only come from the clear.
        combat.readback.equippedItemId = combat.readback.meleeItemId = c.sword ? 1 : 0;
        combat.readback.weaponDamage = 12;
        combat.equipmentSent.valid = true;
        WeaponPassInput input;
        input.pawn = game.pawn();
        // With the bound pawn and the local player flag set, the defaults of the other fields
        // describe a pawn ready for the clear. Each "never ready" case spoils one condition of
        // this state.
        input.hands.boundPawn = game.pawn();
        input.hands.localPlayerPawn = true;
        ClearRun run{game, services, input};
        queue_weapon_control(session, w, 0, "");
        const std::uint64_t queued = services.now;
        std::uint64_t captured_at = 0;
        // The limit of 7000 ms keeps a stuck request from looping forever. It also bounds the
        // timeout cases: their request must have left the queue by then, or the check after the
        // loop fails.
        while (!w.requests.empty() && services.now < queued + 7000) {
            if (c.before) c.before(run);
            reconcile_inventory_readback(session, w, combat, input);
            // Keeps the time of the first pass that logged the capture, taken before the clock
            // moves on. If no capture is logged it stays 0.
            if (captured_at == 0 && services.saw("event=clear-capture")) captured_at = services.now;
            services.now += 10;
        }
        EXPECT_TRUE(w.requests.empty());
        EXPECT_TRUE(services.saw("event=result id=0 reason=" + c.reason)) << services.text();
        for (const std::string& part : c.seen) EXPECT_TRUE(services.saw(part)) << part << "\n" << services.text();
        for (const std::string& part : c.unseen) EXPECT_FALSE(services.saw(part)) << part << "\n" << services.text();
        // The checks below describe a finished clear; a failed one may leave the sword or its
        // visual in place.
        if (c.reason != "confirmed") continue;
        // Nothing left attached or equipped; the local equipment read-back reports no weapon.
        EXPECT_EQ(E::fields(game.inventory()).get<UObject*>(u"m_EquippedMelee"), nullptr);
        EXPECT_EQ(game.attachments(), 0);
        EXPECT_EQ(E::fields(game.carry()).get<UObject*>(u"m_MeleeVisual"), nullptr);
        EXPECT_EQ(E::fields(game.carry()).get<RC::Unreal::int32>(u"AmmoDetaches"), 1);
        EXPECT_TRUE(combat.clearedWeapons.confirmed);
        EXPECT_EQ(combat.readback.equippedItemId, 0u);
        EXPECT_EQ(combat.readback.meleeItemId, 0u);
        EXPECT_EQ(combat.readback.weaponDamage, 0.0f);
        EXPECT_FALSE(combat.equipmentSent.valid) << "the equipment state goes out again";
        // The capture waited for 150 steady ms.
        EXPECT_GE(captured_at, queued + 150);
    }
}

// The visual read of the carry component: only inventory types 3 and 4, and only through a
// signature that fits.
TEST(WeaponClear, InventoryItemVisualSignature) {
    ClearWorld game;
    game.equip(true);
    UObject* visual = nullptr;
    ASSERT_TRUE(get_inventory_item_visual(game.carry(), 3, visual));
    ASSERT_NE(visual, nullptr);
    EXPECT_EQ(E::fields(visual).get<UObject*>(u"Item"), game.sword()->GetClassPrivate());
    // True with a null visual means that the slot was read and is empty; false means that it could
    // not be read. The pointer still held the sword's visual from the call before, so the null
    // also shows that the output is written.
    EXPECT_TRUE(get_inventory_item_visual(game.carry(), 4, visual));
    EXPECT_EQ(visual, nullptr);
    EXPECT_FALSE(get_inventory_item_visual(game.carry(), 5, visual)) << "inventory type";
    EXPECT_FALSE(get_inventory_item_visual(nullptr, 3, visual));
    // A component class whose function has the expected name but takes a 32-bit integer as
    // inventory type. The reader has to compare the parameters and not just find the name, since a
    // call with a wrong layout would misplace the arguments.
    RC::Unreal::UClass* odd = E::ClassBuilder(u"/Script/VekTest.OddVisualCarry", VekSim::find_class(u"/Script/Engine.ActorComponent")).finish();
    E::FunctionBuilder(odd, u"GetInventoryItemVisual")
        .param(E::Prop::Int(u"InventoryType"))
        .ret(E::Prop::Object(u"", nullptr))
        .body([](UObject*, E::Parms&) {})
        .finish();
    EXPECT_FALSE(get_inventory_item_visual(RC::Unreal::NewObject(game.pawn(), odd), 3, visual)) << "a four-byte type parameter";
}


// An outcome whose report cannot be sent is reported with its own reason once the link takes it
// again, not left to time out.
TEST(WeaponControl, AnUnsentResultIsReportedWithItsReasonOnTheNextPass) {
    ClearWorld game;
    game.equip(false);
    VekTest::Link link;
    WeaponAuthority w;
    LocalCombatState combat;
    WeaponPassInput input;
    input.pawn = game.pawn();
    input.hands.boundPawn = game.pawn();
    input.hands.localPlayerPawn = true;
    // An axe the inventory does not hold: the game refuses to equip it.
    // The first second no report can go out (no player id yet), though the pass runs.
    queue_weapon_control(link.session, w, 9, "1h_axe_01");
    // Cleared only after the request is queued, so the request itself is accepted and just its
    // report is held back.
    link.session.player_id = 0;
    const std::uint64_t queued = link.services.tick;
    while (!w.requests.empty() && link.services.tick < queued + 7000) {
        // The refusal can be known well before this point, so the request has to keep its reason
        // through up to a second of passes, until an id is there to report with.
        if (link.services.tick >= queued + 1000) link.session.player_id = 7;
        reconcile_inventory_readback(link.session, w, combat, input);
        link.services.tick += 10;
    }
    EXPECT_TRUE(w.requests.empty());
    std::vector<std::string> results;
    for (const std::string& line : link.services.event_lines)
        if (line.find("event=result") != std::string::npos) results.push_back(line);
    // Exactly one result line: the passes that could not send must not log a result each, and the
    // later success must not be followed by a second one.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("event=result id=9 reason=native-equip-not-allowed"), std::string::npos) << results[0];
}

}  // namespace
