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
    sample(100);
    EXPECT_EQ(logged("actual-slot-changed"), 1u);
    wear(3);
    sample(100);
    EXPECT_EQ(logged("actual-slot-changed"), 1u) << "samples are 200 ms apart";
    sample();
    EXPECT_EQ(logged("actual-slot-changed"), 2u);
    EXPECT_EQ(armor().observed_slot, 3);
    EXPECT_EQ(armor().identity_armor, 1) << "the identity armor waits for the slot to settle";
    armor().identity_armor = 3;  // as if the changed slot had settled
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
    EXPECT_FALSE(armor().restore_in_progress);
    EXPECT_TRUE(L.received().empty()) << "no intent";

    // Another inventory component: a barrier and a restore.
    armor().inventory_handle = 12345;
    armor().pending = true;
    sample();
    EXPECT_EQ(logged("inventory-component-rebind-barrier"), 1u);
    EXPECT_TRUE(armor().correction);
    EXPECT_FALSE(armor().pending);
    EXPECT_EQ(armor().inventory_handle, make_weak_object_handle(Inventory));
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
    // The observer arms only on the armor it was reset to, not on any stable slot.
    armor().canonical_known = true;
    Context.inventory_phase = 0;
    armor().observed_armor = 2;
    for (int i = 0; i < 8; ++i) sample();
    EXPECT_FALSE(armor().armed);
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

// The server's answer to the intent in flight, with a newer intent waiting: the waiting intent gets
// its full read-back time from the answer on, and the slot observer starts from the answered armor.
TEST_F(ArmorAuthorityTest, AnAnswerGivesTheRetainedIntentItsTimeFromTheAnswer) {
    arm();
    ArmorAuthority& a = armor();
    a.flight = true;
    a.flight_armor = 3;
    a.sequence = 5;
    a.flight_stamp_ms = L.services.tick;
    L.services.tick += 100;
    a.pending = true;
    a.intent = 2;  // the slot still shows armor 1
    a.intent_generation = 2;
    a.pending_stamp_ms = L.services.tick;
    L.services.tick += 2800;
    std::uint8_t echo[35] = {};
    const PacketHeader header = make_header(MessageType::ArmorIntent);
    std::memcpy(echo, &header, sizeof header);
    const std::uint32_t player = 7, revision = 3;
    const std::uint16_t version = 1;
    std::memcpy(echo + 7, &player, 4);
    echo[23] = 3;
    echo[24] = 1;
    std::memcpy(echo + 25, &version, 2);
    std::memcpy(echo + 27, &revision, 4);
    std::memcpy(echo + 31, &a.sequence, 4);
    L.session.dispatch_received_message(echo, sizeof echo, 1, nullptr);
    ASSERT_FALSE(a.flight);
    ASSERT_TRUE(a.pending);
    EXPECT_EQ(a.observer_revision, 3u);
    EXPECT_EQ(a.observed_armor, 3);

    L.services.tick += 200;  // 3,000 ms after the intent was queued
    step();
    EXPECT_TRUE(a.pending);
    EXPECT_EQ(logged("intent-readback-or-send-timeout-canonical-restore"), 0u);
    L.services.tick += 2800;
    step();
    EXPECT_FALSE(a.pending) << "3,000 ms after the answer";
    EXPECT_EQ(logged("intent-readback-or-send-timeout-canonical-restore"), 1u);
}

// Without a player id or a connected link the intent is not sent; it waits for its time-out.
TEST_F(ArmorAuthorityTest, NoIntentWithoutTheLink) {
    const struct {
        const char* what;
        bool connected;
        std::uint32_t player;
    } cases[] = {{"no player id", true, 0}, {"not connected", false, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        L.session.connected = c.connected;
        L.session.player_id = c.player;
        armor().pending = true;
        armor().flight = false;
        armor().intent = 1;  // the slot reads it back
        ++armor().intent_generation;
        armor().pending_stamp_ms = L.services.tick;
        step();
        EXPECT_TRUE(armor().pending);
        EXPECT_FALSE(armor().flight);
        EXPECT_EQ(armor().sequence, 0u);
    }
    L.session.connected = true;
    L.session.player_id = 7;
    EXPECT_TRUE(L.received().empty());
}

// An intent whose slot reads back waits while the game's armor effects cannot be stripped; after
// 30 failed strips it is given up for the canonical armor.
TEST_F(ArmorAuthorityTest, AnIntentWaitsUntilTheEffectsAreStripped) {
    arm();
    wear(3);
    armor().pending = true;
    armor().intent = 3;
    armor().intent_generation = 1;
    armor().pending_stamp_ms = L.services.tick;
    UObject* visuals = E::fields(Pawn).get<UObject*>(u"m_CharacterVisualsComponent");
    E::fields(Pawn).set<UObject*>(u"m_CharacterVisualsComponent", nullptr);
    step();
    EXPECT_TRUE(armor().pending);
    EXPECT_EQ(armor().normalization_waits, 1u);
    EXPECT_EQ(logged("intent-normalization-wait"), 1u);
    EXPECT_TRUE(L.received().empty()) << "not sent with the effects on";
    for (int i = 0; i < 28; ++i) {
        L.services.tick += 100;
        armor().pending_stamp_ms = L.services.tick;  // not the send time-out
        step();
    }
    EXPECT_TRUE(armor().pending);
    EXPECT_EQ(logged("intent-normalization-wait"), 1u);
    L.services.tick += 100;
    armor().pending_stamp_ms = L.services.tick;
    step();
    EXPECT_FALSE(armor().pending);
    EXPECT_TRUE(armor().correction);
    EXPECT_EQ(logged("intent-normalization-failed-canonical-restore"), 1u);
    E::fields(Pawn).set<UObject*>(u"m_CharacterVisualsComponent", visuals);
    L.services.tick += 100;
    step();
    EXPECT_EQ(worn(), 1) << "the canonical armor is back";
    EXPECT_FALSE(armor().correction);
}

// Effects the game put back are stripped and the canonical attributes queued again; effects that
// cannot be stripped in 30 steps start a canonical restore.
TEST_F(ArmorAuthorityTest, DirtyEffectsAreStrippedOrEndInARestore) {
    LocalProgression& p = L.session.progression;
    p.stats[5] = 12;
    p.presentStatMask = 1ull << 5;
    armor().normalize_effects = true;
    step();
    EXPECT_FALSE(armor().normalize_effects);
    EXPECT_NE(p.pendingStatMask & (1ull << 5), 0u) << "the canonical attributes are queued again";
    EXPECT_EQ(L.session.authority_result, u"armor-effects-server-profile-only");

    E::fields(Pawn).set<UObject*>(u"m_CharacterVisualsComponent", nullptr);
    armor().normalize_effects = true;
    for (int i = 0; i < 29; ++i) {
        L.services.tick += 100;
        step();
    }
    EXPECT_FALSE(armor().correction);
    EXPECT_EQ(logged("observed-effect-cleanup-wait"), 1u);
    L.services.tick += 100;
    step();
    EXPECT_TRUE(armor().correction);
    EXPECT_EQ(logged("observed-effect-cleanup-failed-canonical-restore"), 1u);
    EXPECT_EQ(armor().normalization_waits, 30u) << "the waits stop at 30";
    // The restore given up on, one more failed strip begins it again at once.
    armor().correction = false;
    L.services.tick += 100;
    step();
    EXPECT_EQ(armor().normalization_waits, 30u);
    EXPECT_TRUE(armor().correction);
    EXPECT_EQ(logged("observed-effect-cleanup-failed-canonical-restore"), 2u);
}

// A restore that cannot finish (the effects cannot be stripped without the visuals component)
// tries once per step at least 100 ms apart, logs its wait once and its stop after the 30th.
TEST_F(ArmorAuthorityTest, AFailingRestoreLogsItsWaitOnceAndStopsAfterThirtyAttempts) {
    E::fields(Pawn).set<UObject*>(u"m_CharacterVisualsComponent", nullptr);
    armor().correction = true;
    armor().attempt = 0;
    Context.inventory_phase = 2;
    step();
    EXPECT_EQ(armor().attempt, 0u) << "nothing while the inventory sweep runs";
    Context.inventory_phase = 0;
    step();
    EXPECT_EQ(armor().attempt, 1u);
    step();
    EXPECT_EQ(armor().attempt, 1u) << "the next attempt waits 100 ms";
    for (int i = 0; i < 90; ++i) {  // past the 5 s retry of a stopped restore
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
    armor().normalize_effects = false;
    armor().restore_in_progress = true;
    call(visuals, false, guard);
    EXPECT_FALSE(armor().normalize_effects) << "the mod's own restore";
}

// A "SetNewArmor" whose "IsPreview" is no bool fails the parameter check: slot 257, logged once.
TEST_F(ArmorAuthorityTest, AnArmorCallWithoutABoolPreviewFailsItsCheck) {
    UObject* visuals = E::fields(Pawn).get<UObject*>(u"m_CharacterVisualsComponent");
    RC::Unreal::UFunction* function = E::FunctionBuilder(E::ClassBuilder(u"/Script/Vek.TestArmorCallInt", nullptr).finish(), u"SetNewArmor")
                                          .param(E::Prop::Int(u"IsPreview"))
                                          .param(E::Prop::Object(u"itemDef", nullptr))
                                          .finish();
    std::vector<std::uint8_t> block(static_cast<std::size_t>(function->GetParmsSize()), 0);
    E::Parms(function, block.data()).set<UObject*>(u"itemDef", RC::Unreal::NewObject(Inventory, VekSim::find_class(u"/Script/Angelscript.Grd_Armor")));
    on_set_new_armor_call(L.session, Context, visuals, function, block.data());
    on_set_new_armor_call(L.session, Context, visuals, function, block.data());
    EXPECT_EQ(armor().hook_slot, 257);
    EXPECT_FALSE(armor().normalize_effects);
    EXPECT_EQ(logged("hook-parameter-validation-failed"), 1u);
}

// The identity armor follows a settled slot: another armor after 250 ms, no armor after 1,000 ms.
TEST_F(ArmorAuthorityTest, TheIdentityArmorFollowsASettledSlot) {
    sample();
    EXPECT_EQ(armor().identity_armor, 1) << "the first read is taken at once";
    wear(3);
    sample();
    sample();
    EXPECT_EQ(armor().identity_armor, 1) << "200 ms after the change";
    sample();
    EXPECT_EQ(armor().identity_armor, 3);
    wear(0);
    for (int i = 0; i < 5; ++i) sample();
    EXPECT_EQ(armor().identity_armor, 3) << "no armor waits a second";
    sample();
    EXPECT_EQ(armor().identity_armor, 0);
}

// While an intent waits for its read-back, stripped effects queue the canonical attributes again;
// while one is in flight they are stripped without that (its answer brings the profile).
TEST_F(ArmorAuthorityTest, StrippedEffectsRequeueTheAttributesUnlessAnIntentFlies) {
    LocalProgression& p = L.session.progression;
    p.stats[5] = 12;
    p.presentStatMask = 1ull << 5;
    struct Case {
        const char* what;
        bool flight;
        bool requeued;
    } cases[] = {{"waiting for the read-back", false, true}, {"in flight", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p.pendingStatMask = 0;
        armor().pending = !c.flight;
        armor().flight = c.flight;
        armor().intent = 3;  // the slot still reads 1
        armor().pending_stamp_ms = armor().flight_stamp_ms = L.services.tick;
        armor().normalize_effects = true;
        L.services.tick += 100;
        step();
        EXPECT_FALSE(armor().normalize_effects);
        EXPECT_EQ((p.pendingStatMask & (1ull << 5)) != 0, c.requeued);
        EXPECT_EQ(armor().flight, c.flight);
    }
}

// The effect strip refuses what it cannot call safely: an ability system without the removal, a
// removal whose handle differs from the count's, a visuals component whose handle is no handle.
TEST_F(ArmorAuthorityTest, TheEffectStripRefusesAnUnexpectedLayout) {
    UObject* visuals = E::fields(Pawn).get<UObject*>(u"m_CharacterVisualsComponent");
    UObject* state = E::fields(Pawn).get<UObject*>(u"m_CharacterState");
    UObject* own = E::fields(state).get<UObject*>(u"AbilitySystemComponent");
    UClass* system = VekSim::find_class(u"/Script/GameplayAbilities.AbilitySystemComponent");
    UClass* bare = E::ClassBuilder(u"/Script/Vek.TestBareAbilitySystem", VekSim::find_class(u"/Script/Engine.ActorComponent")).finish();
    UClass* odd = E::ClassBuilder(u"/Script/Vek.TestOddRemovalAbilitySystem", system).finish();
    E::FunctionBuilder(odd, u"RemoveActiveGameplayEffect")
        .param(E::Prop::Struct(u"Handle", VekSim::find_struct(u"/Script/CoreUObject.Vector")))
        .param(E::Prop::Int(u"StacksToRemove"))
        .ret(E::Prop::Bool(u""))
        .body([](UObject*, E::Parms&) {})
        .finish();
    const auto handle = [](const char16_t* name) {
        return E::Prop::Struct(name, VekSim::find_struct(u"/Script/GameplayAbilities.ActiveGameplayEffectHandle"));
    };
    UClass* plain_visuals = E::ClassBuilder(u"/Script/Vek.TestPlainHandleVisuals", VekSim::find_class(u"/Script/Engine.ActorComponent"))
                                .add(E::Prop::Object(u"m_AbilitySystemComponent", nullptr))
                                .add(handle(u"m_GE_Armor_contextHandle"))
                                .add(handle(u"m_GE_Armor_Upper_contextHandle"))
                                .add(E::Prop::Int(u"m_GE_Armor_Mid_contextHandle"))
                                .add(handle(u"m_GE_Armor_Lower_contextHandle"))
                                .finish();
    struct Case {
        const char* what;
        UClass* component;  // the ability system's class (null: the game's own)
        UClass* visuals;    // the visuals component's class (null: the game's own)
        const char16_t* result;
    } cases[] = {
        {"no removal", bare, nullptr, u"armor-effects-api-not-ready"},
        {"a removal of another handle", odd, nullptr, u"armor-effects-api-layout-mismatch"},
        {"a visuals handle that is no handle", nullptr, plain_visuals, u"armor-effects-handle-layout-mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UObject* component = c.component != nullptr ? RC::Unreal::NewObject(state, c.component) : own;
        UObject* shown = c.visuals != nullptr ? RC::Unreal::NewObject(Pawn, c.visuals) : visuals;
        E::fields(state).set<UObject*>(u"AbilitySystemComponent", component);
        E::fields(shown).set<UObject*>(u"m_AbilitySystemComponent", component);
        E::fields(Pawn).set<UObject*>(u"m_CharacterVisualsComponent", shown);
        L.session.authority_result.clear();
        EXPECT_FALSE(normalize_armor_effects(L.session, Pawn));
        EXPECT_EQ(L.session.authority_result, c.result);
        E::fields(state).set<UObject*>(u"AbilitySystemComponent", own);
        E::fields(visuals).set<UObject*>(u"m_AbilitySystemComponent", own);
        E::fields(Pawn).set<UObject*>(u"m_CharacterVisualsComponent", visuals);
    }
    EXPECT_TRUE(normalize_armor_effects(L.session, Pawn)) << "the game's own layout";
}

TEST_F(ArmorAuthorityTest, ArmorIndexOfAnItem) {
    UObject* guard = RC::Unreal::NewObject(Inventory, VekSim::find_class(u"/Script/Angelscript.Grd_Armor"));
    UObject* sword = RC::Unreal::NewObject(Inventory, VekSim::find_class(u"/Script/Angelscript.ItMw_1H_Sword_01"));
    EXPECT_EQ(armor_index_of_object(guard), std::optional<std::uint8_t>(3));
    EXPECT_EQ(armor_index_of_object(nullptr), std::optional<std::uint8_t>(0));
    EXPECT_EQ(armor_index_of_object(sword), std::nullopt);
    UObject* named = RC::Unreal::NewObject(Inventory, VekSim::find_class(u"/Script/Angelscript.Grd_Armor"), RC::Unreal::FName(u"Worn"));
    EXPECT_EQ(armor_index_of_object(named), std::optional<std::uint8_t>(3)) << "by its class";
    EXPECT_EQ(get_equipped_armor(Inventory), std::optional<std::uint8_t>(1));
    E::fields(Inventory).set<UObject*>(u"m_EquippedArmor", sword);
    EXPECT_EQ(get_equipped_armor(Inventory), std::nullopt) << "no catalogue armor: the read fails";
    guard->MarkAsGarbage();
    E::fields(Inventory).set<UObject*>(u"m_EquippedArmor", guard);
    EXPECT_EQ(get_equipped_armor(Inventory), std::nullopt) << "a dead armor object";
}

// Effects that stay after their removal: the text says whether the game refused the removal or
// reported it done; another ability system on the visuals component is refused.
TEST_F(ArmorAuthorityTest, EffectsThatStayAreReported) {
    static bool answer = false;
    static std::int32_t asked = 0;
    UObject* visuals = E::fields(Pawn).get<UObject*>(u"m_CharacterVisualsComponent");
    UObject* state = E::fields(Pawn).get<UObject*>(u"m_CharacterState");
    UClass* stubborn = E::ClassBuilder(u"/Script/Vek.TestStubbornAbilitySystem",
                                       VekSim::find_class(u"/Script/GameplayAbilities.AbilitySystemComponent"))
                           .finish();
    E::FunctionBuilder(stubborn, u"RemoveActiveGameplayEffect")
        .param(E::Prop::Struct(u"Handle", VekSim::find_struct(u"/Script/GameplayAbilities.ActiveGameplayEffectHandle")))
        .param(E::Prop::Int(u"StacksToRemove"))
        .ret(E::Prop::Bool(u""))
        .body([](UObject*, E::Parms& p) {
            asked = p.get<std::int32_t>(u"StacksToRemove");
            p.set_bool(u"ReturnValue", answer);
        })
        .finish();
    UObject* own = E::fields(state).get<UObject*>(u"AbilitySystemComponent");
    UObject* component = RC::Unreal::NewObject(state, stubborn);
    E::fields(state).set<UObject*>(u"AbilitySystemComponent", component);
    E::fields(visuals).set<UObject*>(u"m_AbilitySystemComponent", component);
    for (bool removed : {false, true}) {
        answer = removed;
        EXPECT_FALSE(normalize_armor_effects(L.session, Pawn));
        EXPECT_EQ(L.session.authority_result, removed ? u"armor-effects-removal-readback-failed" : u"armor-effects-removal-refused");
        EXPECT_EQ(asked, -1) << "every stack";
    }
    E::fields(visuals).set<UObject*>(u"m_AbilitySystemComponent", own);
    EXPECT_FALSE(normalize_armor_effects(L.session, Pawn));
    EXPECT_EQ(L.session.authority_result, u"armor-effects-owner-mismatch");
}

}  // namespace
