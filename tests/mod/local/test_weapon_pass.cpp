// The weapon controls' pass on the simulated game: the weapon report as it goes out (channel,
// reliability, the current read-back), the observation's one-second rhythm, the pass's gates and
// the failures of a changed character or life, the read-back log line, and what a confirmed
// equip writes into the local equipment read-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/local/authority/weapon_control.hpp"
#include "mod/local/combat_messages.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/script_set.hpp"
#include "protocol/resource_event.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/local/enet_link.hpp"

using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

namespace {

struct Report {
    std::uint8_t channel = 0;
    bool reliable = false;
    std::uint32_t sequence = 0;
    std::int64_t id = 0;
    bool ok = false;
    std::string reason;
    bool known = false;
    std::string melee, ranged;
};

std::vector<Report> reports(VekTest::Link& link) {
    std::vector<Report> out;
    for (const auto& p : link.received_packets()) {
        Net::ResourceEventMessage m;
        if (!Net::decode_resource_event_message(p.bytes.data(), p.bytes.size(), m) || m.event != "weaponReport:v1") continue;
        EXPECT_EQ(m.resource, "__vekmp_internal");
        EXPECT_EQ(m.flags, 0u);
        if (m.arguments.size() != 6u) {
            ADD_FAILURE() << "arguments " << m.arguments.size();
            continue;
        }
        out.push_back({p.channel, p.reliable, m.sequence, std::get<std::int64_t>(m.arguments[0]), std::get<bool>(m.arguments[1]),
                       std::get<std::string>(m.arguments[2]), std::get<bool>(m.arguments[3]), std::get<std::string>(m.arguments[4]),
                       std::get<std::string>(m.arguments[5])});
    }
    return out;
}

std::string describe(const std::vector<Report>& rs) {
    std::string out;
    for (const Report& r : rs)
        out += std::to_string(r.sequence) + " id=" + std::to_string(r.id) + " ok=" + (r.ok ? "1" : "0") + " " + r.reason +
               " known=" + (r.known ? "1" : "0") + " melee=" + r.melee + " ranged=" + r.ranged + "\n";
    return out;
}

struct PassWorld {
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    VekTest::Link link;
    WeaponAuthority w;
    LocalCombatState combat;
    WeaponPassInput input;
    PassWorld() {
        world.load_map();
        input.pawn = world.pawn();
        input.hands.boundPawn = world.pawn();
        input.hands.localPlayerPawn = true;
    }
    UObject* inventory() { return call_ufunction_returning_object(world.pawn(), u"GetInventory"); }
    UObject* item(const char16_t* cls) {
        const auto& list = E::fields(inventory()).ref<RC::Unreal::FScriptArray>(u"m_Items");
        for (RC::Unreal::int32 i = 0; i < list.Num(); ++i) {
            UObject* item = static_cast<UObject**>(list.GetData())[i];
            if (item != nullptr && item->GetClassPrivate() == VekSim::find_class(std::u16string(u"/Script/Angelscript.") + cls)) return item;
        }
        return nullptr;
    }
    void equip_melee(UObject* item) {
        E::fields(inventory()).set<UObject*>(u"m_EquippedMelee", item);
        E::fields(inventory()).set<UObject*>(u"m_EquippedRanged", nullptr);
    }
    std::uint64_t& now() { return link.services.tick; }
    void pass() { reconcile_inventory_readback(link.session, w, combat, input); }
    // Passes every 10 ms until no request is left or `ms` have gone by.
    void run(std::uint64_t ms) {
        const std::uint64_t until = now() + ms;
        while (!w.requests.empty() && now() < until) {
            pass();
            now() += 10;
        }
    }
    std::vector<std::string> lines(std::string_view part) const {
        std::vector<std::string> out;
        for (const std::string& l : link.services.event_lines)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
};

// Every report goes reliably on channel 1 with the read-back of the moment; the observation comes
// once a second, and one that could not go out is sent on the next pass.
TEST(WeaponReport, ObservationsGoReliablyOnChannelOneOnceASecondWithTheReadback) {
    PassWorld g;
    g.equip_melee(g.item(u"ItMw_1H_Sword_01"));
    const std::uint64_t start = g.now();
    for (std::uint64_t at : {0, 500, 999, 1000, 1500}) {
        g.now() = start + at;
        g.pass();
    }
    g.link.session.player_id = 0;  // no report can go out
    g.now() = start + 2000;
    g.pass();
    EXPECT_EQ(g.w.reportSequence, 2u) << "no report without the local player id";
    g.link.session.player_id = 7;
    g.now() = start + 2010;
    g.pass();
    const std::vector<Report> rs = reports(g.link);
    ASSERT_EQ(rs.size(), 3u) << describe(rs);
    for (std::size_t i = 0; i < rs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rs[i].channel, 1);
        EXPECT_TRUE(rs[i].reliable);
        EXPECT_EQ(rs[i].sequence, i + 1) << "a report that never left spends no sequence";
        EXPECT_EQ(rs[i].id, 0);
        EXPECT_TRUE(rs[i].ok);
        EXPECT_EQ(rs[i].reason, "observation");
        EXPECT_TRUE(rs[i].known);
        EXPECT_EQ(rs[i].melee, "1h_sword_01");
        EXPECT_EQ(rs[i].ranged, "");
    }
}

// The pass's gates: nothing without the server link; a new life revision fails the requests of
// the old one; a new character fails everything with an invalid read-back and forgets the
// cleared-weapons marker, and the pass goes on normally with that character afterwards.
TEST(WeaponPass, ALinkLifeOrCharacterChangeEndsTheRequests) {
    PassWorld g;
    ServerSession& session = g.link.session;
    session.connected = false;
    g.pass();
    queue_weapon_control(session, g.w, 1, "1h_sword_01");
    queue_weapon_control(session, g.w, 2, "2h_sword_01");  // supersedes 1: no report without the link
    EXPECT_EQ(g.w.reportSequence, 0u);
    g.w.requests.clear();
    EXPECT_TRUE(g.link.services.event_lines.empty()) << "no read-back without the link";
    EXPECT_EQ(g.w.lastReadbackPawn, nullptr);
    session.connected = true;

    // A new life: the cleared-weapons marker of the old one no longer stands.
    g.equip_melee(nullptr);
    g.combat.clearedWeapons = {true, 2, g.world.pawn()};
    session.local_life.lifeStateRevision = 3;
    g.pass();
    EXPECT_FALSE(g.combat.clearedWeapons.confirmed) << "the marker stood for life revision 2";
    EXPECT_EQ(g.combat.clearedWeapons.lifeRevision, 3);

    // Queued in life revision 3: waits for its confirmations, then the life changes.
    queue_weapon_control(session, g.w, 5, "1h_sword_01");
    g.pass();
    ASSERT_EQ(g.w.requests.size(), 1u) << "a request of the current life goes on";
    g.combat.clearedWeapons = {true, 3, g.world.pawn()};
    session.local_life.lifeStateRevision = 4;
    g.now() += 50;
    g.pass();
    EXPECT_TRUE(g.w.requests.empty());
    EXPECT_FALSE(g.combat.clearedWeapons.confirmed) << "the marker stood for the old life";

    // Another character: the pending requests fail with the read-back invalid.
    queue_weapon_control(session, g.w, 6, "bow_long_01");
    g.combat.clearedWeapons = {true, 4, g.world.pawn()};
    UObject* other = E::fields(g.world.pawn()).get<UObject*>(u"Controller");
    g.input.pawn = other;
    g.now() += 50;
    g.pass();
    EXPECT_TRUE(g.w.requests.empty());
    EXPECT_FALSE(g.w.readback.known);
    EXPECT_FALSE(g.combat.clearedWeapons.confirmed);
    // With that character the next pass is an ordinary one: a new request waits.
    queue_weapon_control(session, g.w, 7, "bow_long_01");
    g.now() += 50;
    g.pass();
    EXPECT_EQ(g.w.requests.size(), 1u) << "the new character was taken as the read-back's";

    // Downed: every request fails at once.
    g.input.pawn = g.world.pawn();
    g.now() += 50;
    g.pass();  // back to the first character: request 7 fails
    queue_weapon_control(session, g.w, 8, "1h_sword_01");
    session.local_life.lifeState = 1;
    g.now() += 50;
    g.pass();
    EXPECT_TRUE(g.w.requests.empty());

    std::vector<std::string> got;
    for (const Report& r : reports(g.link)) {
        if (r.id == 0) continue;
        got.push_back(std::to_string(r.id) + " ok=" + (r.ok ? "1" : "0") + " " + r.reason);
        if (r.id != 5) EXPECT_FALSE(r.known) << r.id << ": a changed character's read-back is invalid";
    }
    EXPECT_EQ(got, (std::vector<std::string>{"5 ok=0 character-life-changed", "6 ok=0 character-changed-or-not-alive",
                                             "7 ok=0 character-changed-or-not-alive", "8 ok=0 character-changed-or-not-alive"}));
}

// The read-back line: every field of the pass in its place, written when its signature changes
// and otherwise every 5 s; while the inventory is being rebuilt the read-back is invalid and the
// definitions of the last one are not shown.
TEST(WeaponPass, TheReadbackLineOnAChangeAndEveryFiveSeconds) {
    PassWorld g;
    g.equip_melee(g.item(u"ItMw_1H_Sword_01"));
    g.combat.clearedWeapons = {true, 0, g.world.pawn()};
    const std::uint64_t start = g.now();
    g.pass();
    EXPECT_FALSE(g.combat.clearedWeapons.confirmed) << "a weapon in the read-back ends the cleared marker";
    for (std::uint64_t at = 1000; at <= 4000; at += 1000) {
        g.now() = start + at;
        g.pass();
    }
    EXPECT_EQ(g.lines("event=readback").size(), 1u) << "unchanged: one line within 5 s";
    g.now() = start + 5000;
    g.pass();
    EXPECT_EQ(g.lines("event=readback").size(), 2u) << "again after 5 s";
    // A change between two due passes is read on the next one.
    g.equip_melee(nullptr);
    g.now() = start + 5500;
    g.pass();
    EXPECT_EQ(g.lines("event=readback").size(), 2u) << "nothing due: nothing read";
    // The inventory being rebuilt: the hands as the capture reports them.
    g.input.inventoryIdle = false;
    g.input.queueEmpty = false;
    g.input.inventoryPhase = 2;
    g.input.hands = {true, 4, true, false, true, 7, true, true, g.world.pawn(), true};
    g.now() = start + 6000;
    g.pass();
    const std::vector<std::string> all = g.lines("event=readback");
    ASSERT_EQ(all.size(), 3u) << "a new signature is written at once";
    const std::string first = all[0].substr(all[0].find(": ") + 2);
    EXPECT_EQ(first.rfind("tickMs=" + std::to_string(start) +
                              " event=readback known=1 phase=0 queueEmpty=1 inventoryLive=1 life=0 combat=0 action=0 rawHand=0 hand=0 "
                              "rangedHand=0 interaction=0 scriptedAnimation=0 reason=confirmed melee=1h_sword_01 ranged= bowBase=\"",
                          0),
              0u)
        << first;
    EXPECT_NE(first.find("\" meleeDefinition=\""), std::string::npos) << first;
    EXPECT_NE(first.find("ItMw_1H_Sword_01"), std::string::npos) << first;
    const std::string pending = all[2].substr(all[2].find(": ") + 2);
    EXPECT_EQ(pending.rfind("tickMs=" + std::to_string(start + 6000) +
                                " event=readback known=0 phase=2 queueEmpty=0 inventoryLive=1 life=0 combat=1 action=4 rawHand=1 hand=0 "
                                "rangedHand=1 interaction=7 scriptedAnimation=1 reason=inventory-reconciliation-pending melee= ranged= bowBase=\"",
                            0),
              0u)
        << pending;
    EXPECT_NE(pending.find(" meleeDefinition=\"\" meleeType=\"\" rangedDefinition=\"\" rangedType=\"\""), std::string::npos) << pending;
}

// A confirmed equip writes the local equipment read-back (the item ids, the equipped one, its
// weapon kind) and makes the equipment state go out again; the melee and the ranged weapon are
// each equipped through their own call of the game.
TEST(WeaponPass, AConfirmedEquipFillsTheEquipmentReadback) {
    struct Case {
        const char* key;
        const char16_t* slot;
        const char16_t* cls;
    };
    for (const Case& c : {Case{"1h_sword_01", u"m_EquippedMelee", u"ItMw_1H_Sword_01"},
                          Case{"bow_long_01", u"m_EquippedRanged", u"ItRw_Bow_Long_01"}}) {
        SCOPED_TRACE(c.key);
        PassWorld g;
        g.equip_melee(nullptr);
        g.combat.equipmentSent.valid = true;
        queue_weapon_control(g.link.session, g.w, 9, c.key);
        g.run(7000);
        EXPECT_TRUE(g.w.requests.empty());
        const std::vector<std::string> results = g.lines("event=result id=9");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_NE(results[0].find("reason=confirmed"), std::string::npos) << results[0];
        EXPECT_EQ(E::fields(g.inventory()).get<UObject*>(c.slot), g.item(c.cls));
        const ItemId id = item_id_of_key(c.key);
        const bool ranged = c.slot == std::u16string_view(u"m_EquippedRanged");
        EXPECT_EQ(g.combat.readback.meleeItemId, ranged ? 0u : id);
        EXPECT_EQ(g.combat.readback.rangedItemId, ranged ? id : 0u);
        EXPECT_EQ(g.combat.readback.equippedItemId, id);
        EXPECT_NE(g.combat.readback.equippedWeaponKind, 0);
        EXPECT_EQ(g.combat.readback.equippedWeaponKind, weapon_kind_of_item_id(id));
        EXPECT_TRUE(g.combat.readback.equippedValid);
        EXPECT_FALSE(g.combat.equipmentSent.valid);
        bool reported = false;
        for (const Report& r : reports(g.link)) {
            if (r.id != 9) continue;
            reported = true;
            EXPECT_TRUE(r.ok && r.known);
            EXPECT_EQ(r.reason, "confirmed");
            EXPECT_EQ(r.melee, ranged ? "" : c.key);
            EXPECT_EQ(r.ranged, ranged ? c.key : "");
        }
        EXPECT_TRUE(reported);
        const auto& log = g.link.services.log_lines;
        EXPECT_NE(std::find(log.begin(), log.end(), std::string("weapon control queued id=9 key=") + c.key), log.end());
        EXPECT_NE(std::find(log.begin(), log.end(), "weapon control result id=9 reason=confirmed"), log.end());
    }
}

// A clear waits for 150 ms of steadiness; an action in between starts the wait over.
TEST(WeaponPass, AClearWaitsForOneHundredFiftySteadyMilliseconds) {
    PassWorld g;
    g.equip_melee(nullptr);
    queue_weapon_control(g.link.session, g.w, 0, "");
    const std::uint64_t queued = g.now();
    std::uint64_t captured_at = 0;
    while (!g.w.requests.empty() && g.now() < queued + 7000) {
        g.input.hands.currentActionId = g.now() >= queued + 100 && g.now() < queued + 300 ? 4 : 0;
        g.pass();
        if (captured_at == 0 && !g.lines("event=clear-capture").empty()) captured_at = g.now();
        g.now() += 10;
    }
    EXPECT_EQ(g.lines("event=result id=0 reason=confirmed").size(), 1u);
    EXPECT_GE(captured_at, queued + 300 + 150) << "steady again from the end of the action";
    EXPECT_LT(captured_at, queued + 300 + 200);

    // Ready only as its 6 s run out: nothing is captured any more, the clear times out.
    PassWorld late;
    late.equip_melee(nullptr);
    queue_weapon_control(late.link.session, late.w, 0, "");
    const std::uint64_t at = late.now();
    while (!late.w.requests.empty() && late.now() < at + 7000) {
        late.input.hands.currentActionId = late.now() < at + 5850 ? 4 : 0;
        late.pass();
        late.now() += 10;
    }
    EXPECT_EQ(late.lines("event=result id=0 reason=readback-timeout").size(), 1u);
    EXPECT_TRUE(late.lines("event=clear-capture").empty());
}

// Once a clear's read-back shows no weapon, the local equipment read-back forgets the weapon at
// once and the equipment state goes out again, before the clear is confirmed.
TEST(WeaponPass, AClearForgetsTheEquipmentAsSoonAsTheReadbackIsEmpty) {
    PassWorld g;
    g.equip_melee(g.item(u"ItMw_1H_Sword_01"));
    g.world.tick(1.0f / 60);  // the game attaches what is equipped
    const ItemId sword = item_id_of_key("1h_sword_01");
    g.combat.readback.equippedItemId = g.combat.readback.meleeItemId = sword;
    g.combat.readback.equippedValid = true;
    g.combat.equipmentSent.valid = true;
    queue_weapon_control(g.link.session, g.w, 0, "");
    const std::uint64_t queued = g.now();
    while (g.lines("event=clear-visual").empty() && g.now() < queued + 7000) {
        g.pass();
        g.now() += 10;
    }
    ASSERT_FALSE(g.lines("event=clear-visual").empty());
    ASSERT_EQ(g.w.requests.size(), 1u) << "not confirmed yet";
    EXPECT_TRUE(g.combat.clearedWeapons.confirmed);
    EXPECT_EQ(g.combat.readback.equippedItemId, 0u);
    EXPECT_EQ(g.combat.readback.meleeItemId, 0u);
    EXPECT_FALSE(g.combat.readback.equippedValid);
    EXPECT_FALSE(g.combat.equipmentSent.valid);
    // One visual-clear step every 50 ms at most.
    std::vector<std::uint64_t> steps{g.now() - 10};
    while (!g.w.requests.empty() && g.now() < queued + 7000) {
        const std::size_t before = g.lines("event=clear-visual").size();
        g.pass();
        if (g.lines("event=clear-visual").size() != before) steps.push_back(g.now());
        g.now() += 10;
    }
    EXPECT_EQ(g.lines("event=result id=0 reason=confirmed").size(), 1u);
    ASSERT_GE(steps.size(), 5u);
    for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i] - steps[i - 1], 50u) << i;
}

// A request whose read-back already matches is confirmed by its second evaluation 50 ms after the
// first, without a call into the game; a read-back in between that does not match starts the
// count over.
TEST(WeaponPass, TwoConsecutiveMatchingReadbacksFiftyMillisecondsApartConfirm) {
    struct Case {
        const char* what;
        bool gap;  // the sword is gone at the second evaluation
        std::uint64_t confirmedAfter;
    };
    for (const Case& c : {Case{"matching throughout", false, 50}, Case{"a mismatch in between", true, 150}}) {
        SCOPED_TRACE(c.what);
        PassWorld g;
        UObject* sword = g.item(u"ItMw_1H_Sword_01");
        g.equip_melee(sword);
        g.input.hands.currentActionId = 4;  // not steady: nothing is equipped by the pass itself
        queue_weapon_control(g.link.session, g.w, 3, "1h_sword_01");
        const std::uint64_t queued = g.now();
        std::uint64_t confirmed_at = 0;
        while (confirmed_at == 0 && g.now() < queued + 1000) {
            if (c.gap) g.equip_melee(g.now() >= queued + 50 && g.now() < queued + 100 ? nullptr : sword);
            g.pass();
            if (g.w.requests.empty()) confirmed_at = g.now();
            g.now() += 10;
        }
        EXPECT_EQ(confirmed_at, queued + c.confirmedAfter);
        EXPECT_EQ(g.lines("event=result id=3 reason=confirmed").size(), 1u);
    }
}

// The game's equip is called once per request: a game that drops the weapon again is not asked
// a second time, and the request times out.
TEST(WeaponPass, TheEquipIsCalledOnce) {
    PassWorld g;
    g.equip_melee(nullptr);
    queue_weapon_control(g.link.session, g.w, 4, "1h_sword_01");
    const std::uint64_t queued = g.now();
    g.pass();
    EXPECT_EQ(E::fields(g.inventory()).get<UObject*>(u"m_EquippedMelee"), g.item(u"ItMw_1H_Sword_01")) << "equipped by the pass";
    while (!g.w.requests.empty() && g.now() < queued + 7000) {
        g.now() += 10;
        g.equip_melee(nullptr);  // the game drops it
        g.pass();
        ASSERT_EQ(E::fields(g.inventory()).get<UObject*>(u"m_EquippedMelee"), nullptr) << "equipped again at +" << g.now() - queued;
    }
    EXPECT_EQ(g.lines("event=result id=4 reason=readback-timeout").size(), 1u);
}

// A clear takes the bow off too: a read-back with only a ranged weapon is no cleared one.
TEST(WeaponPass, AClearTakesOffABow) {
    PassWorld g;
    E::fields(g.inventory()).set<UObject*>(u"m_EquippedMelee", nullptr);
    E::fields(g.inventory()).set<UObject*>(u"m_EquippedRanged", g.item(u"ItRw_Bow_Long_01"));
    g.world.tick(1.0f / 60);
    queue_weapon_control(g.link.session, g.w, 2, "");
    g.run(7000);
    EXPECT_EQ(g.lines("event=result id=2 reason=confirmed").size(), 1u);
    EXPECT_EQ(g.lines("event=clear-call id=2 called=1").size(), 1u);
    EXPECT_EQ(E::fields(g.inventory()).get<UObject*>(u"m_EquippedRanged"), nullptr);
    EXPECT_EQ(g.link.session.authority_result, u"weapon-clear-awaiting-readback") << "the result leaves the act's word";
}

// A character that does not answer for its inventory itself has it found on its character state:
// the pass reads back and equips through that inventory.
TEST(WeaponPass, TheInventoryOfTheCharacterStateServesWhenTheCharacterGivesNone) {
    PassWorld g;
    UObject* inventory = g.inventory();
    ASSERT_NE(inventory, nullptr);
    UObject* sword = g.item(u"ItMw_1H_Sword_01");
    auto* own = static_cast<RC::Unreal::UFunction*>(g.world.pawn()->GetFunctionByNameInChain(u"GetInventory"));
    ASSERT_NE(own, nullptr);
    struct Restore {
        RC::Unreal::UFunction* f;
        ~Restore() { f->SetFailureMode(RC::Unreal::EFunctionFailure::None); }
    } restore{own};
    own->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
    RC::Unreal::UClass* state_class =
        E::ClassBuilder(u"/Script/Test.WeaponPassCharacterState", nullptr).add(E::Prop::Object(u"InventoryComponent")).finish();
    UObject* state = RC::Unreal::NewObject(E::find_or_create_package(u"/Game/WeaponPassTest"), state_class);
    E::fields(state).set<UObject*>(u"InventoryComponent", inventory);
    E::fields(g.world.pawn()).set<UObject*>(u"m_CharacterState", state);

    E::fields(inventory).set<UObject*>(u"m_EquippedMelee", nullptr);
    E::fields(inventory).set<UObject*>(u"m_EquippedRanged", nullptr);
    queue_weapon_control(g.link.session, g.w, 5, "1h_sword_01");
    g.run(7000);
    EXPECT_EQ(g.lines("event=result id=5 reason=confirmed").size(), 1u);
    EXPECT_EQ(E::fields(inventory).get<UObject*>(u"m_EquippedMelee"), sword);
    EXPECT_EQ(g.combat.readback.meleeItemId, item_id_of_key("1h_sword_01"));
}

}  // namespace
