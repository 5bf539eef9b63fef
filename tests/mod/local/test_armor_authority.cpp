// The armor authority on the simulated game: the slot observer arming on the canonical armor and
// turning a stable change into an intent, the intent sent once the slot reads back, its time-outs,
// the canonical restore with its attempts, the game's armor hook and the armor index of an item.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/local/authority/armor_authority.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/engine.hpp"
#include "modhost/script_set.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/local/enet_link.hpp"

using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

namespace {

constexpr const char16_t* kClasses[] = {nullptr, u"Sld_Armor", u"Org_Armor", u"Grd_Armor"};

class ArmorAuthorityTest : public ::testing::Test {
protected:
    void SetUp() override {
        World.load_map();
        Pawn = World.pawn();
        Inventory = call_ufunction_returning_object(Pawn, u"GetInventory");
        Context.pawn = Pawn;
        Context.local_player = true;
        ArmorAuthority& a = armor();
        a.canonical_known = true;
        a.canonical = 1;
        a.revision = 2;
        a.observer_revision = 2;
        a.observed_armor = a.accepted_slot = 1;
        wear(1);
    }
    ArmorAuthority& armor() { return L.session.armor; }
    // The game equips row `index` of the armor table (0 takes the armor off).
    void wear(int index) {
        if (index == 0) {
            E::call_function(Inventory, u"UnequipArmor");
            return;
        }
        UObject* cls = VekSim::find_class(std::u16string(u"/Script/Angelscript.") + kClasses[index]);
        ASSERT_NE(cls, nullptr);
        E::call_function(Inventory, u"EquipArmorOfClass", [&](E::Parms& p) { p.set<UObject*>(u"Armor", cls); });
    }
    // One sample at the link's clock, then the clock moves on by `step` ms.
    void sample(std::uint64_t step = 200, bool blocked = false) {
        observe_armor_inventory(L.session, Context, static_cast<double>(L.services.tick), blocked);
        L.services.tick += step;
    }
    void step() { update_armor_intent(L.session, Context); }
    std::size_t logged(std::string_view stage) const {
        const std::string text = "armor-authority " + std::string(stage) + " ";
        return static_cast<std::size_t>(std::count_if(L.services.log_lines.begin(), L.services.log_lines.end(),
                                                      [&](const std::string& l) { return l.rfind(text, 0) == 0; }));
    }
    std::uint8_t worn() { return get_equipped_armor(Inventory).value_or(255); }
    // Samples every 200 ms until the observer arms on the canonical armor.
    void arm() {
        for (int i = 0; i < 8 && !armor().armed; ++i) sample();
        ASSERT_TRUE(armor().armed);
    }

    VekSim::SimWorld World{VekSim::WorldOptions{5, 1}};
    VekTest::Link L;
    UObject* Pawn = nullptr;
    UObject* Inventory = nullptr;
    ArmorStepContext Context;
};

// The observer arms on the canonical armor after 1,000 ms of stable samples; a changed slot stable
// for 250 ms becomes the intent; the step sends it once the slot reads it back and the game's armor
// effects are gone.
TEST_F(ArmorAuthorityTest, AStableChangeBecomesAnIntentSentOnceItReadsBack) {
    sample();
    sample();
    EXPECT_FALSE(armor().armed);
    L.services.tick += 600;
    sample();  // 800 ms after the last sample: the count restarts
    sample();
    sample();
    sample();
    sample();
    EXPECT_FALSE(armor().armed) << "800 ms of stable samples since the gap";
    sample();
    EXPECT_TRUE(armor().armed);
    EXPECT_EQ(logged("canonical-sampled-observer-armed"), 1u);

    wear(3);
    sample();
    sample();
    EXPECT_FALSE(armor().pending) << "200 ms after the change";
    EXPECT_TRUE(armor().normalize_effects) << "a changed slot under watch strips the effects again";
    sample();
    ASSERT_TRUE(armor().pending);
    EXPECT_EQ(armor().intent, 3);
    EXPECT_EQ(armor().intent_generation, 1u);
    EXPECT_EQ(logged("stable-inventory-edge-queued"), 1u);
    EXPECT_EQ(armor().accepted_slot, 3);

    armor().sequence = 0xFFFFFFFFu;
    step();
    EXPECT_FALSE(armor().pending);
    EXPECT_TRUE(armor().flight);
    EXPECT_EQ(armor().flight_armor, 3);
    EXPECT_EQ(armor().sent_generation, 1u);
    EXPECT_EQ(logged("intent-sent"), 1u);
    const auto packets = L.received_packets();
    ASSERT_EQ(packets.size(), 1u);
    const auto& m = packets[0].bytes;
    ASSERT_EQ(m.size(), 35u);
    EXPECT_EQ(packets[0].channel, 1);
    EXPECT_TRUE(packets[0].reliable);
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, m.data() + at, 4);
        return v;
    };
    std::uint64_t stamp;
    std::memcpy(&stamp, m.data() + 15, 8);
    std::uint16_t version;
    std::memcpy(&version, m.data() + 25, 2);
    EXPECT_EQ(m[6], 33);
    EXPECT_EQ(u32(7), 7u) << "the local player id";
    EXPECT_EQ(u32(11), 1u) << "the sequence after 4,294,967,295";
    EXPECT_EQ(stamp, L.services.tick);
    EXPECT_EQ(m[23], 3);
    EXPECT_EQ(m[24], 1);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(u32(27), 2u) << "the canonical revision it is based on";
    EXPECT_EQ(u32(31), 0u);
}

// Taking the armor off must be stable for 1,000 ms; the intent of no armor carries flags 0.
TEST_F(ArmorAuthorityTest, TakingTheArmorOffWaitsASecond) {
    arm();
    wear(0);
    for (int i = 0; i < 5; ++i) sample();
    EXPECT_FALSE(armor().pending) << "800 ms after the change";
    sample();
    ASSERT_TRUE(armor().pending);
    EXPECT_EQ(armor().intent, 0);
    step();
    ASSERT_TRUE(armor().flight);
    const auto packets = L.received();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0][23], 0);
    EXPECT_EQ(packets[0][24], 0);
}

// A slot that leaves the canonical armor while the observer is not armed is put back; the restore
// re-arms the observer and sets the identity armor.
TEST_F(ArmorAuthorityTest, AChangeBeforeTheObserverIsArmedIsPutBack) {
    sample();
    wear(3);
    sample();
    EXPECT_TRUE(armor().correction);
    EXPECT_FALSE(armor().pending);
    EXPECT_EQ(logged("unarmed-noncanonical-slot-recovery"), 1u);
    step();
    EXPECT_EQ(worn(), 1);
    EXPECT_FALSE(armor().correction);
    EXPECT_TRUE(armor().armed);
    EXPECT_EQ(armor().identity_armor, 1);
    EXPECT_TRUE(armor().identity_armor_set);
    EXPECT_EQ(armor().accepted_slot, 1);
    EXPECT_EQ(logged("canonical-restored-observer-armed"), 1u);
    EXPECT_TRUE(L.received().empty()) << "no intent";
}

// What keeps the observer idle: a blocked inventory queue, a running restore, the inventory sweep,
// no known canonical armor. An idle observer neither arms nor turns changes into intents.
TEST_F(ArmorAuthorityTest, AnIdleObserverNeitherArmsNorQueues) {
    struct Case {
        const char* what;
        bool blocked, known;
        std::uint8_t phase;
    } const cases[] = {
        {"blocked by the server's inventory operations", true, true, 0},
        {"during the inventory sweep", false, true, 1},
        {"before the server's armor is known", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        armor().canonical_known = c.known;
        armor().armed = false;
        armor().correction = false;
        Context.inventory_phase = c.phase;
        for (int i = 0; i < 8; ++i) sample(200, c.blocked);
        EXPECT_FALSE(armor().armed);
        wear(3);
        for (int i = 0; i < 8; ++i) sample(200, c.blocked);
        EXPECT_FALSE(armor().pending);
        EXPECT_FALSE(armor().correction);
        wear(1);
        for (int i = 0; i < 2; ++i) sample(200, c.blocked);
    }
}

// A pending intent whose slot never reads back, and an intent never acknowledged, are given up
// after 3,000 ms and the canonical armor is put back.
TEST_F(ArmorAuthorityTest, IntentsTimeOutIntoACanonicalRestore) {
    arm();
    armor().pending = true;
    armor().intent = 2;  // the slot still shows armor 1
    armor().intent_generation = 1;
    armor().pending_stamp_ms = L.services.tick;
    L.services.tick += 2900;
    step();
    EXPECT_TRUE(armor().pending);
    L.services.tick += 99;
    step();
    EXPECT_TRUE(armor().pending) << "steps 100 ms apart";
    L.services.tick += 1;
    step();
    EXPECT_FALSE(armor().pending);
    EXPECT_EQ(logged("intent-readback-or-send-timeout-canonical-restore"), 1u);
    EXPECT_FALSE(armor().correction) << "restored in the same step";
    EXPECT_TRUE(L.received().empty());

    armor().flight = true;
    armor().flight_stamp_ms = L.services.tick;
    L.services.tick += 2900;
    step();
    EXPECT_TRUE(armor().flight);
    L.services.tick += 100;
    step();
    EXPECT_FALSE(armor().flight);
    EXPECT_EQ(logged("intent-ack-timeout-canonical-restore"), 1u);
}

// A restore that cannot finish (the effects cannot be stripped without the visuals component)
// tries once per step at least 100 ms apart, logs its wait once and its stop after the 30th.
TEST_F(ArmorAuthorityTest, AFailingRestoreLogsItsWaitOnceAndStopsAfterThirtyAttempts) {
    E::fields(Pawn).set<UObject*>(u"m_CharacterVisualsComponent", nullptr);
    armor().correction = true;
    armor().attempt = 0;
    step();
    EXPECT_EQ(armor().attempt, 1u);
    step();
    EXPECT_EQ(armor().attempt, 1u) << "the next attempt waits 100 ms";
    for (int i = 0; i < 40; ++i) {
        L.services.tick += 100;
        step();
    }
    EXPECT_EQ(armor().attempt, 30u);
    EXPECT_TRUE(armor().correction);
    EXPECT_EQ(logged("canonical-restore-wait"), 1u);
    EXPECT_EQ(logged("canonical-restore-stopped-after-30"), 1u);
    EXPECT_EQ(logged("canonical-restored-observer-armed"), 0u);
    EXPECT_EQ(L.session.authority_result, u"armor-effects-owner-not-ready");
}

// The game's armor call: a preview changes nothing; a worn armor only marks the effects dirty and
// logs its slot once; an item that is no catalogue armor is slot 258.
TEST_F(ArmorAuthorityTest, TheArmorHookNotesTheSlotOnce) {
    UObject* visuals = E::fields(Pawn).get<UObject*>(u"m_CharacterVisualsComponent");
    // The hook's parameters as the game declares them.
    RC::Unreal::UFunction* function = E::FunctionBuilder(E::ClassBuilder(u"/Script/Vek.TestArmorCall", nullptr).finish(), u"SetNewArmor")
                                          .param(E::Prop::Bool(u"IsPreview"))
                                          .param(E::Prop::Object(u"itemDef", nullptr))
                                          .finish();
    std::vector<std::uint8_t> block(static_cast<std::size_t>(function->GetParmsSize()), 0);
    E::Parms parms(function, block.data());
    UObject* guard = RC::Unreal::NewObject(Inventory, VekSim::find_class(u"/Script/Angelscript.Grd_Armor"));
    UObject* sword = RC::Unreal::NewObject(Inventory, VekSim::find_class(u"/Script/Angelscript.ItMw_1H_Sword_01"));
    const auto call = [&](UObject* target, bool preview, UObject* item) {
        parms.set_bool(u"IsPreview", preview);
        parms.set<UObject*>(u"itemDef", item);
        on_set_new_armor_call(L.session, Context, target, function, block.data());
    };
    call(visuals, true, guard);
    EXPECT_FALSE(armor().normalize_effects) << "a preview";
    call(Pawn, false, guard);
    EXPECT_FALSE(armor().normalize_effects) << "not the visuals component";
    call(visuals, false, guard);
    EXPECT_TRUE(armor().normalize_effects);
    EXPECT_EQ(armor().hook_slot, 3);
    call(visuals, false, guard);
    EXPECT_EQ(logged("hook-seen-await-actual-slot"), 1u) << "the same slot again";
    armor().correction = true;
    call(visuals, false, guard);
    EXPECT_EQ(logged("hook-deferred-canonical-correction"), 1u);
    armor().correction = false;
    call(visuals, false, sword);
    EXPECT_EQ(armor().hook_slot, 258);
    EXPECT_EQ(logged("hook-seen-await-actual-slot"), 2u);
    EXPECT_EQ(worn(), 1) << "the call is never blocked or undone here";
}

TEST_F(ArmorAuthorityTest, ArmorIndexOfAnItem) {
    UObject* guard = RC::Unreal::NewObject(Inventory, VekSim::find_class(u"/Script/Angelscript.Grd_Armor"));
    UObject* sword = RC::Unreal::NewObject(Inventory, VekSim::find_class(u"/Script/Angelscript.ItMw_1H_Sword_01"));
    EXPECT_EQ(armor_index_of_object(guard), std::optional<std::uint8_t>(3));
    EXPECT_EQ(armor_index_of_object(nullptr), std::optional<std::uint8_t>(0));
    EXPECT_EQ(armor_index_of_object(sword), std::nullopt);
    EXPECT_EQ(get_equipped_armor(Inventory), std::optional<std::uint8_t>(1));
    E::fields(Inventory).set<UObject*>(u"m_EquippedArmor", sword);
    EXPECT_EQ(get_equipped_armor(Inventory), std::nullopt) << "no catalogue armor: the read fails";
}

}  // namespace
