// The action path of the animation pass against the simulated game: the combat asset preload,
// the asset each kind of action binds and plays on the proxy, the binding pace, the action's own
// clock, the hand-over when it ends, the armed-moving latch; the pass's quiesce watchdog, rider
// pose and armor trace line.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/action/remote_combat_assets.hpp"
#include "mod/remote/action/remote_interaction.hpp"
#include "mod/items/catalogue/action_tables.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/items/remote/held_item.hpp"
#include "mod/items/combat/combat_anim_assets.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

UObject* mesh_of(RemoteFixture& f) { return find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor)); }

// A standing proxy whose ground overlay is bound and whose combat assets are all loaded.
void stand_ready(RemoteFixture& f) {
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    for (int i = 0; i < 600 && !f.presentation.of(7).action.preload.directional_ready; ++i) {
        if (i % 20 == 0) f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
        tick(f, 50);
    }
    ASSERT_TRUE(f.presentation.of(7).action.preload.directional_ready);
}

// Keeps the snapshots coming while ticking.
void idle_ticks(RemoteFixture& f, int ticks, std::uint64_t ms = 16) {
    for (int i = 0; i < ticks; ++i) {
        if (i % 3 == 0) f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
        tick(f, ms);
    }
}

std::u16string playing_asset(RemoteFixture& f) {
    UObject* instance = get_anim_instance(mesh_of(f));
    if (!is_single_node_instance(instance)) return u"(no single-node instance)";
    UObject* asset = E::fields(instance).get<UObject*>(u"CurrentAsset");
    return asset != nullptr ? asset->GetName() : u"(none)";
}

float playing_time(RemoteFixture& f) { return E::fields(get_anim_instance(mesh_of(f))).get<float>(u"CurrentTime"); }

TEST(RemoteCombatAssets, PathsOfHitsKnockbacksAndStanceIdles) {
    struct Case {
        AnimAssetPath path;
        const char16_t* expected;
        int default_ms;
    } cases[] = {
        {directional_hit_path(9),
         u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Hits/SupAr/Untrained/A_Man_S1H_Un_RH_Hit_SupAr_B_Montage.A_Man_S1H_Un_RH_Hit_SupAr_B_Montage",
         1767},
        {directional_hit_path(13),
         u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Hits/SupAr/Untrained/A_Man_S1H_Un_LH_Hit_SupAr_B_Montage.A_Man_S1H_Un_LH_Hit_SupAr_B_Montage",
         1633},
        {knockback_path(2),
         u"/Game/AnimLibrary/Humanoid/Man/Items/NoWeapon/Hits/Knockback/A_Man_NWpn_Hit_Knockback_L_Montage.A_Man_NWpn_Hit_Knockback_L_Montage",
         7000},
        {knockback_path(7),
         u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Hits/Knockback/Untrained/A_Man_S1H_Un_Hit_Knockback_R_Montage.A_Man_S1H_Un_Hit_Knockback_R_Montage",
         7000},
        {stance_idle_path(4, 3), u"/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Movement/Idles/A_Man_S2H_IdleBlocking.A_Man_S2H_IdleBlocking",
         1000},
        {stance_idle_path(5, 0), u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Movement/Idles/A_Man_S1H_Un_Idle.A_Man_S1H_Un_Idle", 1000},
        {stance_idle_path(8, 1), u"", 900},
        {directional_hit_path(24), u"", 900},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.path.path, c.expected);
        EXPECT_EQ(c.path.default_ms, c.default_ms);
    }
}

TEST(RemoteCombatAssets, WarmUpInSixPacedStagesThenFortyDirectionalSteps) {
    RemoteFixture f("enet");
    VekSim::sim_asset_gate(untrained_attack_path(true, 2).path, true, 0);
    UObject* mesh = nullptr;
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    tick(f);
    mesh = mesh_of(f);
    ASSERT_NE(mesh, nullptr);
    const CombatPreloadProgress& p = f.presentation.of(7).action.preload;
    // Called on every tick of 10 ms: the warm-up takes one stage per 750 ms.
    const double start = remote_now_ms();
    double warmup_done = 0, directional_done = 0;
    int max_attempts_seen = 0;
    for (int i = 0; i < 1500 && !p.directional_ready; ++i) {
        run_combat_asset_preload(f.ctx, f.record);
        max_attempts_seen = std::max<int>(max_attempts_seen, p.attempts);
        if (warmup_done == 0 && p.attempts == 6) warmup_done = remote_now_ms();
        if (warmup_done == 0 && p.attempts > 0) EXPECT_EQ(f.presentation.combat_stage(), u"remote-combat-assets-preload-progress");
        f.advance(10);
    }
    directional_done = remote_now_ms();
    ASSERT_TRUE(p.directional_ready);
    EXPECT_EQ(max_attempts_seen, 6);
    EXPECT_GE(warmup_done - start, 3750.0);
    EXPECT_GE(directional_done - warmup_done, 3120.0);
    EXPECT_FALSE(p.assets_preloaded) << "one two-handed attack never loads";
    EXPECT_FALSE(p.stage_preloaded[kTwoHandStage]);
    EXPECT_TRUE(p.life_assets_ready);
    const CombatAssetTables& t = f.presentation.combat_assets;
    for (const auto& e : t.directional_hits) EXPECT_TRUE(entry_loaded(e));
    for (const auto& e : t.knockbacks) EXPECT_TRUE(entry_loaded(e));
    EXPECT_EQ(t.hit_react.object, t.directional_hits[0].object);
    // What each stage stored.
    EXPECT_EQ(t.stance_idles[0].object->GetName(), u"A_Man_Fists_Un_Idle");
    EXPECT_EQ(t.fist_stance.object, t.stance_idles[0].object);
    EXPECT_EQ(t.stance_idles[1].object->GetName(), u"A_Man_Fists_IdleBlocking");
    EXPECT_EQ(t.fist_attack_montage.object->GetName(), u"A_Man_Fists_Un_A_T01_Montage");
    ASSERT_TRUE(entry_loaded(t.fist_attack_sequence));
    EXPECT_EQ(t.fist_attack_sequence.object->GetName(), u"A_Man_Fists_Un_A_T01");
    EXPECT_EQ(t.defeated[0].object->GetName(), u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_F_In");
}

// Without the defeated set the directional preload waits, and the warm-up's last word stays: all
// six stages attempted with a group missing.
TEST(RemoteCombatAssets, AWarmUpWithAGroupMissingSaysSo) {
    RemoteFixture f("enet");
    VekSim::sim_asset_gate(untrained_attack_path(true, 2).path, true, 0);
    VekSim::sim_asset_gate(defeated_path(2).path, true, 0);
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    const CombatPreloadProgress& p = f.presentation.of(7).action.preload;
    for (int i = 0; i < 600 && p.attempts < 6; ++i) {
        ++f.ctx.mod_tick;
        run_combat_asset_preload(f.ctx, f.record);
        f.advance(10);
    }
    ASSERT_EQ(p.attempts, 6);
    EXPECT_EQ(f.presentation.combat_stage(), u"remote-combat-assets-preload-complete-with-missing");
    EXPECT_FALSE(p.assets_preloaded);
    EXPECT_EQ(p.directional_step, 0);
}

// Directional hit 0 that the hit-react stage could not load: the directional preload retries that
// step 1500 ms later, and its load is the hit-react asset too.
TEST(RemoteCombatAssets, AFailedDirectionalStepIsRetriedAndHit0IsTheHitReactAsset) {
    RemoteFixture f("enet");
    VekSim::sim_asset_gate(directional_hit_path(0).path, false, 2);
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    const CombatAssetTables& t = f.presentation.combat_assets;
    const CombatPreloadProgress& p = f.presentation.of(7).action.preload;
    double failed_at = 0, loaded_at = 0;
    for (int i = 0; i < 1000 && loaded_at == 0; ++i) {
        ++f.ctx.mod_tick;
        run_combat_asset_preload(f.ctx, f.record);
        if (failed_at == 0 && VekSim::sim_asset_gate_refusals(directional_hit_path(0).path) == 2) {
            failed_at = remote_now_ms();
            EXPECT_EQ(f.presentation.combat_stage(), u"remote-directional-hit-preload-retry");
            EXPECT_EQ(p.directional_step, 0) << "the same step again";
            EXPECT_FALSE(p.stage_preloaded[kHitReactStage]);
        }
        if (p.directional_step == 1) loaded_at = remote_now_ms();
        f.advance(10);
    }
    ASSERT_NE(failed_at, 0.0);
    ASSERT_NE(loaded_at, 0.0);
    EXPECT_GE(loaded_at - failed_at, 1500.0);
    EXPECT_LT(loaded_at - failed_at, 1550.0);
    EXPECT_TRUE(entry_loaded(t.hit_react));
    EXPECT_EQ(t.hit_react.object, t.directional_hits[0].object);
    EXPECT_TRUE(p.stage_preloaded[kHitReactStage]);
}

// The defeated sequences load one per call, 350 ms apart, a failed one again after 1500 ms; a call
// that loaded one runs no warm-up stage.
TEST(RemoteCombatAssets, DefeatedSequencesOnePerCallWithTheirSpacing) {
    RemoteFixture f("enet");
    VekSim::sim_asset_gate(defeated_path(1).path, false, 1);
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    const CombatAssetTables& t = f.presentation.combat_assets;
    const CombatPreloadProgress& p = f.presentation.of(7).action.preload;
    const double start = remote_now_ms();
    double loaded_at[3] = {0, 0, 0}, refused_at = 0;
    bool warmup_with_defeated_load = false;
    for (int i = 0; i < 400 && !entry_loaded(t.defeated[2]); ++i) {
        const int loaded_before = entry_loaded(t.defeated[0]) + entry_loaded(t.defeated[1]) + entry_loaded(t.defeated[2]);
        const int attempts_before = p.attempts;
        ++f.ctx.mod_tick;
        run_combat_asset_preload(f.ctx, f.record);
        const int loaded_after = entry_loaded(t.defeated[0]) + entry_loaded(t.defeated[1]) + entry_loaded(t.defeated[2]);
        EXPECT_LE(loaded_after - loaded_before, 1) << "one defeated asset per call";
        if (loaded_after > loaded_before && p.attempts != attempts_before) warmup_with_defeated_load = true;
        for (int k = 0; k < 3; ++k)
            if (loaded_at[k] == 0 && entry_loaded(t.defeated[k])) loaded_at[k] = remote_now_ms();
        if (refused_at == 0 && VekSim::sim_asset_gate_refusals(defeated_path(1).path) > 0) refused_at = remote_now_ms();
        f.advance(10);
    }
    ASSERT_TRUE(entry_loaded(t.defeated[2]));
    EXPECT_FALSE(warmup_with_defeated_load);
    EXPECT_EQ(loaded_at[0], start);
    EXPECT_GE(refused_at - loaded_at[0], 350.0);
    EXPECT_LT(refused_at - loaded_at[0], 400.0);
    EXPECT_GE(loaded_at[1] - refused_at, 1500.0);
    EXPECT_LT(loaded_at[1] - refused_at, 1550.0);
    EXPECT_GE(loaded_at[2] - loaded_at[1], 350.0);
    EXPECT_FALSE(p.life_assets_ready) << "the call that completed the set";
    ++f.ctx.mod_tick;
    run_combat_asset_preload(f.ctx, f.record);
    EXPECT_TRUE(p.life_assets_ready);
}

// An asset of the shared tables that the collector took clears the loaded flag of its group on the
// next call, and the dead entries are emptied; the stance and fist attack groups may then be
// attempted again.
TEST(RemoteCombatAssets, AnAssetCollectedAfterTheWarmUpClearsItsGroupsFlag) {
    struct Case {
        const char* name;
        CombatPreloadStage stage;
        std::function<AnimAssetEntry&(CombatAssetTables&)> entry;
        bool attempted_again;
    } cases[] = {
        {"fist guard idle", kStanceStage, [](CombatAssetTables& t) -> AnimAssetEntry& { return t.stance_idles[1]; }, true},
        {"fist attack sequence", kAttackStage, [](CombatAssetTables& t) -> AnimAssetEntry& { return t.fist_attack_sequence; }, true},
        {"one-handed attack 2", kSwordStage, [](CombatAssetTables& t) -> AnimAssetEntry& { return t.attacks_1h[2]; }, false},
        {"two-handed dodge", kDodgeStage, [](CombatAssetTables& t) -> AnimAssetEntry& { return t.dodges[1]; }, false},
        {"hit-react asset", kHitReactStage, [](CombatAssetTables& t) -> AnimAssetEntry& { return t.hit_react; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        stand_ready(f);
        CombatAssetTables& t = f.presentation.combat_assets;
        const CombatPreloadProgress& p = f.presentation.of(7).action.preload;
        ASSERT_TRUE(p.stage_preloaded[c.stage]);
        AnimAssetEntry& entry = c.entry(t);
        ASSERT_TRUE(entry_loaded(entry));
        // The tables share objects (hit 0 is also the hit-react asset): the entry is killed alone.
        UObject* object = entry.object;
        object->MarkAsGarbage();
        E::collect_garbage();
        ++f.ctx.mod_tick;
        run_combat_asset_preload(f.ctx, f.record);
        EXPECT_FALSE(p.stage_preloaded[c.stage]);
        EXPECT_EQ(p.stage_attempted[c.stage], !c.attempted_again);
        EXPECT_EQ(c.entry(t).object, nullptr) << "a dead entry is emptied";
        if (!c.attempted_again) continue;
        // The six attempts are spent: the group loads again only once it is re-armed.
        CombatPreloadProgress& progress = f.presentation.of(7).action.preload;
        f.advance(1000);
        ++f.ctx.mod_tick;
        run_combat_asset_preload(f.ctx, f.record);
        EXPECT_FALSE(progress.stage_attempted[c.stage]) << "not attempted again before a re-arm";
        // A re-arm with a delay keeps a later warm-up time; one without makes the stage due now.
        progress.next_warmup_ms = remote_now_ms() + 5000.0;
        rearm_combat_preload_stage(f.ctx, f.record, c.stage, 750.0);
        EXPECT_EQ(progress.next_warmup_ms, remote_now_ms() + 5000.0);
        EXPECT_EQ(progress.attempts, 0);
        rearm_combat_preload_stage(f.ctx, f.record, c.stage, 0.0);
        ++f.ctx.mod_tick;
        run_combat_asset_preload(f.ctx, f.record);
        EXPECT_TRUE(progress.stage_attempted[c.stage]);
        EXPECT_EQ(progress.attempts, 1) << "the stage ran at once";
    }
}

TEST(RemoteActionPath, EachActionBindsItsAssetAndPlaysItOnItsOwnClock) {
    struct Case {
        const char* name;
        std::uint8_t type, phase, weapon;
        std::uint32_t action_id;
        std::u16string montage_path;  // the action's montage id is this path's id
        std::u16string expected_asset;
        std::uint32_t expected_duration;
    } cases[] = {
        {"one-handed attack of an unknown montage, even id", kActionAttack, 3, 1, 10, u"", u"A_Man_S1H_Un_A_L01_Montage", 2539},
        {"one-handed attack of an unknown montage, odd id", kActionAttack, 3, 3, 11, u"", u"A_Man_S1H_Un_A_R01_Montage", 2456},
        {"two-handed attack of a known montage", kActionAttack, 3, 2, 12, untrained_attack_path(true, 3).path, u"A_Man_S2H_Un_A_T01_Montage", 2967},
        {"fist attack", kActionAttack, 3, 0, 13, u"", u"A_Man_Fists_Un_A_T01_Montage", 2866},
        {"dodge with a two-handed weapon", kActionDodge, 10, 4, 14, u"", u"A_Man_S2H_Un_Dodge_RH_B", 1167},
        {"knockback hit", kActionHitReact, 16, 0, 15, knockback_path(2).path, u"A_Man_NWpn_Hit_Knockback_L_Montage", 7000},
        {"directional hit", kActionHitReact, 16, 1, 16, directional_hit_path(9).path, u"A_Man_S1H_Un_RH_Hit_SupAr_B_Montage", 1633},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        stand_ready(f);
        const std::uint32_t montage = c.montage_path.empty() ? 0 : hash_object_path_id(c.montage_path);
        start_action(f, c.type, c.phase, c.weapon, c.action_id, montage, c.type == kActionHitReact ? c.expected_duration : 0);
        idle_ticks(f, 4);
        EXPECT_TRUE(f.record.visualActive) << std::string(f.presentation.combat_stage().begin(), f.presentation.combat_stage().end());
        EXPECT_EQ(playing_asset(f), c.expected_asset);
        EXPECT_NEAR(f.record.durationMs, c.expected_duration, 1);
        EXPECT_TRUE(f.record.visual_ready);
        // The position follows the action's clock (notifies off): 0.5 s in, the asset is at 0.5 s.
        const std::uint64_t elapsed = remote_tick_ms() - f.record.actionStartMs;
        idle_ticks(f, 1, 500 - std::min<std::uint64_t>(elapsed, 480));
        EXPECT_NEAR(playing_time(f), (remote_tick_ms() - f.record.actionStartMs) / 1000.0, 0.02);
    }
}

// Before the warm-up loaded them, an attack or dodge loads its asset at once (a cold fallback, said
// by the stage) and writes it into its table.
TEST(RemoteActionPlayback, AColdFallbackIsNamedAndWrittenBack) {
    struct Case {
        const char* name;
        std::uint8_t type, phase, weapon;
        std::uint32_t action_id;
        std::function<const AnimAssetEntry&(const CombatAssetTables&)> entry;
        const char16_t* asset;
    } cases[] = {
        {"one-handed attack, even id", kActionAttack, 3, 1, 10,
         [](const CombatAssetTables& t) -> const AnimAssetEntry& { return t.attacks_1h[1]; }, u"A_Man_S1H_Un_A_L01_Montage"},
        {"two-handed attack, odd id", kActionAttack, 3, 2, 11,
         [](const CombatAssetTables& t) -> const AnimAssetEntry& { return t.attacks_2h[0]; }, u"A_Man_S2H_Un_A_R01_Montage"},
        {"one-handed dodge", kActionDodge, 10, 1, 12, [](const CombatAssetTables& t) -> const AnimAssetEntry& { return t.dodges[0]; },
         u"A_Man_S1H_Un_Dodge_RH_B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
        tick(f);
        ASSERT_NE(mesh_of(f), nullptr);
        ASSERT_FALSE(entry_loaded(c.entry(f.presentation.combat_assets)));
        start_action(f, c.type, c.phase, c.weapon, c.action_id);
        tick(f);
        EXPECT_EQ(f.presentation.combat_stage(), u"remote-action-init-mode-cold-fallback");
        ASSERT_TRUE(entry_loaded(c.entry(f.presentation.combat_assets))) << "written back";
        EXPECT_EQ(c.entry(f.presentation.combat_assets).object->GetName(), c.asset);
        idle_ticks(f, 3);
        EXPECT_EQ(playing_asset(f), c.asset);
    }
}

// A server-ordered one-shot plays once on the proxy, says so in both logs, and is closed when it
// ends: its revision is not queued again.
TEST(RemoteActionPlayback, AScriptedOneShotStartsEndsAndIsNotQueuedAgain) {
    RemoteFixture f("enet");
    stand_ready(f);
    RemotePlayerState& r = f.record;
    const auto put = [&](std::size_t at, auto v) { std::memcpy(r.scripted_message.data() + at, &v, sizeof v); };
    put(7, std::uint32_t{7});
    put(11, std::uint32_t{5});
    put(23, std::uint16_t{1});
    put(25, std::uint16_t{1});  // "crossarms", 3.47 s
    put(29, std::uint16_t{1 | 4});
    r.scripted_received_ms = remote_tick_ms();
    r.animationPassArmed = true;
    idle_ticks(f, 6);
    ASSERT_TRUE(r.visualActive);
    EXPECT_EQ(playing_asset(f), u"Man_Idle_CrossArms_02_Montage");
    EXPECT_EQ(r.scripted_stage, u"playing");
    const std::string log_path = (f.runtime.path / "scripted-animation.log").string();
    EXPECT_NE(read_text(log_path).find("stage=visual-started scope=remote scripted animation remote visual started player=7 revision=5 "
                                       "alias=crossarms looped=0 start="),
              std::string::npos)
        << read_text(log_path);
    idle_ticks(f, 40, 100);
    EXPECT_FALSE(r.visualActive || r.visualPending);
    EXPECT_EQ(r.scripted_completed_revision, 5u);
    EXPECT_EQ(r.scripted_stage, u"one-shot-complete");
    const std::string log = read_text(log_path);
    EXPECT_NE(log.find("stage=one-shot-complete scope=remote player=7 revision=5"), std::string::npos) << log;
    std::size_t queued = 0;
    for (std::size_t at = log.find("stage=visual-queued"); at != std::string::npos; at = log.find("stage=visual-queued", at + 1)) ++queued;
    EXPECT_EQ(queued, 1u) << log;
    EXPECT_FALSE(f.presentation.of(7).locomotion.mesh_paused);
}

// A one-shot order that is already over when it comes to be bound is not played.
TEST(RemoteActionPlayback, AScriptedOneShotOverBeforeItsBindingIsNotPlayed) {
    RemoteFixture f("enet");
    stand_ready(f);
    RemotePlayerState& r = f.record;
    const auto put = [&](std::size_t at, auto v) { std::memcpy(r.scripted_message.data() + at, &v, sizeof v); };
    put(7, std::uint32_t{7});
    put(11, std::uint32_t{6});
    put(23, std::uint16_t{1});
    put(25, std::uint16_t{1});  // "crossarms", 3.47 s
    put(29, std::uint16_t{1 | 4});
    r.scripted_received_ms = remote_tick_ms() - 5000;
    r.animationPassArmed = true;
    idle_ticks(f, 1);
    EXPECT_FALSE(r.visualActive);
    EXPECT_EQ(r.scripted_stage, u"one-shot-expired-before-bind");
    EXPECT_NE(playing_asset(f), u"Man_Idle_CrossArms_02_Montage");
    const std::string log = read_text(f.runtime.path / "scripted-animation.log");
    EXPECT_NE(log.find("stage=one-shot-expired-before-bind scope=remote player=7 revision=6 elapsedMs="), std::string::npos) << log;
    EXPECT_NE(log.find(" durationMs=3470"), std::string::npos) << log;
}

// An engine step that fails while binding: a fallback counted, the action stays recorded without a
// visual, the stage names the step and the ground overlay takes the mesh back; a dodge that plays is
// counted.
TEST(RemoteActionPlayback, AFailedBindingStepResumesTheMeshAndNamesTheStep) {
    RemoteFixture f("enet");
    stand_ready(f);
    UObject* mesh = mesh_of(f);
    auto* set_animation = mesh->GetClassPrivate()->FindFunctionByNameInChain(RC::Unreal::FName(u"SetAnimation", RC::Unreal::FNAME_Add));
    ASSERT_NE(set_animation, nullptr);
    const RC::Unreal::FNativeFunction original = set_animation->GetNativeFunction();
    set_animation->SetNativeFunction([](UObject*, void*, RC::Unreal::UFunction*) { throw RC::Unreal::FEngineError("refused"); });
    const std::uint32_t fallbacks = f.presentation.action_stages.fallbacks;
    start_action(f, kActionAttack, 3, 1, 90);
    idle_ticks(f, 1);
    ASSERT_TRUE(f.presentation.of(7).locomotion.mesh_paused) << "paused for the binding";
    idle_ticks(f, 1);
    set_animation->SetNativeFunction(original);
    EXPECT_EQ(f.presentation.combat_stage(), u"remote-action-mesh-set-animation-failed");
    EXPECT_EQ(f.presentation.action_stages.fallbacks, fallbacks + 1);
    EXPECT_FALSE(f.record.visualPending);
    EXPECT_EQ(f.record.actionType, kActionAttack) << "the action stays recorded";
    idle_ticks(f, 6);
    EXPECT_EQ(f.record.overlay_status_text, u"ground-resident") << "the ground overlay has the mesh again";
    EXPECT_FALSE(f.presentation.of(7).locomotion.mesh_paused);
    EXPECT_EQ(read_bool_property_value(mesh, u"bPauseAnims"), false);

    const std::uint32_t dodges = f.presentation.of(7).action.dodge_visual_starts;
    start_action(f, kActionDodge, 10, 1, 91);
    idle_ticks(f, 4);
    ASSERT_TRUE(f.record.visualActive);
    EXPECT_EQ(f.presentation.of(7).action.dodge_visual_starts, dodges + 1);
}

// A scripted action whose binding step fails: reported for a retry and ended at once, the ground
// overlay holding the mesh again until the retry's wait is over; then it binds again and plays.
TEST(RemoteActionPlayback, AFailedBindingStepOfAScriptedActionEndsItUntilItsRetry) {
    RemoteFixture f("enet");
    stand_ready(f);
    UObject* mesh = mesh_of(f);
    auto* set_animation = mesh->GetClassPrivate()->FindFunctionByNameInChain(RC::Unreal::FName(u"SetAnimation", RC::Unreal::FNAME_Add));
    ASSERT_NE(set_animation, nullptr);
    const RC::Unreal::FNativeFunction original = set_animation->GetNativeFunction();
    set_animation->SetNativeFunction([](UObject*, void*, RC::Unreal::UFunction*) { throw RC::Unreal::FEngineError("refused"); });
    RemotePlayerState& r = f.record;
    const auto put = [&](std::size_t at, auto v) { std::memcpy(r.scripted_message.data() + at, &v, sizeof v); };
    put(7, std::uint32_t{7});
    put(11, std::uint32_t{9});
    put(23, std::uint16_t{1});
    put(25, std::uint16_t{1});  // "crossarms", 3.47 s
    put(29, std::uint16_t{1 | 4});
    r.scripted_received_ms = remote_tick_ms();
    r.animationPassArmed = true;
    for (int i = 0; i < 10 && r.scripted_stage != u"mesh-set-animation-failed-retry"; ++i) tick(f);
    set_animation->SetNativeFunction(original);
    ASSERT_EQ(r.scripted_stage, u"mesh-set-animation-failed-retry");
    EXPECT_FALSE(r.scriptedVisualActive || r.visualPending || r.visualActive) << "ended until the retry";
    idle_ticks(f, 6);
    EXPECT_FALSE(r.scriptedVisualActive) << "not before its retry time";
    EXPECT_EQ(r.overlay_status_text, u"ground-resident") << "the ground overlay has the mesh again";
    EXPECT_FALSE(f.presentation.of(7).locomotion.mesh_paused);
    EXPECT_EQ(read_bool_property_value(mesh, u"bPauseAnims"), false);
    idle_ticks(f, 30, 50);
    EXPECT_TRUE(r.visualActive);
    EXPECT_EQ(playing_asset(f), u"Man_Idle_CrossArms_02_Montage");
}

// A second pass in the same tick takes no binding step; a bound asset that is no longer the one
// recorded ends the binding.
TEST(RemoteActionPlayback, OneBindingStepPerTickAndTheOwnerChecked) {
    RemoteFixture f("enet");
    stand_ready(f);
    start_action(f, kActionAttack, 3, 1, 80);
    idle_ticks(f, 1);
    ActionBinding& b = f.presentation.of(7).action.binding;
    ASSERT_EQ(b.init_phase, 1);
    f.record.animationPassArmed = true;
    run_remote_animation_pass(f.ctx, f.record, f.world->pawn());
    EXPECT_EQ(b.init_phase, 1) << "the same tick";
    b.asset_name = u"AnimMontage /Game/Other/A_Something_Else.A_Something_Else";
    idle_ticks(f, 1);
    EXPECT_EQ(b.init_phase, 0);
    EXPECT_FALSE(f.record.visualActive || f.record.visualPending) << "given back to the ground overlay";
}

// A new action replacing one whose binding paused the mesh starts its own binding with a fresh
// pause (the quiesce watchdog counts from it), not as a reuse of the single-node instance.
TEST(RemoteActionPlayback, AnActionReplacedDuringItsBindingPausesTheMeshAnew) {
    RemoteFixture f("enet");
    stand_ready(f);
    start_action(f, kActionAttack, 3, 1, 80);
    idle_ticks(f, 1);
    ASSERT_EQ(f.presentation.of(7).action.binding.init_phase, 1);
    ASSERT_TRUE(f.presentation.of(7).locomotion.mesh_paused);
    ASSERT_TRUE(is_single_node_instance(get_anim_instance(mesh_of(f))));
    const std::uint64_t first_pause = f.presentation.of(7).locomotion.mesh_pause_tick;
    start_action(f, kActionAttack, 3, 1, 81);
    tick(f);
    EXPECT_EQ(f.presentation.combat_stage(), u"remote-action-init-mode");
    EXPECT_GT(f.presentation.of(7).locomotion.mesh_pause_tick, first_pause);
    EXPECT_EQ(f.presentation.of(7).locomotion.mesh_pause_tick, f.ctx.engine_tick);
    idle_ticks(f, 4);
    EXPECT_TRUE(f.record.visualActive);
}

// A playing action checks its binding each tick: another mesh, or another asset than the one
// bound, ends it and the ground overlay takes the proxy back.
TEST(RemoteActionPlayback, APlayingActionWhoseBindingChangedEnds) {
    struct Case {
        const char* name;
        bool other_mesh;
    } cases[] = {{"another mesh", true}, {"another asset", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        stand_ready(f);
        start_action(f, kActionAttack, 3, 1, 90, 0, 3000);
        idle_ticks(f, 4);
        ASSERT_TRUE(f.record.visualActive);
        ActionBinding& b = f.presentation.of(7).action.binding;
        UObject* other = load_object_by_soft_path(
            u"/Game/AnimLibrary/Humanoid/Man/Items/NoWeapon/Hits/Knockback/A_Man_NWpn_Hit_Knockback_F_Montage.A_Man_NWpn_Hit_Knockback_F_Montage");
        ASSERT_NE(other, nullptr);
        if (c.other_mesh) {
            b.mesh = other;
        } else {
            b.asset = other;
        }
        f.advance(16);
        EXPECT_FALSE(play_remote_action(f.ctx, f.record, mesh_of(f)));
        EXPECT_FALSE(f.record.visualActive || f.record.visualPending);
        EXPECT_EQ(b.init_phase, 0);
    }
}

// The mesh's instance replaced under the action: during the binding it starts again from stage 0;
// while playing, the action is bound again (the locomotion's blend space set up again after it).
TEST(RemoteActionPlayback, AReplacedInstanceRebindsTheAction) {
    RemoteFixture f("enet");
    stand_ready(f);
    start_action(f, kActionAttack, 3, 1, 60);
    idle_ticks(f, 2);
    ASSERT_EQ(f.presentation.of(7).action.binding.init_phase, 2);
    UObject* mesh = mesh_of(f);
    ASSERT_TRUE(set_animation_mode(mesh, 0));
    idle_ticks(f, 1);
    EXPECT_EQ(f.presentation.combat_stage(), u"remote-action-instance-replaced-during-init");
    EXPECT_EQ(f.presentation.of(7).action.binding.init_phase, 0);
    idle_ticks(f, 5);
    ASSERT_TRUE(f.record.visualActive);
    ASSERT_EQ(playing_asset(f), u"A_Man_S1H_Un_A_L01_Montage");
    const std::uint32_t starts = f.presentation.action_stages.visual_starts;

    f.presentation.of(7).locomotion.blend_space_initialized = 1;
    ASSERT_TRUE(set_animation_mode(mesh, 0));
    idle_ticks(f, 1);
    EXPECT_EQ(f.presentation.combat_stage(), u"remote-action-instance-changed-rebind");
    EXPECT_TRUE(f.record.visualPending);
    EXPECT_FALSE(f.record.visualActive);
    EXPECT_EQ(f.presentation.of(7).locomotion.blend_space_initialized, 0);
    idle_ticks(f, 5);
    EXPECT_TRUE(f.record.visualActive);
    EXPECT_EQ(playing_asset(f), u"A_Man_S1H_Un_A_L01_Montage");
    EXPECT_EQ(f.presentation.action_stages.visual_starts, starts + 1);
}

// A hit recovery without an asset of its own plays the stance idle of the weapon in hand and its
// stance, loaded at once and kept as the hit-react asset.
TEST(RemoteActionPlayback, ARecoveryPosePlaysTheStanceIdleOfTheWeaponInHand) {
    RemoteFixture f("enet");
    stand_ready(f);
    f.record.equipmentInHand = f.record.equipmentInCombat = true;
    f.record.equipmentWeapon = 1;
    f.record.equipmentStance = 1;
    start_action(f, kActionHitReact, 16, 1, 50, 0, 2000);
    f.record.recoveryToLocomotion = true;
    idle_ticks(f, 4);
    EXPECT_EQ(playing_asset(f), u"A_Man_S1H_IdleBlocking");
    const CombatAssetTables& t = f.presentation.combat_assets;
    ASSERT_TRUE(entry_loaded(t.hit_react));
    EXPECT_EQ(t.hit_react.object->GetName(), u"A_Man_S1H_IdleBlocking");
    EXPECT_TRUE(f.presentation.of(7).action.preload.stage_preloaded[kHitReactStage]);
}

// A fist attack before the warm-up loaded its montage waits for it, and has its stage loaded at once
// rather than after the warm-up's pause.
TEST(RemoteActionPlayback, AFistAttackWaitingForItsMontageHasItLoadedAtOnce) {
    RemoteFixture f("enet");
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    tick(f);
    ASSERT_NE(mesh_of(f), nullptr);
    ASSERT_FALSE(entry_loaded(f.presentation.combat_assets.fist_attack_montage));
    start_action(f, kActionAttack, 3, 0, 70);
    tick(f);
    EXPECT_EQ(f.presentation.combat_stage(), u"remote-fist-visual-waiting-preload");
    EXPECT_TRUE(f.record.visualPending) << "it waits";
    idle_ticks(f, 5);
    EXPECT_TRUE(f.record.visualActive);
    EXPECT_EQ(playing_asset(f), u"A_Man_Fists_Un_A_T01_Montage");

    // The same when the warm-up had already tried the montage and failed.
    RemoteFixture g("enet");
    VekSim::sim_asset_gate(fist_attack_path(true).path, false, 1);
    g.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    const CombatPreloadProgress& p = g.presentation.of(7).action.preload;
    for (int i = 0; i < 100 && !p.stage_attempted[kAttackStage]; ++i) idle_ticks(g, 1, 50);
    ASSERT_TRUE(p.stage_attempted[kAttackStage]);
    ASSERT_FALSE(entry_loaded(g.presentation.combat_assets.fist_attack_montage));
    start_action(g, kActionAttack, 3, 0, 71);
    tick(g);
    EXPECT_EQ(g.presentation.combat_stage(), u"remote-fist-visual-waiting-preload");
    idle_ticks(g, 5);
    EXPECT_TRUE(g.record.visualActive);
    EXPECT_EQ(playing_asset(g), u"A_Man_Fists_Un_A_T01_Montage");
}

// An action without a duration takes its asset's length, at most 10 s.
TEST(RemoteActionPlayback, AnAssetsLengthIsTheDurationUpTo10Seconds) {
    RemoteFixture f("enet");
    stand_ready(f);
    start_action(f, kActionDeath, 0, 0, 40, hash_object_path_id(u"AnimSequence " + defeated_path(1).path));
    idle_ticks(f, 4);
    ASSERT_EQ(playing_asset(f), u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01");
    EXPECT_EQ(f.record.durationMs, 10000u) << "11.1 s capped";
    // A dodge plays its fixed 1167 ms whatever the message said.
    start_action(f, kActionDodge, 10, 2, 41, 0, 500);
    idle_ticks(f, 4);
    ASSERT_EQ(playing_asset(f), u"A_Man_S2H_Un_Dodge_RH_B");
    EXPECT_EQ(f.record.durationMs, 1167u);
    // An asset whose length says nothing usable plays 900 ms.
    UObject* knockback = f.presentation.combat_assets.knockbacks[5].object;
    ASSERT_NE(knockback, nullptr);
    E::fields(knockback).set<float>(u"SequenceLength", 0.04f);
    start_action(f, kActionHitReact, 16, 1, 42, f.presentation.combat_assets.knockbacks[5].id, 0);
    idle_ticks(f, 4);
    ASSERT_EQ(playing_asset(f), knockback->GetName());
    EXPECT_EQ(f.record.durationMs, 900u);
}

// A standing proxy with its interaction assets cached starts eating food.
void start_eating(RemoteFixture& f, std::uint32_t action_id) {
    stand_ready(f);
    idle_ticks(f, 40, 50);  // the interaction cache loads, one entry per 80 ms
    RemotePlayerState& r = f.record;
    r.actionId = action_id;
    r.actionVisual = 1;
    r.consumableProfile = true;
    ASSERT_TRUE(apply_remote_interaction_animation(f.ctx, r, kInteractEating, kPhaseInteractStart, false));
}

// An eating interaction binds its kind's asset even when a later message of the same action
// wrote the sender's montage id into the record.
TEST(RemoteActionPath, AnInteractionBindsItsKindsAssetWhateverMontageIdTheRecordCarries) {
    RemoteFixture f("enet");
    start_eating(f, 30);
    RemotePlayerState& r = f.record;
    ASSERT_NE(r.montageId, 0u);
    r.montageId = hash_object_path_id(u"AnimMontage /Game/Other/A_Senders_Eat_Montage.A_Senders_Eat_Montage");
    r.animationPassArmed = true;
    idle_ticks(f, 5);
    EXPECT_TRUE(r.visualActive) << std::string(f.presentation.combat_stage().begin(), f.presentation.combat_stage().end());
    EXPECT_EQ(playing_asset(f), u"A_Man_ConsumeFood_02");
}

// An interaction whose asset is not cached yet has it looked for again at once: the preload's
// pause before its next attempt does not hold the visual back.
TEST(RemoteActionPath, AnInteractionWaitingForItsAssetHasItLoadedAtOnce) {
    RemoteFixture f("enet");
    start_eating(f, 31);
    RemotePlayerState& r = f.record;
    // The cache forgets everything and pauses its loads for 10 s.
    InteractionAssetCache& cache = f.presentation.interaction_assets;
    for (int i = 0; i < kInteractionCacheEntries; ++i) {
        cache.slots.objects[i] = nullptr;
        cache.slots.load_stamps[i] = 0;
    }
    cache.next_attempt_ms = remote_now_ms() + 10000.0;
    r.animationPassArmed = true;
    idle_ticks(f, 1);
    EXPECT_EQ(f.presentation.combat_stage(), u"remote-interaction-visual-waiting-preload");
    idle_ticks(f, 5);
    EXPECT_TRUE(r.visualActive) << std::string(f.presentation.combat_stage().begin(), f.presentation.combat_stage().end());
    EXPECT_EQ(playing_asset(f), u"A_Man_ConsumeFood_02");
}

TEST(RemoteActionPath, BindingTakesOneStepPerTickAndEndsInTheCombatStanceOrOnLocomotion) {
    RemoteFixture f("enet");
    stand_ready(f);
    start_action(f, kActionAttack, 3, 1, 20);
    std::vector<int> stages;
    std::vector<bool> asset_set;
    for (int i = 0; i < 4; ++i) {
        idle_ticks(f, 1);
        stages.push_back(f.presentation.of(7).action.binding.init_phase);
        asset_set.push_back(playing_asset(f) == u"A_Man_S1H_Un_A_L01_Montage");
    }
    EXPECT_EQ(stages, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(asset_set, (std::vector<bool>{false, true, true, true})) << "the asset is set on the tick after the mode";
    EXPECT_EQ(f.presentation.combat_stage(), u"remote-action-visual-started");
    EXPECT_EQ(f.presentation.action_stages.visual_starts, 1u);

    // Out of combat the proxy goes back to the ground overlay when the attack ends.
    idle_ticks(f, 30, 100);
    EXPECT_FALSE(f.record.visualActive || f.record.visualPending);
    idle_ticks(f, 6);
    EXPECT_EQ(f.record.overlay_status_text, u"ground-resident");
    EXPECT_EQ(get_anim_instance(mesh_of(f))->GetClassPrivate()->GetPathName(), kOverlayAnimClassPath);

    // In combat with the sword in hand, a dodge that ends standing returns to the combat stance.
    f.record.equipmentInCombat = f.record.equipmentInHand = true;
    f.record.equipmentWeapon = 1;
    start_action(f, kActionDodge, 10, 1, 21);
    idle_ticks(f, 4);
    ASSERT_EQ(playing_asset(f), u"A_Man_S1H_Un_Dodge_RH_B");
    idle_ticks(f, 13, 100);
    EXPECT_EQ(f.record.actionType, kActionCombatStance);
    EXPECT_TRUE(action_looped(f.record));
    idle_ticks(f, 5);
    // The melee overlay shows the stance's ready idle over the locomotion.
    UObject* instance = get_anim_instance(mesh_of(f));
    ASSERT_EQ(instance->GetClassPrivate()->GetPathName(), kOverlayAnimClassPath);
    UObject* upper = E::fields(instance).get<UObject*>(u"VekMPUpperBodySequence");
    ASSERT_NE(upper, nullptr);
    EXPECT_EQ(upper->GetName(), u"A_Man_S1H_Un_Idle");
}

// With a bow in hand the end of a hit does not write a combat stance: its fists idle would name
// the bow and be refused by the bow's binding, and the ranged presentation owns the proxy.
TEST(RemoteActionPath, AHitEndingWithABowInHandLeavesTheProxyToTheRangedPresentation) {
    RemoteFixture f("enet");
    stand_ready(f);
    f.record.equipmentInCombat = f.record.equipmentInHand = true;
    f.record.equipmentWeapon = 7;
    start_action(f, kActionHitReact, 16, 0, 30, hash_object_path_id(directional_hit_path(9).path), 1633);
    idle_ticks(f, 4);
    ASSERT_TRUE(f.record.visualActive) << std::string(f.presentation.combat_stage().begin(), f.presentation.combat_stage().end());
    bool stance_written = false;
    for (int i = 0; i < 30; ++i) {
        idle_ticks(f, 1, 100);
        stance_written |= f.record.actionType == kActionCombatStance;
    }
    EXPECT_FALSE(stance_written);
    EXPECT_FALSE(f.record.visualPending || f.record.visualActive);
    EXPECT_EQ(f.presentation.of(7).ranged.identity_rejects, 0u);
}

TEST(RemoteActionPath, AnAttackWhoseMontagesNeverLoadIsDroppedAndLocomotionKeepsTheProxy) {
    RemoteFixture f("enet");
    for (int i = 0; i < 4; ++i) VekSim::sim_asset_gate(untrained_attack_path(false, i).path, true, 0);
    stand_ready(f);
    EXPECT_EQ(f.presentation.combat_stage(), u"remote-directional-hit-preload-progress");
    EXPECT_FALSE(f.presentation.of(7).action.preload.assets_preloaded);
    start_action(f, kActionAttack, 3, 5, 50);
    idle_ticks(f, 1);
    EXPECT_EQ(f.presentation.combat_stage(), u"remote-action-montage-not-loaded");
    EXPECT_EQ(f.presentation.action_stages.fallbacks, 1u);
    EXPECT_FALSE(f.record.visualPending);
    EXPECT_EQ(f.record.actionType, kActionAttack) << "the action stays recorded";
    idle_ticks(f, 4);
    EXPECT_EQ(f.record.overlay_status_text, u"ground-resident");
    EXPECT_TRUE(f.record.visual_ready);
}

TEST(RemoteActionPath, DefeatedLoopWhileDeadAndNoActionPathWithTheSwitchOff) {
    RemoteFixture f("enet");
    stand_ready(f);
    f.record.lifeState = 2;
    f.record.lifeStateRevision = 5;
    f.record.animationPassArmed = true;
    idle_ticks(f, 5);
    EXPECT_EQ(f.record.actionType, kActionDeath);
    EXPECT_EQ(f.record.visualEventId, 5u);
    EXPECT_EQ(playing_asset(f), u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01");
    EXPECT_EQ(f.presentation.combat_stage(), u"remote-action-visual-started");

    RemoteFixture off("enet");
    stand_ready(off);
    off.ctx.settings.combat_visual = false;
    start_action(off, kActionAttack, 3, 1, 30);
    EXPECT_FALSE(apply_remote_animation(off.ctx, off.record, mesh_of(off), 0.0, false));
    EXPECT_TRUE(off.record.visualPending) << "the action stays recorded";
}

TEST(RemoteActionPath, ArmedMovingLatchSetsAfter80MsAndReleasesAfter160MsStopped) {
    RemoteFixture f("enet");
    stand_ready(f);
    UObject* mesh = mesh_of(f);
    RemotePlayerState& r = f.record;
    r.equipmentInCombat = r.equipmentInHand = true;
    r.equipmentWeapon = 1;
    const ActionPresentation& a = f.presentation.of(7).action;
    const auto step = [&](double speed, bool moving, std::uint64_t ms) {
        f.advance(ms);
        ++f.ctx.mod_tick;
        apply_remote_animation(f.ctx, r, mesh, speed, moving);
    };
    step(19, true, 10);
    EXPECT_FALSE(a.latched);
    step(19, true, 50);
    EXPECT_FALSE(a.latched) << "60 ms of fast motion";
    step(19, true, 30);
    EXPECT_TRUE(a.latched) << "90 ms";
    step(0, false, 10);
    step(0, false, 100);
    EXPECT_TRUE(a.latched) << "stopped for 100 ms";
    step(0, false, 70);
    EXPECT_FALSE(a.latched) << "stopped for 170 ms";

    // Unarmed in combat: any motion latches on the same tick.
    r.equipmentInHand = false;
    r.equipmentWeapon = 0;
    step(19, true, 10);
    EXPECT_TRUE(a.latched);
    // Out of combat with empty hands nothing is armed: the latch goes at once.
    r.equipmentInCombat = false;
    step(19, true, 10);
    EXPECT_FALSE(a.latched);
}

// One call of the action path as the pass makes it, `ms` later.
bool action_step(RemoteFixture& f, double speed, bool moving, std::uint64_t ms = 16) {
    f.advance(ms);
    ++f.ctx.mod_tick;
    return apply_remote_animation(f.ctx, f.record, mesh_of(f), speed, moving);
}

// A running player whose attack reached its end: the snapshots report the move and arrived after
// the action.
void attack_ended_while_running(RemoteFixture& f, std::uint32_t action_id, bool layered) {
    start_action(f, kActionAttack, kPhaseAttackEnd, 1, action_id, layered ? 0x9dcf1284u : 0u);
    RemotePlayerState& r = f.record;
    r.visualPending = false;
    r.visualActive = true;
    r.visualLayeredWithLocomotion = layered;
    r.reference_found = r.velocity_derived = true;
    r.velocity_held = false;
    r.last_receive_tick = remote_tick_ms();
}

// An attack that ends while the player runs goes back to locomotion with a trace line; one the
// melee overlay layers starts a 160 ms tail instead.
TEST(RemoteActionPath, AnAttackEndingWhileRunningHandsOverToLocomotionAfterItsTail) {
    RemoteFixture f("enet");
    stand_ready(f);
    attack_ended_while_running(f, 40, false);
    EXPECT_FALSE(action_step(f, 200.0, true));
    EXPECT_EQ(f.presentation.combat_stage(), u"remote-ended-attack-to-locomotion");
    EXPECT_EQ(count_of(f.trace(), "event=attack-tail-to-locomotion player=7 action=40 speed=200"), 1u);
    EXPECT_EQ(f.presentation.of(7).action.attack_tail_ms, 0u);
    // Through the pass, whose presentation speed is capped at 850.
    attack_ended_while_running(f, 42, false);
    f.presentation.of(7).presentation_speed = 2000.0;
    f.presentation.of(7).presentation_moving = true;
    f.advance(16);
    ++f.ctx.mod_tick;
    ++f.ctx.engine_tick;
    run_remote_animation_pass(f.ctx, f.record, f.world->pawn());
    EXPECT_EQ(count_of(f.trace(), "event=attack-tail-to-locomotion player=7 action=42 speed=850.0"), 1u) << f.trace();

    // A layered attack of the attack table waits its 160 ms tail first: no hand-over on its first tick.
    attack_ended_while_running(f, 41, true);
    action_step(f, 200.0, true);
    EXPECT_NE(f.presentation.of(7).action.attack_tail_ms, 0u);
    EXPECT_EQ(count_of(f.trace(), "event=attack-tail-to-locomotion player=7 action=41"), 0u);

}

// With the sword drawn in combat, a layered attack whose 160 ms tail ran out goes to the melee
// overlay's pose and keeps the pass armed, instead of to locomotion.
TEST(RemoteActionPath, ALayeredAttackTailInCombatGoesToTheArmedMeleeOverlay) {
    RemoteFixture f("enet");
    stand_ready(f);
    RemotePlayerState& r = f.record;
    r.equipmentInCombat = r.equipmentInHand = true;
    r.equipmentWeapon = 1;
    attack_ended_while_running(f, 43, true);
    r.montageId = 0xe578816au;  // a row of the attack table whose sequence the overlay can load
    const std::uint64_t began = remote_tick_ms();
    std::uint64_t handed_over = 0;
    for (int i = 0; i < 14 && handed_over == 0; ++i) {
        update_remote_melee_overlay(f.ctx, r);
        r.last_receive_tick = remote_tick_ms() + 16;
        r.animationPassArmed = false;  // as the pass leaves it before the call
        const bool shown = action_step(f, 200.0, true);
        if (f.presentation.combat_stage() == u"remote-ended-attack-to-armed-ready") {
            handed_over = remote_tick_ms();
            EXPECT_TRUE(shown);
        }
    }
    ASSERT_NE(handed_over, 0u) << std::string(f.presentation.combat_stage().begin(), f.presentation.combat_stage().end());
    EXPECT_GE(handed_over - began, 160u) << "the tail's 160 ms";
    EXPECT_TRUE(r.animationPassArmed) << "the pass stops after the hand-over";
    EXPECT_EQ(f.presentation.of(7).action.attack_tail_ms, 0u);
    EXPECT_EQ(count_of(f.trace(), "event=attack-tail-to-locomotion player=7 action=43"), 0u);
}

// With a sword drawn in combat the melee overlay's ready pose owns the proxy and keeps the pass
// armed; a dodge whose binding gave up (recorded, no visual) is no pose of the overlay: the action
// path asks for the combat stance instead.
TEST(RemoteActionPath, TheMeleeOverlayKeepsThePassArmedAndTakesNoFlinch) {
    RemoteFixture f("enet");
    stand_ready(f);
    for (int i = 0; i < 200 && !f.presentation.of(7).melee.preload.complete; ++i) idle_ticks(f, 1, 50);
    ASSERT_TRUE(f.presentation.of(7).melee.preload.complete);
    RemotePlayerState& r = f.record;
    r.equipmentInCombat = r.equipmentInHand = true;
    r.equipmentWeapon = 1;
    reset_remote_action_state(f.ctx, r);
    r.animationPassArmed = false;
    EXPECT_TRUE(action_step(f, 0.0, false));
    EXPECT_EQ(f.presentation.of(7).overlay.key >> 56, static_cast<std::uint64_t>('S')) << "the ready pose";
    EXPECT_TRUE(r.animationPassArmed);

    start_action(f, kActionDodge, 10, 1, 95);
    r.visualPending = false;
    action_step(f, 0.0, false);
    EXPECT_EQ(r.actionType, kActionCombatStance);
}

// A melee draw or sheath the overlay cannot carry leaves the tick to locomotion while it lasts and
// keeps the pass armed.
TEST(RemoteActionPath, AnEquipTransitionYieldsToLocomotionWhileItLasts) {
    RemoteFixture f("enet");
    stand_ready(f);
    f.ctx.overlay_class = nullptr;
    start_action(f, kActionEquip, kPhaseEquipStart, 1, 70, 0, 0);
    f.record.animationPassArmed = false;
    EXPECT_FALSE(action_step(f, 0.0, false));
    EXPECT_TRUE(f.record.animationPassArmed);
}

// A defeated player whose defeated sequences cannot load yet leaves the proxy to locomotion while
// it waits; a death action keeps it.
TEST(RemoteActionPath, ADefeatedPlayerWaitingForItsAssetsYieldsUnlessItsDeathPlays) {
    RemoteFixture f("enet");
    for (int i = 0; i < 3; ++i) VekSim::sim_asset_gate(defeated_path(i).path, true, 0);
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    for (int i = 0; i < 10; ++i) tick(f, 50);
    f.record.lifeState = 2;
    EXPECT_FALSE(action_step(f, 0.0, false));
    EXPECT_EQ(f.presentation.combat_stage(), u"remote-life-visual-waiting-preload");
    EXPECT_EQ(f.record.lifeVisualMode, 2);
    EXPECT_TRUE(f.record.lifeVisualDirty);
    start_action(f, kActionDeath, 0, 0, 60, 0, 3000);
    EXPECT_TRUE(action_step(f, 0.0, false));
}

// Without an action a player in combat is put in the combat stance at most once per 250 ms.
TEST(RemoteActionPath, TheIdleCombatStanceIsAskedForAtMostEvery250Ms) {
    RemoteFixture f("enet");
    stand_ready(f);
    f.ctx.overlay_class = nullptr;  // no melee overlay to show the ready pose
    f.record.equipmentInCombat = f.record.equipmentInHand = true;
    f.record.equipmentWeapon = 1;
    reset_remote_action_state(f.ctx, f.record);
    const ActionPresentation& a = f.presentation.of(7).action;
    action_step(f, 0.0, false);
    ASSERT_EQ(f.record.actionType, kActionCombatStance) << std::string(f.presentation.combat_stage().begin(), f.presentation.combat_stage().end());
    const double first = a.last_idle_stance_ms;
    std::vector<bool> asked;
    for (const std::uint64_t ms : {100u, 100u, 60u}) {
        reset_remote_action_state(f.ctx, f.record);
        action_step(f, 0.0, false, ms);
        asked.push_back(f.record.actionType == kActionCombatStance);
    }
    EXPECT_EQ(asked, (std::vector<bool>{false, false, true}));
    EXPECT_GE(a.last_idle_stance_ms, first + 250.0);
}

// A combat stance shown while the armed-moving latch holds gives the proxy to locomotion.
TEST(RemoteActionPath, AStanceWhileLatchedGoesToCombatLocomotion) {
    RemoteFixture f("enet");
    stand_ready(f);
    f.ctx.overlay_class = nullptr;  // no melee overlay to layer the stance
    f.record.equipmentInCombat = f.record.equipmentInHand = true;
    f.record.equipmentWeapon = 1;
    start_action(f, kActionCombatStance, 2, 1, 90, 0, 1000);
    f.presentation.of(7).action.latched = true;
    EXPECT_FALSE(action_step(f, 200.0, true));
    EXPECT_EQ(f.presentation.combat_stage(), u"remote-stance-to-combat-locomotion");
}

// How each kind of action that ran its course hands the proxy on.
// A mining interaction that ran out before it could be bound starts its clock again instead of
// ending unseen.
TEST(RemoteActionPath, AnInteractionOverBeforeItsBindingStartsAgain) {
    RemoteFixture f("enet");
    stand_ready(f);
    start_action(f, kActionInteract, 20, 0, 90, 0, 500);
    f.record.actionInteraction = 2;
    f.advance(600);
    action_step(f, 0.0, false);
    EXPECT_EQ(f.record.actionStartMs, remote_tick_ms()) << "the clock starts again";
    EXPECT_NE(f.presentation.combat_stage(), u"remote-interaction-entry-to-loop");
    EXPECT_EQ(f.record.actionType, kActionInteract);
}

TEST(RemoteActionPath, ExpiredActionsHandTheProxyOn) {
    struct Case {
        const char* name;
        std::function<void(RemoteFixture&)> set;
        double speed;
        bool moving;
        bool result;
        const char16_t* stage;
        std::function<void(const RemoteFixture&)> check;
    } cases[] = {
        {"a dodge ending while running", [](RemoteFixture& f) { start_action(f, kActionDodge, 10, 1, 70, 0, 500); }, 200.0, true, false,
         u"remote-dodge-to-moving-locomotion", [](const RemoteFixture&) {}},
        {"a dodge ending standing in combat goes back to the stance",
         [](RemoteFixture& f) {
             f.record.equipmentInCombat = f.record.equipmentInHand = true;
             f.record.equipmentWeapon = 1;
             start_action(f, kActionDodge, 10, 1, 69, 0, 500);
         },
         0.0, false, true, u"remote-dodge-to-combat-stance",
         [](const RemoteFixture& f) {
             EXPECT_EQ(f.record.actionType, kActionCombatStance);
             EXPECT_TRUE(f.record.visualPending);
         }},
        {"a knockdown's fall stands up",
         [](RemoteFixture& f) {
             start_action(f, kActionDeath, 0, 0, 71, 0, 500);
             f.record.transientKnockdown = true;
             f.record.lifeVisualMode = 1;
         },
         0.0, false, true, nullptr,
         [](const RemoteFixture& f) {
             EXPECT_EQ(f.record.lifeVisualMode, 3);
             EXPECT_EQ(f.record.transientKnockdownPhase, 3);
             EXPECT_TRUE(f.record.transientKnockdown);
         }},
        {"a knockdown's stand-up ends it",
         [](RemoteFixture& f) {
             start_action(f, kActionDeath, 0, 0, 72, 0, 500);
             f.record.transientKnockdown = true;
             f.record.transientKnockdownPhase = 3;
             f.record.lifeVisualMode = 3;
         },
         0.0, false, true, u"remote-transient-knockdown-standup-complete",
         [](const RemoteFixture& f) {
             EXPECT_FALSE(f.record.transientKnockdown);
             EXPECT_EQ(f.record.transientKnockdownPhase, 0);
             EXPECT_EQ(f.record.lifeVisualMode, 0);
             EXPECT_EQ(f.record.actionType, 0);
         }},
        {"a defeat's stand-up ends it",
         [](RemoteFixture& f) {
             start_action(f, kActionDeath, 0, 0, 73, 0, 500);
             f.record.lifeVisualMode = 3;
         },
         0.0, false, true, u"remote-defeated-standup-complete",
         [](const RemoteFixture& f) {
             EXPECT_EQ(f.record.lifeVisualMode, 0);
             EXPECT_EQ(f.record.actionType, 0);
         }},
        {"a dead player's fall goes on to the defeated loop",
         [](RemoteFixture& f) {
             start_action(f, kActionDeath, 0, 0, 76, 0, 500);
             f.record.lifeState = 2;
             f.record.lifeVisualMode = 1;
         },
         0.0, false, true, nullptr,
         [](const RemoteFixture& f) {
             EXPECT_EQ(f.record.lifeVisualMode, 2);
             EXPECT_EQ(f.record.durationMs, 11100u) << "the loop's duration";
         }},
        {"a hit ending standing settles the motion and recovers into the stance",
         [](RemoteFixture& f) {
             f.record.equipmentInCombat = f.record.equipmentInHand = true;
             f.record.equipmentWeapon = 1;
             start_action(f, kActionHitReact, 16, 1, 77, 0, 500);
             f.presentation.of(7).action.latched = true;
             f.record.gait_name = "Run";
         },
         0.0, false, true, nullptr,
         [](const RemoteFixture& f) {
             const ActionPresentation& a = const_cast<RemoteFixture&>(f).presentation.of(7).action;
             EXPECT_EQ(a.hit_recovery_transitions, 1u);
             EXPECT_FALSE(a.latched);
             EXPECT_EQ(f.record.gait_name, "Idle");
         }},
        {"a hit ending out of combat plays the recovery pose",
         [](RemoteFixture& f) {
             f.record.equipmentInHand = true;
             f.record.equipmentWeapon = 1;
             start_action(f, kActionHitReact, 16, 1, 79, 0, 500);
         },
         0.0, false, true, u"remote-hit-recovery-pending",
         [](const RemoteFixture& f) {
             EXPECT_EQ(f.record.actionType, kActionHitReact);
             EXPECT_EQ(f.record.phase, kPhaseHitReactEnd);
             EXPECT_EQ(f.record.durationMs, 320u);
             EXPECT_TRUE(f.record.recoveryToLocomotion);
             EXPECT_TRUE(f.record.visualPending);
         }},
        {"a recovery pose ending hands over to locomotion, not to a stance",
         [](RemoteFixture& f) {
             f.record.equipmentInHand = f.record.equipmentInCombat = true;
             f.record.equipmentWeapon = 1;
             start_action(f, kActionHitReact, kPhaseHitReactEnd, 1, 80, 0, 320);
             f.record.recoveryToLocomotion = true;
         },
         0.0, false, true, nullptr,
         [](const RemoteFixture& f) {
             EXPECT_FALSE(f.record.recoveryToLocomotion);
             EXPECT_FALSE(f.record.visualPending || f.record.visualActive);
             EXPECT_NE(f.record.actionType, kActionCombatStance);
         }},
        {"a hit ending while the snapshots still move goes to locomotion",
         [](RemoteFixture& f) {
             f.record.equipmentInCombat = f.record.equipmentInHand = true;
             f.record.equipmentWeapon = 1;
             start_action(f, kActionHitReact, 16, 1, 78, 0, 500);
             f.record.velocity_x = 100.0;  // the snapshot's velocity alone
         },
         0.0, true, false, u"remote-hit-to-moving-locomotion",
         [](const RemoteFixture& f) { EXPECT_EQ(f.record.actionType, 0); }},
        {"an interaction's entry goes on to its loop",
         [](RemoteFixture& f) {
             start_action(f, kActionInteract, kPhaseInteractStart, 0, 74, 0, 500);
             f.record.actionInteraction = 2;
             f.record.visualPending = false;  // bound and played: a pending one would start again
             f.record.visualActive = true;
         },
         0.0, false, true, u"remote-interaction-entry-to-loop",
         [](const RemoteFixture& f) {
             EXPECT_EQ(f.record.actionType, kActionInteract);
             EXPECT_TRUE(action_looped(f.record));
         }},
        {"an interaction's exit ends it",
         [](RemoteFixture& f) {
             start_action(f, kActionInteract, 21, 0, 75, 0, 500);
             f.record.actionInteraction = 2;
             f.record.visualPending = false;
             f.record.visualActive = true;
         },
         0.0, false, true, u"remote-interaction-exit-complete",
         [](const RemoteFixture& f) {
             EXPECT_EQ(f.record.actionType, 0);
             EXPECT_EQ(f.record.actionInteraction, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        stand_ready(f);
        c.set(f);
        f.advance(600);
        EXPECT_EQ(action_step(f, c.speed, c.moving), c.result);
        if (c.stage != nullptr) EXPECT_EQ(f.presentation.combat_stage(), c.stage);
        c.check(f);
    }
}

// Equip, fist, ranged and other actions that ran their course: a sheath ends on locomotion, a
// draw standing in combat goes to the stance and one while moving to locomotion; a fist attack while
// latched in combat goes to the layered stance; a dodge ending at a walk (above 7 cm/s) and a ranged
// action ending on the move leave the proxy
// to locomotion; an attack ending standing in combat goes to the stance.
TEST(RemoteActionPath, EquipFistRangedAndOtherEndsHandTheProxyOn) {
    struct Case {
        const char* name;
        std::function<void(RemoteFixture&)> set;
        double speed;
        bool moving;
        bool result;
        std::uint8_t type_after;
        const char16_t* stage;  // combat stage, or null
        const char16_t* ranged_stage;  // ranged stage, or null
    } cases[] = {
        {"a sheath", [](RemoteFixture& f) { start_action(f, kActionEquip, kPhaseUnequip, 1, 80, 0, 2000); }, 0.0, false, true, 0,
         u"remote-sheath-to-locomotion", nullptr},
        {"a draw standing in combat",
         [](RemoteFixture& f) {
             f.record.equipmentInCombat = f.record.equipmentInHand = true;
             f.record.equipmentWeapon = 1;
             start_action(f, kActionEquip, kPhaseEquipStart, 1, 81, 0, 2000);
         },
         0.0, false, true, kActionCombatStance, nullptr, nullptr},
        {"a draw on the move", [](RemoteFixture& f) { start_action(f, kActionEquip, kPhaseEquipStart, 1, 82, 0, 2000); }, 200.0, true,
         true, 0, u"remote-draw-to-locomotion", nullptr},
        {"a fist attack while latched in combat",
         [](RemoteFixture& f) {
             f.record.equipmentInCombat = true;
             start_action(f, kActionAttack, kPhaseAttackEnd, 0, 83, 0, 500);
             f.presentation.of(7).action.latched = true;
         },
         0.0, false, true, kActionCombatStance, u"remote-fist-attack-to-layered-stance", nullptr},
        {"a dodge ending at a walk", [](RemoteFixture& f) { start_action(f, kActionDodge, 10, 1, 86, 0, 500); }, 20.0, true, false, 0,
         u"remote-dodge-to-moving-locomotion", nullptr},
        {"a bow action on the move", [](RemoteFixture& f) { start_action(f, kActionAttack, kPhaseAttackEnd, 7, 84, 0, 500); }, 200.0,
         true, false, 0, nullptr, u"ranged-action-to-moving-locomotion"},
        {"an attack ending standing in combat",
         [](RemoteFixture& f) {
             f.record.equipmentInCombat = f.record.equipmentInHand = true;
             f.record.equipmentWeapon = 1;
             start_action(f, kActionAttack, kPhaseAttackEnd, 1, 85, 0, 500);
         },
         0.0, false, true, kActionCombatStance, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        stand_ready(f);
        c.set(f);
        f.record.visualPending = false;
        f.record.visualActive = true;
        f.advance(2100);  // past the draw and sheath times
        EXPECT_EQ(action_step(f, c.speed, c.moving), c.result);
        EXPECT_EQ(f.record.actionType, c.type_after);
        if (c.stage != nullptr) EXPECT_EQ(f.presentation.combat_stage(), c.stage);
        if (c.ranged_stage != nullptr) EXPECT_EQ(f.presentation.action_stages.ranged, c.ranged_stage);
    }
}

// A consumable that expired before it could be bound is started again once when it arrived
// live, then dropped.
TEST(RemoteActionPath, AnExpiredConsumableIsRebasedOnceThenDropped) {
    struct Case {
        const char* name;
        std::uint64_t age_ms;
        bool rebased;
    } cases[] = {{"a live start", 100, true}, {"a late start", 900, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        stand_ready(f);
        start_action(f, kActionInteract, kPhaseInteractStart, 0, 80, 0, 400);
        f.record.actionInteraction = 4;
        f.record.consumableStartFresh = true;
        f.record.consumableStartAgeMs = c.age_ms;
        f.advance(500);
        action_step(f, 0.0, false);
        if (c.rebased) {
            // Started again now (the binding that follows in the same call names its own stage).
            EXPECT_EQ(f.presentation.of(7).action.rebased_action_id, 80u);
            EXPECT_EQ(f.record.actionStartMs, remote_tick_ms());
            f.record.visualPending = true;
            f.record.visualActive = false;
            f.advance(500);
            action_step(f, 0.0, false);
        }
        EXPECT_EQ(f.presentation.combat_stage(), u"remote-consumable-expired-before-bind");
        EXPECT_FALSE(f.record.visualPending);
    }
}

// The prop an interaction holds goes in the call that ends the interaction, not a tick later;
// an interaction that goes on to its loop or is started again keeps it.
TEST(RemoteActionPath, AnEndedInteractionReleasesItsHeldPropInTheSameCall) {
    struct Case {
        const char* name;
        std::uint8_t phase, kind;
        bool fresh;  // a consumable that arrived live (started again once)
        bool released;
    } cases[] = {
        {"an interaction's exit", 21, 2, false, true},
        {"an entry going on to its loop", kPhaseInteractStart, 2, false, false},
        {"a consumable expired before it was bound", kPhaseInteractStart, 4, false, true},
        {"a live consumable started again", kPhaseInteractStart, 4, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        stand_ready(f);
        auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
        UObject* prop = add_component_by_class(
            proxy, static_cast<RC::Unreal::UClass*>(RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.StaticMeshComponent")),
            true, false);
        ASSERT_NE(prop, nullptr);
        RemoteHeldProp& held = f.record.items.held;
        held.component = prop;
        held.component_handle = make_weak_object_handle(prop);
        held.attach_parent = mesh_of(f);
        held.visible = true;
        start_action(f, kActionInteract, c.phase, 0, 75, 0, 500);
        f.record.actionInteraction = c.kind;
        if (c.kind == 2) {
            f.record.visualPending = false;
            f.record.visualActive = true;
        }
        f.record.consumableStartFresh = c.fresh;
        f.record.consumableStartAgeMs = 100;
        f.advance(600);
        action_step(f, 0.0, false);
        EXPECT_EQ(held_prop_recorded(held), !c.released);
        EXPECT_EQ(is_live_object(prop), !c.released);
    }
}

// A melee guard whose idle has not loaded gives the tick to locomotion but keeps the pass armed,
// so the action path looks again on the next tick.
// A guard or a fist pose whose idle or sequence is not loaded yet leaves the tick to locomotion and
// keeps the pass armed; a fist pose asks the warm-up stage that loads it again, 750 ms on.
TEST(RemoteActionPath, WaitsYieldToLocomotionAndKeepThePassArmed) {
    struct Case {
        const char* name;
        std::uint8_t type, phase, weapon, stance;
        std::u16string missing;  // the asset that does not load
        const char16_t* stage;   // the combat stage the wait leaves (null: the warm-up has not begun)
        int rearmed;             // the warm-up stage asked again, -1 none
        int melee_step;          // the melee preload step asked for, -1 none
    } cases[] = {
        {"a one-handed guard before its idle loaded", kActionBlock, 0, 1, 0, stance_idle_path(1, 1).path, u"remote-melee-guard-waiting-preload", -1, 4},
        {"a two-handed guard before its idle loaded", kActionBlock, 0, 2, 0, stance_idle_path(2, 1).path, u"remote-melee-guard-waiting-preload", -1, 17},
        {"a fist attack before its sequence loaded", kActionAttack, 3, 0, 0, fist_attack_path(false).path,
         u"remote-fist-upper-body-waiting-preload", kAttackStage, -1},
        {"a fist attack before the warm-up tried its sequence", kActionAttack, 3, 0, 0, fist_attack_path(false).path, nullptr, -1, -1},
        {"a fist stance before its ready idle loaded", kActionCombatStance, 2, 0, 0, stance_idle_path(0, 0).path,
         u"remote-fist-stance-waiting-preload", kStanceStage, -1},
        {"a fist block before its guard idle loaded", kActionBlock, 0, 0, 0, stance_idle_path(0, 1).path,
         u"remote-fist-stance-waiting-preload", kStanceStage, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        VekSim::sim_asset_gate(c.missing, true, 0);
        if (c.stage != nullptr) {
            stand_ready(f);
        } else {
            f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
            tick(f);
        }
        start_action(f, c.type, c.phase, c.weapon, 90);
        f.record.actionStance = c.stance;
        f.record.visualLayeredWithLocomotion = c.weapon == 0;  // a fist pose the overlay layers
        const CombatPreloadProgress& p = f.presentation.of(7).action.preload;
        if (c.rearmed >= 0) ASSERT_TRUE(p.stage_attempted[c.rearmed]) << "the warm-up tried the stage";
        f.record.animationPassArmed = false;
        EXPECT_FALSE(action_step(f, 0.0, false));
        EXPECT_TRUE(f.record.animationPassArmed);
        if (c.stage != nullptr) {
            EXPECT_EQ(f.presentation.combat_stage(), c.stage);
        } else {
            EXPECT_NE(f.presentation.combat_stage(), u"remote-fist-upper-body-waiting-preload") << "a stage not tried is not asked again";
        }
        EXPECT_TRUE(f.record.visualPending) << "the action waits, it is not dropped";
        const MeleePreloadProgress& melee = f.presentation.of(7).melee.preload;
        if (c.melee_step >= 0) {
            EXPECT_FALSE(melee.complete);
            EXPECT_EQ(melee.next_step, c.melee_step) << "the guard's idle asked of the melee preload";
        }
        if (c.rearmed < 0) continue;
        EXPECT_FALSE(p.stage_attempted[c.rearmed]);
        EXPECT_FALSE(p.attempted);
        EXPECT_EQ(p.attempts, 0);
        EXPECT_GE(p.next_warmup_ms, remote_now_ms() + 750.0);
    }
}

// A melee stance left over when a bow is drawn goes back to locomotion; a pickup that never bound
// is dropped 1500 ms after its start when it gives no duration.
TEST(RemoteActionPath, StaleStancesAndUnboundPickups) {
    {
        SCOPED_TRACE("melee stance with a bow in hand");
        RemoteFixture f("enet");
        stand_ready(f);
        f.record.equipmentInCombat = f.record.equipmentInHand = true;
        f.record.equipmentWeapon = 7;
        start_action(f, kActionCombatStance, 0, 1, 91);
        EXPECT_FALSE(action_step(f, 0.0, false));
        EXPECT_EQ(f.presentation.combat_stage(), u"remote-stale-melee-stance-to-ranged");
    }
    {
        SCOPED_TRACE("a pickup that never bound");
        RemoteFixture f("enet");
        stand_ready(f);
        start_action(f, kActionInteract, kPhaseInteractStart, 0, 92, kPickupMontages[12].hash, 0);
        f.advance(1400);
        action_step(f, 0.0, false);
        EXPECT_NE(f.presentation.combat_stage(), u"remote-pickup-expired-before-bind");
        f.record.visualPending = true;
        f.record.visualActive = false;
        f.advance(200);
        EXPECT_FALSE(action_step(f, 0.0, false));
        EXPECT_EQ(f.presentation.combat_stage(), u"remote-pickup-expired-before-bind");
        EXPECT_FALSE(f.record.visualPending);
    }
}

TEST(RemoteAnimationPass, QuiesceWatchdogRetriesAScriptedAnimationThenGivesUp) {
    RemoteFixture f("enet");
    stand_ready(f);
    LocomotionState& l = f.presentation.of(7).locomotion;
    const auto pause_scripted = [&](std::uint32_t revision) {
        start_action(f, kActionInteract, 20, 0, 40 + revision);
        f.record.scriptedVisualActive = true;
        f.record.visualEventId = revision;
        l.mesh_paused = true;
        l.mesh_pause_tick = f.ctx.engine_tick;
        f.ctx.engine_tick += 9;
        run_remote_animation_pass(f.ctx, f.record, f.world->pawn());
    };
    const ScriptedVisualRetry& s = f.presentation.of(7).scripted;
    pause_scripted(77);
    EXPECT_EQ(s.attempts, 1);
    EXPECT_EQ(f.record.scripted_stage, u"quiesce-timeout-retry");
    EXPECT_EQ(s.next_retry_ms, remote_tick_ms() + 250);
    EXPECT_FALSE(l.mesh_paused);
    EXPECT_FALSE(f.record.visualPending) << "the action was reset";
    EXPECT_TRUE(f.record.animationPassArmed) << "armed again for the retry";
    for (int i = 0; i < 7; ++i) pause_scripted(77);
    EXPECT_EQ(s.attempts, 8);
    EXPECT_EQ(f.record.scripted_stage, u"quiesce-timeout-terminal");
    EXPECT_EQ(s.terminal_revision, 77);
    EXPECT_EQ(s.next_retry_ms, 0u);
    const std::string log = read_text(f.runtime.path / "scripted-animation.log");
    EXPECT_NE(log.find("stage=quiesce-timeout-retry scope=remote player=7 revision=77 attempt=4 retryMs=2000"), std::string::npos) << log;
    EXPECT_NE(log.find("stage=quiesce-timeout-terminal scope=remote player=7 revision=77 attempt=8 retryMs=0"), std::string::npos);
    pause_scripted(78);
    EXPECT_EQ(s.attempts, 1) << "a new revision starts again";

    // Not scripted: the mesh is resumed and the combat stage tells it; the locomotion binding is
    // let go (its blend mode forgotten).
    start_action(f, kActionAttack, 3, 1, 90);
    l.mesh_paused = true;
    l.mesh_pause_tick = f.ctx.engine_tick;
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
    ASSERT_NE(mesh, nullptr);
    E::fields(mesh).set_bool(u"bPauseAnims", true);
    l.blend_mode = 3;
    f.ctx.engine_tick += 9;
    ASSERT_TRUE(f.record.animationPassArmed);
    run_remote_animation_pass(f.ctx, f.record, f.world->pawn());
    EXPECT_FALSE(E::fields(mesh).get_bool(u"bPauseAnims"));
    EXPECT_EQ(l.blend_mode, -1);
    EXPECT_EQ(f.presentation.combat_stage().substr(0, 43), u"remote-animation-quiesce-watchdog-recovered");
    EXPECT_FALSE(f.record.animationPassArmed) << "nothing to retry: the pass waits for the next placement";
}

// A scripted one-shot order that is already over when it would bind is closed once: the queue does
// not take the same revision again on the next passes.
TEST(RemoteAnimationPass, AScriptedOneShotOverBeforeItBindsIsClosedOnce) {
    RemoteFixture f("enet");
    stand_ready(f);
    RemotePlayerState& r = f.record;
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(r.scripted_message.data() + at, &v, 4); };
    auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(r.scripted_message.data() + at, &v, 2); };
    put32(7, 7);   // player
    put32(11, 5);  // revision
    put16(23, 1);  // alias: a one-shot ambient action
    put16(25, 1);
    put16(29, 1 | 4);
    ASSERT_GT(remote_tick_ms(), 5000u);
    r.scripted_received_ms = remote_tick_ms() - 5000;  // longer ago than the action lasts
    r.animationPassArmed = true;
    idle_ticks(f, 30);
    const std::string log = read_text(f.runtime.path / "scripted-animation.log");
    std::size_t lines = 0;
    for (std::size_t at = log.find("stage=one-shot-expired-before-bind"); at != std::string::npos;
         at = log.find("stage=one-shot-expired-before-bind", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log.substr(0, 2000);
    EXPECT_NE(log.find("stage=one-shot-expired-before-bind scope=remote player=7 revision=5 elapsedMs="), std::string::npos);
    EXPECT_EQ(r.scripted_completed_revision, 5u);
    EXPECT_EQ(r.scripted_message[29] & 0x3, 0);
    EXPECT_EQ(r.scripted_stage, u"one-shot-expired-before-bind") << log;
}

TEST(RemoteAnimationPass, RiderPoseHoldsTheProxyAndALeavingRiderStandsUpPlacedAgain) {
    RemoteFixture f("enet");
    stand_ready(f);
    RiderPoseResult answer{true, false};
    int calls = 0;
    f.ctx.rider_pose = [&](std::uint32_t player, RC::Unreal::AActor*, UObject* mesh, std::uint64_t) {
        EXPECT_EQ(player, 7u);
        EXPECT_EQ(mesh, mesh_of(f));
        ++calls;
        return answer;
    };
    f.record.presentation_confirmed = false;
    idle_ticks(f, 1);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(f.record.presentation_confirmed);
    EXPECT_TRUE(f.record.visual_ready);

    // The mount turned the actor; leaving it, the actor stands upright again.
    E::fields(VekSim::root_component(static_cast<UObject*>(f.record.proxy_actor))).set_vector(u"RelativeRotation", {0, 45, 0});
    answer = {false, true};
    idle_ticks(f, 1);
    const std::string log = read_text(f.runtime.path / "mount-sync.log");
    EXPECT_NE(log.find("rider-release-foot player=7 actorYaw=0.000000 targetYaw=0.000000 meshYawApplied=1 meshRelativeYaw=-90.000000"), std::string::npos)
        << log;
    EXPECT_TRUE(f.presentation.of(7).display_initialized) << "placed again in the same tick";
    EXPECT_TRUE(f.presentation.of(7).snap_applied) << "placed from a fresh display, not smoothed from the mounted one";
    answer = {};
    idle_ticks(f, 6);
    EXPECT_EQ(f.record.overlay_status_text, u"ground-resident") << "the ground overlay binds again";
}

// The pass's own decisions: a hit reaction in the air stays with the action path while another
// action in the air gives the mesh back; a proxy that turns ready is counted while the dispatcher
// counts updates.
TEST(RemoteAnimationPass, PathAndNewlyReadyDecidedByThePass) {
    RemoteFixture f("enet");
    stand_ready(f);
    RemotePlayerState& r = f.record;
    const auto pass = [&] {
        f.advance(16);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
        run_remote_animation_pass(f.ctx, r, f.world->pawn());
    };

    r.anim_state = 3;  // falling
    start_action(f, kActionHitReact, 1, 0, 120);
    std::uint64_t restores = f.presentation.restores_during_action;
    pass();
    EXPECT_EQ(f.presentation.restores_during_action, restores) << "a hit reaction in the air is the action path's";
    start_action(f, kActionAttack, 3, 1, 121);
    restores = f.presentation.restores_during_action;
    pass();
    EXPECT_EQ(f.presentation.restores_during_action, restores + 1);
    EXPECT_FALSE(r.visualPending || r.visualActive) << "an attack in the air is given up";
    r.anim_state = 1;

    std::uint32_t updates = 1;
    f.ctx.proxy_updates = &updates;
    const std::uint64_t ready = f.presentation.newly_ready;
    r.visual_ready = false;
    pass();
    EXPECT_TRUE(r.visual_ready);
    EXPECT_EQ(f.presentation.newly_ready, ready + 1);
    pass();
    EXPECT_EQ(f.presentation.newly_ready, ready + 1) << "already ready";
    updates = 0;
    r.visual_ready = false;
    pass();
    EXPECT_EQ(f.presentation.newly_ready, ready + 1) << "no updates counted this second";
    f.ctx.proxy_updates = nullptr;
}

TEST(RemoteAnimationPass, ArmorLineOnEveryChangeOfTheAppearanceStageOrWantedArmor) {
    RemoteFixture f("enet");
    stand_ready(f);
    f.record.identity.stage = u"armor-applied";
    f.record.identity.remote_armor_catalog_index = 4;
    f.record.identity.applied_catalog_index = 4;
    f.record.identity.remote_known = true;
    f.record.identity.remote_sequence = 9;
    idle_ticks(f, 5);
    const std::string trace = f.trace();
    EXPECT_EQ(count_of(trace, "event=armor player=7"), 2u) << "the first pass and the change";
    EXPECT_NE(trace.find("event=armor player=7 stage=\"armor-applied\" wantIndex=4 resolvedIndex=255 appliedIndex=4 meshAsset=0 known=1 "
                         "dirty=0 resolveAttempts=0 resolveFailures=0 applyAttempts=0 applyFailures=0 armorSequence=9 "
                         "appearanceSequence=0 skinSequence=0"),
              std::string::npos)
        << trace;
}

// A melee draw or sheath bound as a single-node asset plays its hand's draw or sheath montage for
// the weapon's transition time; while that montage is not loaded, its preload step is asked for at
// once and the action waits.
TEST(RemoteActionPlayback, AMeleeEquipBindsItsHandsDrawOrSheathMontage) {
    RemoteFixture f("enet");
    stand_ready(f);
    MeleeOverlayAssets& melee = f.presentation.melee_assets;
    for (int i = 0; i < 200 && !(entry_loaded(melee.draw_montages[0]) && entry_loaded(melee.draw_montages[1]) &&
                                 entry_loaded(melee.draw_montages[2]) && entry_loaded(melee.draw_montages[3]));
         ++i)
        idle_ticks(f, 1, 50);
    UObject* mesh = mesh_of(f);
    ASSERT_NE(mesh, nullptr);
    RemotePlayerState& r = f.record;
    const auto stage = [&f] { return std::string(f.presentation.combat_stage().begin(), f.presentation.combat_stage().end()); };
    struct Case {
        const char* name;
        std::uint8_t phase, weapon;
        int montage;  // one-handed draw, sheath, two-handed draw, sheath
        std::uint32_t duration;
    } cases[] = {
        {"one-handed draw", kPhaseEquipStart, 1, 0, 1233},
        {"one-handed sheath", kPhaseUnequip, 5, 1, 2000},
        {"two-handed draw", kPhaseEquipStart, 4, 2, 1800},
        {"two-handed sheath", kPhaseUnequip, 2, 3, 2367},
    };
    std::uint32_t action_id = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AnimAssetEntry& montage = melee.draw_montages[c.montage];
        ASSERT_TRUE(entry_loaded(montage));
        start_action(f, kActionEquip, c.phase, c.weapon, ++action_id);
        sync_action_binding(f.ctx, r);
        ++f.ctx.mod_tick;
        ASSERT_TRUE(bind_remote_action(f.ctx, r, mesh)) << stage();
        EXPECT_EQ(f.presentation.of(7).action.binding.asset, montage.object);
        EXPECT_EQ(r.montageId, montage.id);
        EXPECT_EQ(r.durationMs, c.duration);
    }

    // The two-handed draw montage was collected: its step (14) is asked for now, from a fresh pass.
    melee.draw_montages[2] = {};
    MeleePreloadProgress& preload = f.presentation.of(7).melee.preload;
    preload.complete = true;
    preload.passes = 4;
    preload.next_step = 30;
    preload.next_step_ms = remote_now_ms() + 60000.0;
    start_action(f, kActionEquip, kPhaseEquipStart, 6, ++action_id);
    sync_action_binding(f.ctx, r);
    ++f.ctx.mod_tick;
    EXPECT_FALSE(bind_remote_action(f.ctx, r, mesh));
    EXPECT_EQ(stage(), "remote-equipment-visual-waiting-preload");
    EXPECT_TRUE(r.visualPending) << "the action waits for its montage";
    EXPECT_EQ(preload.next_step, 14);
    EXPECT_FALSE(preload.complete);
    EXPECT_EQ(preload.passes, 0);
    EXPECT_EQ(preload.next_step_ms, 0.0);
}

// The previous time handed to the engine with each position is the last position, unless that lies
// outside the action's section: then it is the new position (a jump, no sweep over the gap).
TEST(RemoteActionPlayback, APreviousTimeOutsideTheSectionIsTheNewPosition) {
    RemoteFixture f("enet");
    stand_ready(f);
    RemotePlayerState& r = f.record;
    start_action(f, kActionAttack, 3, 1, 20, 0, 2000);
    r.visualSegmentStart = 0.5f;
    r.visualSegmentEnd = 1.5f;
    idle_ticks(f, 4);
    ASSERT_TRUE(r.visualActive);
    UObject* mesh = mesh_of(f);
    UObject* instance = get_anim_instance(mesh);
    auto* seek = static_cast<RC::Unreal::UFunction*>(instance->GetFunctionByNameInChain(u"SetPositionWithPreviousTime"));
    ASSERT_NE(seek, nullptr);
    float position = -1.0f, previous = -1.0f;
    const std::int32_t hook = seek->RegisterPreHook([&](RC::Unreal::UnrealScriptFunctionCallableContext& context, void*) {
        E::Parms parms(seek, context.Params);
        position = parms.get<float>(u"InPosition");
        previous = parms.get<float>(u"InPreviousTime");
    });
    // A looped clock that wrapped past its end starts again: the last position is behind it.
    struct Case {
        const char* name;
        float last;
        std::uint64_t elapsed_ms;
        bool looped, kept;
    } cases[] = {{"inside the section", 0.6f, 1000, false, true},
                 {"before its start", 0.2f, 1000, false, false},
                 {"past its end", 1.8f, 1000, false, false},
                 {"ahead of an unlooped clock", 1.4f, 1000, false, true},
                 {"ahead of a looped clock that wrapped", 1.4f, 2100, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.advance(16);
        r.actionStartMs = remote_tick_ms() - c.elapsed_ms;
        r.actionFlags = c.looped ? 0x8 : 0;
        f.presentation.of(7).action.binding.position = c.last;
        ASSERT_TRUE(play_remote_action(f.ctx, r, mesh));
        EXPECT_GE(position, 0.5f);
        EXPECT_LE(position, 1.5f);
        EXPECT_LT(position, 1.4f);
        EXPECT_FLOAT_EQ(previous, c.kept ? c.last : position);
    }
    seek->UnregisterHook(hook);
}

TEST(RemoteActionPlayback, ClockPositions) {
    // Knock-down hits: entry, loop between 1.5333 s and 5.2 s, exit.
    EXPECT_NEAR(knockdown_hit_position(1000, 5000), 1.0, 1e-4);
    EXPECT_NEAR(knockdown_hit_position(2000, 5000), 1.5333333 + 0.467, 1e-3);
    EXPECT_NEAR(knockdown_hit_position(3300, 5000), 5.2 + 0.1, 1e-3);
    EXPECT_NEAR(knockdown_hit_position(5000, 5000), 7.0, 1e-3);
    EXPECT_NEAR(knockdown_hit_position(6000, 9000), 1.5333333 + std::fmod(4.467, 3.6666667), 1e-3) << "long hits wrap in the loop";
    EXPECT_NEAR(knockdown_hit_position(2000, 3000), 5.2 + 0.467, 1e-3) << "short hits go from the entry to the exit";
    // Other actions: clamped to the duration, a looped one wraps; 0 ms plays at least 0.1 s.
    EXPECT_NEAR(action_clock_position(1500, 1000, false, false), 1.0, 1e-5);
    EXPECT_NEAR(action_clock_position(2500, 1000, true, false), 0.5, 1e-5);
    EXPECT_NEAR(action_clock_position(50, 0, false, false), 0.05, 1e-5);
    EXPECT_NEAR(action_clock_position(500, 1000, false, true, 1.0f, 3.0f), 2.0, 1e-5) << "reversed section, stretched";
}

}  // namespace
