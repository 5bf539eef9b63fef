// The combat diagnostic dump of the mod object: its byte layout against a fixture, the
// once-a-second gate, and nothing without debug writes.

#include <gtest/gtest.h>

#include <tuple>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "mod/core/combat_debug.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/remote_link.hpp"
#include "mod/remote/remote_state.hpp"
#include "modhost/engine.hpp"
#include "platform/time/time.hpp"
#include "tests/mod/base/test_helpers.hpp"

using VekMP::VekNativeMod;

namespace {

// The mod's default folders lie below the temporary folder.
struct DataHome : VekTest::TempDir {
    // The base class has made the folder by the time this body runs. The fixtures hold it as a
    // member, so the variable is set before SetUp constructs the mod; the last argument 1 replaces
    // a value already in the environment.
    DataHome() { ::setenv("XDG_DATA_HOME", path().c_str(), 1); }
};


class CombatDebugTest : public ::testing::Test {
protected:
    // The order matters: the fake clock gets its start time and is installed before the mod is
    // constructed, so the mod does not see real time. The runtime folder is then moved into the
    // temporary folder and created, ready for the first dump.
    void SetUp() override {
        RC::Unreal::Engine::boot(5, 1);
        clock.tick_ms = 1'000'000;
        scoped = std::make_unique<VekMP::Platform::ScopedClock>(clock);
        mod = std::make_unique<VekNativeMod>();
        mod->config.runtime_folder = folder / "runtime";
        std::filesystem::create_directories(mod->config.runtime_folder);
    }
    // Reverse of SetUp: the mod goes first, so it does not outlive the fake clock it was built
    // under.
    void TearDown() override {
        mod.reset();
        scoped.reset();
    }
    std::filesystem::path dump() const { return mod->config.runtime_folder / "native-combat-debug.json"; }

    // Declared first and so destroyed last, after the mod and the clock that were used with it.
    DataHome folder;
    VekMP::Platform::FakeClock clock;
    std::unique_ptr<VekMP::Platform::ScopedClock> scoped;
    std::unique_ptr<VekNativeMod> mod;
};

TEST_F(CombatDebugTest, LayoutOfOneDumpMatchesTheFixture) {
    mod->config.debug_writes = true;
    auto& s = mod->session;
    s.connected = true;
    s.player_id = 3;
    s.combat.combat_stage = u"hit-result-remote-visual";
    s.combat.sent = 4;
    s.combat.received = 2;
    s.combat.attackerId = 3;
    s.combat.targetId = 7;
    s.combat.actionId = 11;
    s.combat.result = 1;
    s.combat.damage = 12.5f;
    s.combat.targetHealthAfter = 87.5f;
    s.combat.targetMaxHealth = 100.0f;
    mod->local.combat.health = 100.0f;
    mod->local.combat.maxHealth = 100.0f;
    mod->local.combat.activeHandKind = 1;
    mod->local.combat.itemInHand = true;
    mod->local.capture.currentAction = 3;
    mod->local.capture.currentActionId = 11;
    VekMP::RemotePlayerState* r = s.registry.find_or_create_player_state(7);
    ASSERT_NE(r, nullptr);
    r->actionType = 3;
    r->phase = 4;
    r->actionId = 21;
    r->actionWeapon = 1;
    r->montageId = 123456789;
    r->durationMs = 1200;
    r->visualActive = true;
    r->equipmentInHand = true;
    r->equipmentWeapon = 1;
    r->weaponDamageBase = 7.25f;
    r->identity.nameplate.published_text = u"Ann \"the Bold\"";  // a server's text, escaped
    // Two trace entries of the same action that differ in sequence, time, stage and age. The ages
    // fit the action start set below: 1'000'500 - 1'000'400 = 100 and 1'000'700 - 1'000'400 = 300.
    for (const auto& [sequence, at, stage, age] : {std::tuple{1u, 1'000'500u, u"remote-action-visual-started", 100u},
                                                   std::tuple{2u, 1'000'700u, u"remote-action-ended", 300u}}) {
        VekMP::MeleeTimelineEntry e;
        e.sequence = sequence;
        e.timeMs = at;
        e.stage = stage;
        e.playerId = 7;
        e.actionId = 21;
        e.type = 3;
        e.phase = 4;
        e.weapon = 1;
        e.montageId = 123456789;
        e.durationMs = 1200;
        e.actionAgeMs = age;
        e.visualActive = true;
        r->melee_timeline.push_back(e);
    }
    // The dump's remote part describes the selected player, so filling the record is not enough;
    // it has to be selected before the write.
    ASSERT_TRUE(s.registry.select_player_state(7, false));
    mod->session.registry.selected_player_state().actionStartMs = 1'000'400;

    ASSERT_TRUE(VekMP::write_combat_debug(*mod));
    const std::string text = VekTest::slurp(dump());
    const std::string fixture = VekTest::slurp(std::filesystem::path(VEK_SOURCE_DIR) / "tests/fixtures/mod/native-combat-debug.json");
    // Compared as text, so key order, spacing and number format count as well as the values. A
    // change to the dump's layout needs the same change in the fixture.
    EXPECT_EQ(text, fixture);
    // The mended file is JSON.
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["remote"]["nameplateText"], "Ann \"the Bold\"");
    EXPECT_EQ(json["actionTrace"].size(), 2u);
}

// The remote part reads the melee overlay's started layers and paced preload, and the hand
// queries: a readied rune outranks the sword in hand.
TEST_F(CombatDebugTest, RemoteOverlayPreloadAndHandQueries) {
    mod->config.debug_writes = true;
    VekMP::RemotePlayerState* r = mod->session.registry.find_or_create_player_state(7);
    ASSERT_NE(r, nullptr);
    r->equipmentInHand = true;
    r->equipmentWeapon = 1;
    const std::uint32_t player = 7;
    const std::uint16_t spell = 2, readied = 0x2;
    // Bytes 7, 23 and 27 of the loadout hold the player id, the spell and the flags. The id is the
    // record's own, 7, and flag 0x2 marks the spell as readied; memcpy is used because the offsets
    // are odd.
    std::memcpy(r->weapon_loadout.data() + 7, &player, 4);
    std::memcpy(r->weapon_loadout.data() + 23, &spell, 2);
    std::memcpy(r->weapon_loadout.data() + 27, &readied, 2);
    VekMP::RemotePresentationRecord& p = VekMP::remote_presentation_of(*mod).of(7);
    p.melee.started_layers = 4;
    p.melee.preload.complete = true;
    p.melee.preload.next_step = 17;
    p.melee.preload.passes = 2;
    p.melee.preload.last_step_ms = 1.5;
    ASSERT_TRUE(mod->session.registry.select_player_state(7, false));
    ASSERT_TRUE(VekMP::write_combat_debug(*mod));
    const auto remote = nlohmann::json::parse(VekTest::slurp(dump()))["remote"];
    EXPECT_EQ(remote["meleeOverlayStarts"], 4);
    EXPECT_EQ(remote["weaponPreloadComplete"], true);
    EXPECT_EQ(remote["weaponPreloadStep"], 17);
    EXPECT_EQ(remote["weaponPreloadPasses"], 2);
    EXPECT_EQ(remote["weaponPreloadLastMs"], 1.5);
    // The sword recorded above is kind 1; the readied rune takes its place and reads as 9.
    EXPECT_EQ(remote["effectiveHandWeapon"], 9);
    EXPECT_EQ(remote["spellInHand"], true);
}

// The melee ownership flags: the hand only with an item in it, the holster only for a melee kind.
TEST_F(CombatDebugTest, MeleeHandAndHolsterOwnership) {
    mod->config.debug_writes = true;
    VekMP::RemotePlayerState* r = mod->session.registry.find_or_create_player_state(7);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(mod->session.registry.select_player_state(7, false));
    // Each row sets the hand and the holster apart from each other. Kind 1 is a melee weapon and 7
    // a bow. In the last row a melee kind is still recorded for the holster, but hasEquippedWeapon
    // is false, so the holster is not owned.
    const struct {
        const char* what;
        bool in_hand;
        std::uint8_t hand_kind;
        bool equipped;
        std::uint8_t holster_kind;
        bool hand_owned, holster_owned;
    } cases[] = {
        {"a sword in hand and one holstered", true, 1, true, 1, true, true},
        {"nothing in hand, a melee kind recorded", false, 1, true, 1, false, true},
        {"a bow holstered", true, 1, true, 7, true, false},
        {"a bow in hand", true, 7, false, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        r->equipmentInHand = c.in_hand;
        r->equipmentWeapon = c.hand_kind;
        r->hasEquippedWeapon = c.equipped;
        r->equippedWeapon = c.holster_kind;
        // Moves the performance counter on by one second; otherwise the once-a-second gate would
        // refuse the next row's dump and the ASSERT below would fail.
        clock.counter_ns += 1'000'000'000;
        ASSERT_TRUE(VekMP::write_combat_debug(*mod));
        const auto remote = nlohmann::json::parse(VekTest::slurp(dump()))["remote"];
        EXPECT_EQ(remote["meleeHandOwned"], c.hand_owned);
        EXPECT_EQ(remote["meleeHolsterOwned"], c.holster_owned);
    }
    // A weapon attached to something, with no proxy mesh to be attached to, is not on the current mesh.
    namespace E = RC::Unreal::Engine;
    RC::Unreal::UClass* parent_class = E::ClassBuilder(u"/Script/Test.WeaponParent", nullptr).finish();
    r->items.weapon.attach_parent = RC::Unreal::NewObject(E::find_or_create_package(u"/Game/WeaponParent"), parent_class);
    clock.counter_ns += 1'000'000'000;
    ASSERT_TRUE(VekMP::write_combat_debug(*mod));
    EXPECT_EQ(nlohmann::json::parse(VekTest::slurp(dump()))["remote"]["weaponAttachParentCurrent"], false);
}

TEST_F(CombatDebugTest, WritesAtMostOnceASecondAndOnlyWithDebugWrites) {
    // With debug writes off the call is refused before the gate takes a time:
    // combat_debug_written_ms stays 0, so the first call after switching on can write at once.
    EXPECT_FALSE(VekMP::write_combat_debug(*mod));
    EXPECT_EQ(mod->combat_debug_written_ms, 0.0);
    EXPECT_FALSE(std::filesystem::exists(dump()));

    mod->config.debug_writes = true;
    EXPECT_TRUE(VekMP::write_combat_debug(*mod));
    ASSERT_TRUE(std::filesystem::exists(dump()));
    // No remote player selected: the primary record, and an empty trace leaves an empty line.
    EXPECT_NE(VekTest::slurp(dump()).find("  \"actionTrace\": [\n\n  ],\n"), std::string::npos);
    // The file is removed so that its presence later proves a new write and not the earlier one.
    std::filesystem::remove(dump());
    // 999 ms after the write is too early and 1000 ms is enough, so the bound is inclusive. The
    // refused call in between does not restart the wait, or the one a millisecond later would be
    // refused as well.
    clock.advance_ms(999);
    EXPECT_FALSE(VekMP::write_combat_debug(*mod));
    EXPECT_FALSE(std::filesystem::exists(dump()));
    clock.advance_ms(1);
    EXPECT_TRUE(VekMP::write_combat_debug(*mod));
    EXPECT_TRUE(std::filesystem::exists(dump()));
}

}  // namespace
