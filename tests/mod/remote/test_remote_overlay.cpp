// The melee and pickup overlays against the simulated game: a melee attack layered on the upper
// body while the proxy runs, the ready idle after it, draw poses, a pickup over locomotion, the
// paced overlay asset preload with its repair, and the tables of poses and pickup profiles.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mod/base/state_resets.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/combat/combat_anim_assets.hpp"
#include "mod/local/pickup_trace.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/action/remote_combat_assets.hpp"
#include "mod/remote/action/remote_pose_samples.hpp"
#include "mod/remote/magic/remote_cast.hpp"
#include "mod/remote/ranged/remote_ranged.hpp"
#include "mod/remote/overlay/remote_overlay.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/engine/engine_assets.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

UObject* mesh_of(RemoteFixture& f) { return find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor)); }

// The proxy runs along x at the speed given (0: stands), a snapshot every third tick.
struct Runner {
    RemoteFixture& f;
    double x = 0.0;
    int n = 0;
    void ticks(int count, double speed, std::uint64_t ms = 16) {
        for (int i = 0; i < count; ++i, ++n) {
            x += speed * static_cast<double>(ms) / 1000.0;
            if (n % 3 == 0) f.receive({{x, 0, 90}, {speed, 0, 0}, 0.0, 0, 1, speed > 0 ? "Run" : "Idle"});
            tick(f, ms);
        }
    }
};

// The overlay instance's variables.
struct OverlayView {
    bool overlay = false;
    std::u16string upper;
    float upper_time = 0, upper_alpha = 0, full_body = 0, ready_alpha = 0, blend_x = 0;
};
OverlayView overlay_view(RemoteFixture& f) {
    OverlayView v;
    UObject* instance = get_anim_instance(mesh_of(f));
    if (instance == nullptr || instance->GetClassPrivate()->GetPathName() != kOverlayAnimClassPath) return v;
    auto fields = E::fields(instance);
    v.overlay = true;
    UObject* upper = fields.get<UObject*>(u"VekMPUpperBodySequence");
    v.upper = upper != nullptr ? upper->GetName() : u"(none)";
    v.upper_time = fields.get<float>(u"VekMPUpperBodyTime");
    v.upper_alpha = fields.get<float>(u"VekMPUpperBodyAlpha");
    v.full_body = fields.get<float>(u"VekMPFullBodyAlpha");
    v.ready_alpha = fields.get<float>(u"VekMPReadyAlpha");
    v.blend_x = fields.get<float>(u"VekMPBlendX");
    return v;
}

// A standing proxy, its combat assets and its overlay assets loaded.
void stand_loaded(RemoteFixture& f, Runner& run) {
    for (int i = 0; i < 800 && !(f.presentation.of(7).action.preload.directional_ready && f.presentation.of(7).melee.preload.complete); ++i)
        run.ticks(1, 0.0, 50);
    ASSERT_TRUE(f.presentation.of(7).melee.preload.complete) << std::string(f.presentation.of(7).melee.preload.status.begin(),
                                                                            f.presentation.of(7).melee.preload.status.end());
}

// The rune and ranged requests of one sample key differ in the top byte only.
TEST(RemoteLayeredRequests, KeysOfTheRuneAndTheBow) {
    const std::uint64_t magic = layered_magic_request_key(1), ranged = layered_ranged_request_key(1);
    EXPECT_EQ(magic, 1099511628211ull ^ (0x4Dull << 56));
    EXPECT_EQ(magic ^ ranged, (0x4Dull ^ 0x52ull) << 56);
}

TEST(RemoteMeleeOverlay, AnAttackWhileRunningIsLayeredOnTheUpperBodyThenTheReadyIdleFollows) {
    RemoteFixture f("enet");
    Runner run{f};
    stand_loaded(f, run);
    RemotePlayerState& r = f.record;
    r.equipmentInCombat = r.equipmentInHand = true;
    r.equipmentWeapon = 1;
    run.ticks(40, 320.0);
    // The ready idle of the sword over the running legs.
    OverlayView v = overlay_view(f);
    ASSERT_TRUE(v.overlay);
    EXPECT_EQ(v.upper, u"A_Man_S1H_Un_Idle");
    EXPECT_GT(v.blend_x, 0.9f) << "the ground layer runs";

    const AttackMontageEntry& row = kAttackMontages[0];
    start_action(f, kActionAttack, 3, 1, 40, row.id, 2800);
    run.ticks(30, 320.0);  // about 0.5 s: the attack sequence is loaded on demand, the key changes
    v = overlay_view(f);
    EXPECT_EQ(v.upper, u"A_Man_S1H_Ma_A_B01_Montage");
    const double t = static_cast<double>(remote_tick_ms() - r.actionStartMs) / 1000.0;
    EXPECT_NEAR(v.upper_time, t, 0.05) << "the sequence follows the action's timeline";
    EXPECT_NEAR(v.upper_alpha, 1.0f, 1e-4);
    EXPECT_GT(v.blend_x, 0.9f) << "the legs keep running under the attack";
    EXPECT_TRUE(r.visualActive && r.visualLayeredWithLocomotion);
    EXPECT_EQ(f.presentation.of(7).overlay.key >> 56, static_cast<std::uint64_t>('A'));
    EXPECT_EQ(f.presentation.melee_assets.layered_actions, 1u);
    // The action's binding names the layer's sequence and stands at the action's timeline.
    const ActionBinding& binding = f.presentation.of(7).action.binding;
    EXPECT_EQ(binding.init_phase, 4);
    ASSERT_NE(binding.asset, nullptr);
    EXPECT_EQ(binding.asset->GetName(), u"A_Man_S1H_Ma_A_B01_Montage");
    EXPECT_EQ(binding.asset_handle, make_weak_object_handle(binding.asset));
    EXPECT_EQ(binding.instance, get_anim_instance(binding.mesh));
    EXPECT_NEAR(binding.position, t, 0.05);
    const std::string log = read_text(f.runtime.path / "equipment-presentation.log");
    EXPECT_NE(log.find("stage=layered-upper-body-started source=melee-attack player=7 action=40 weapon=1 sequenceIndex=128"),
              std::string::npos)
        << log;

    // The row's 2.8 s run out: the ready idle again, without taking an action.
    run.ticks(160, 320.0);
    v = overlay_view(f);
    EXPECT_EQ(v.upper, u"A_Man_S1H_Un_Idle");
    EXPECT_EQ(f.presentation.of(7).overlay.key >> 56, static_cast<std::uint64_t>('S'));
    EXPECT_FALSE(r.visualPending || r.visualActive);

    // Out of combat nothing is layered any more: the ground overlay.
    r.equipmentInCombat = false;
    run.ticks(10, 320.0);
    EXPECT_EQ(f.presentation.of(7).overlay.key, 0u);
    EXPECT_EQ(r.overlay_status_text, u"ground-resident");
    EXPECT_EQ(overlay_view(f).upper_alpha, 0.0f);
}

TEST(RemoteMeleeOverlay, ADrawPlaysItsSequenceForTheTransitionThenStops) {
    RemoteFixture f("enet");
    Runner run{f};
    stand_loaded(f, run);
    RemotePlayerState& r = f.record;
    r.equipmentInHand = true;
    r.equipmentWeapon = 1;
    start_action(f, kActionEquip, 1, 1, 60);
    run.ticks(20, 0.0, 25);  // 0.5 s
    OverlayView v = overlay_view(f);
    EXPECT_EQ(v.upper, u"A_Man_S1H_Un_Draw");
    EXPECT_EQ(r.durationMs, 1233u);
    EXPECT_NEAR(v.upper_time, (remote_tick_ms() - r.actionStartMs) / 1233.0 * 1.2333333, 0.05);
    EXPECT_EQ(f.presentation.of(7).overlay.slot, 0);
    // 1233 ms after its start the hand pose is no longer shown.
    run.ticks(40, 0.0, 25);
    EXPECT_NE(f.presentation.of(7).overlay.key >> 56, static_cast<std::uint64_t>('H'));
}

// A pose the overlay cannot show names its stage in the remote animation status, and a stage is
// counted (and logged) only when it changes.
TEST(RemoteMeleeOverlay, AFailedStageNamesItselfInTheAnimationStatusOnce) {
    RemoteFixture f("enet");
    Runner run{f};
    stand_loaded(f, run);
    f.ctx.overlay_class = nullptr;
    RemotePlayerState& r = f.record;
    r.equipmentInHand = true;
    r.equipmentWeapon = 1;
    start_action(f, kActionEquip, 1, 1, 62);
    run.ticks(6, 0.0, 16);
    EXPECT_EQ(f.presentation.of(7).melee.status, u"anim-class-unavailable");
    EXPECT_EQ(f.presentation.remote_action_status, u"remote-upper-body-overlay-anim-class-unavailable");
    EXPECT_EQ(f.presentation.of(7).melee.status_changes, 1u);
    // The draw the pose was to take waits for the overlay again, not playing.
    EXPECT_TRUE(r.visualPending);
    EXPECT_FALSE(r.visualActive);
    EXPECT_TRUE(r.visualLayeredWithLocomotion);
    const std::string events = read_text(f.runtime.path / "equipment-presentation.log");
    EXPECT_EQ(count_of(events, "stage=anim-class-unavailable player=7 action=62"), 1u) << events;
}

// A draw whose sequence the game cannot load: the pose is asked of the preload at most every
// 500 ms (not on every pass), and the status says why nothing is shown.
TEST(RemoteMeleeOverlay, AMissingDrawSequenceIsAskedForAtMostEvery500Ms) {
    RemoteFixture f("enet");
    Runner run{f};
    stand_loaded(f, run);
    const DrawSheathEntry draw = draw_sheath_sequence_entry(3, true);
    VekSim::sim_asset_gate(draw.path, true, 0);
    f.presentation.melee_assets.sequences[2].object->MarkAsGarbage();  // the axe's draw, taken by the collector
    f.presentation.melee_assets.sequences[2] = {};
    const auto loads = [&] { return static_cast<std::size_t>(VekSim::sim_asset_gate_refusals(draw.path)); };
    const std::size_t before = loads();
    RemotePlayerState& r = f.record;
    r.equipmentInHand = true;
    r.equipmentWeapon = 3;
    start_action(f, kActionEquip, 1, 3, 61);
    run.ticks(72, 0.0, 16);  // 1.15 s of the 1233 ms draw
    EXPECT_LE(loads() - before, 4u) << "one load per 500 ms, and the repair's";
    EXPECT_EQ(f.presentation.of(7).melee.status, u"sequence-unavailable");
    EXPECT_TRUE(r.visualPending) << "the draw waits for its pose";
    const std::string events = read_text(f.runtime.path / "equipment-presentation.log");
    EXPECT_EQ(count_of(events, "stage=sequence-unavailable player=7 action=61 weapon=3 draw=1 source=1 classLoaded=1 sequenceIndex=2 assetStep=30"),
              1u)
        << events;
    VekSim::clear_sim_asset_gates();
}

// The melee timeline names a layer of a new action "started" and a new pose of the same action
// (the fists' stance turning to blocking) "updated".
TEST(RemoteMeleeOverlay, ANewPoseOfTheSameActionUpdatesItsLayer) {
    RemoteFixture f("enet");
    f.ctx.settings.debug_writes = true;
    Runner run{f};
    stand_loaded(f, run);
    RemotePlayerState& r = f.record;
    const auto stages = [&](std::uint32_t action) {
        std::vector<std::u16string> out;
        for (const MeleeTimelineEntry& e : r.melee_timeline)
            if (e.actionId == action && e.stage.starts_with(u"layered-upper-body-")) out.push_back(e.stage);
        return out;
    };
    start_action(f, kActionCombatStance, 2, 0, 80, 0, 5000);
    r.visualLayeredWithLocomotion = true;
    run.ticks(20, 0.0, 25);
    ASSERT_EQ(stages(80), std::vector<std::u16string>{u"layered-upper-body-started"});
    r.equipmentStance = 1;  // blocking: the fists' blocking idle
    run.ticks(20, 0.0, 25);
    EXPECT_EQ(stages(80), (std::vector<std::u16string>{u"layered-upper-body-started", u"layered-upper-body-updated"}));
    r.equipmentStance = 0;
    start_action(f, kActionCombatStance, 2, 0, 81, 0, 5000);
    r.visualLayeredWithLocomotion = true;
    run.ticks(20, 0.0, 25);
    EXPECT_EQ(stages(81), std::vector<std::u16string>{u"layered-upper-body-started"});
}

TEST(RemotePickupOverlay, APickupWhileWalkingPlaysOnTheUpperBodyAndEndsAfter1500Ms) {
    RemoteFixture f("enet");
    Runner run{f};
    stand_loaded(f, run);
    // The pickup animations the local preload keeps.
    for (int i = 0; i < 80; ++i) {
        tick_anim_asset_preload_slots(f.presentation.pickup_preload, f.world->pawn(), false);
        f.advance(260);
    }
    run.ticks(20, 150.0);
    // The pickup trace records the pickup's visual steps (a mark keeps even the short ones).
    PickupTraceRing& ring = pickup_trace_ring();
    ASSERT_TRUE(start_pickup_trace(ring, f.runtime.path / "pickup-performance.log"));
    for (int i = 0; i < 200 && !pickup_trace_enabled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(pickup_trace_enabled());
    record_pickup_trace_event(21, {});
    const std::uint32_t front = kPickupMontages[2].hash;  // the front pickup's montage
    start_action(f, kActionInteract, kPhaseInteractStart, 0, 70, front, 0);
    f.record.actionFlags = 0x8;  // a looped flag from the sender does not loop the pickup
    run.ticks(25, 150.0, 40);  // 1.0 s
    stop_pickup_trace(ring);
    ring.record_everything_until_us = 0;
    const std::string trace = read_text(f.runtime.path / "pickup-performance.log");
    EXPECT_GE(count_of(trace, "\npickup_visual,"), 20u) << trace;
    EXPECT_NE(trace.find(",70,0," + std::to_string(front) + ",7,"), std::string::npos) << "action, montage and player";
    OverlayView v = overlay_view(f);
    ASSERT_TRUE(v.overlay);
    EXPECT_EQ(v.upper, u"A_Man_N_PickUp_Front_L");
    EXPECT_NEAR(v.upper_time, pickup_overlay_time(2, (remote_tick_ms() - f.record.actionStartMs) / 1000.0), 0.07);
    EXPECT_GT(v.upper_alpha, 0.9f);
    EXPECT_EQ(v.full_body, 0.0f) << "while walking only the upper body shows the pickup";
    EXPECT_GT(v.blend_x, 0.5f);
    EXPECT_EQ(f.presentation.melee_assets.layer_status, u"remote-pickup-overlay-playing");
    EXPECT_TRUE(f.record.visualActive);
    EXPECT_FALSE(f.record.visualPending) << "shown, no longer awaiting";
    EXPECT_FALSE(action_looped(f.record));
    // The action's binding names what the layer plays.
    const ActionBinding& binding = f.presentation.of(7).action.binding;
    EXPECT_EQ(binding.init_phase, 4);
    RC::Unreal::UObject* mesh = find_remote_proxy_character_mesh(static_cast<RC::Unreal::UObject*>(f.record.proxy_actor));
    EXPECT_EQ(binding.mesh, mesh);
    EXPECT_EQ(binding.instance, get_anim_instance(mesh));
    ASSERT_NE(binding.asset, nullptr);
    EXPECT_EQ(binding.asset->GetName(), u"A_Man_N_PickUp_Front_L");
    EXPECT_EQ(binding.asset_handle, make_weak_object_handle(binding.asset));
    EXPECT_EQ(binding.asset_name, binding.asset->GetFullName());
    EXPECT_FLOAT_EQ(binding.position, v.upper_time);
    run.ticks(15, 150.0, 40);  // past 1.5 s
    EXPECT_FALSE(f.record.visualPending || f.record.visualActive);
    EXPECT_EQ(overlay_view(f).upper_alpha, 0.0f);
}

// A pickup with a weapon in the hand is not layered over the walk: the pickup overlay is for
// empty hands.
TEST(RemotePickupOverlay, APickupWithAWeaponInHandIsNotLayered) {
    RemoteFixture f("enet");
    Runner run{f};
    stand_loaded(f, run);
    for (int i = 0; i < 80; ++i) {
        tick_anim_asset_preload_slots(f.presentation.pickup_preload, f.world->pawn(), false);
        f.advance(260);
    }
    f.record.equipmentInHand = true;
    f.record.equipmentWeapon = 1;
    run.ticks(20, 150.0);
    start_action(f, kActionInteract, kPhaseInteractStart, 0, 70, kPickupMontages[2].hash, 0);
    run.ticks(10, 150.0, 40);
    EXPECT_NE(f.presentation.melee_assets.layer_status, u"remote-pickup-overlay-playing");
    EXPECT_NE(overlay_view(f).upper, u"A_Man_N_PickUp_Front_L");
}

// A pickup that starts while the overlay is being bound again (another presenter left its own
// instance on the mesh) waits for the binding, then plays; its ground layer follows the speed.
TEST(RemotePickupOverlay, APickupWaitsForTheOverlaysBinding) {
    RemoteFixture f("enet");
    Runner run{f};
    stand_loaded(f, run);
    for (int i = 0; i < 80; ++i) {
        tick_anim_asset_preload_slots(f.presentation.pickup_preload, f.world->pawn(), false);
        f.advance(260);
    }
    run.ticks(20, 0.0);
    RC::Unreal::UObject* mesh = find_remote_proxy_character_mesh(static_cast<RC::Unreal::UObject*>(f.record.proxy_actor));
    ASSERT_TRUE(set_animation_mode(mesh, 1));
    start_action(f, kActionInteract, kPhaseInteractStart, 0, 71, kPickupMontages[2].hash, 0);
    run.ticks(12, 0.0, 40);
    EXPECT_EQ(f.presentation.melee_assets.layer_status, u"remote-pickup-overlay-playing");
    EXPECT_TRUE(f.record.visualActive);
    EXPECT_EQ(overlay_view(f).upper, u"A_Man_N_PickUp_Front_L");
    EXPECT_LT(overlay_view(f).blend_x, 0.1f) << "standing";
    // Walking on during the pickup: the ground layer follows the speed.
    run.ticks(10, 200.0, 40);
    EXPECT_EQ(f.presentation.melee_assets.layer_status, u"remote-pickup-overlay-playing");
    EXPECT_GT(overlay_view(f).blend_x, 0.5f);
}

// A complete player found the shared assets whole earlier in the tick; a preload step of another
// player in the same tick that loses one, or the overlay class gone, is seen by the next check.
TEST(RemoteMeleeOverlayAssets, TheHealthAnswerOfATickEndsWithAStepOrAnotherClass) {
    const std::u16string sheath = u"/Game/AnimLibrary/Humanoid/Man/Items/Torch1H/Draw/A_Man_T1H_Shelve.A_Man_T1H_Shelve";
    struct Case {
        const char* name;
        bool other_player_step;  // else the overlay class is dropped
        std::uint8_t repair_step;
    };
    for (const Case& c : {Case{"another player's step", true, 43}, Case{"the class dropped", false, kMeleeClassStep}}) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        Runner run{f};
        stand_loaded(f, run);
        MeleePreloadProgress& p = f.presentation.of(7).melee.preload;
        ++f.ctx.mod_tick;
        update_remote_melee_overlay(f.ctx, f.record);  // healthy: the tick's answer is kept
        ASSERT_TRUE(p.complete);
        if (c.other_player_step) {
            RemotePlayerState other;
            init_player_state(other, 8);
            f.presentation.melee_assets.sequences[15].object->MarkAsGarbage();
            VekSim::sim_asset_gate(sheath, true, 0);
            request_melee_preload_step(f.ctx, other, 43, 0.0);
            update_remote_melee_overlay(f.ctx, other);
            VekSim::clear_sim_asset_gates();
            ASSERT_FALSE(entry_loaded(f.presentation.melee_assets.sequences[15])) << "the step lost the torch sheath";
        } else {
            f.ctx.overlay_class = nullptr;
        }
        update_remote_melee_overlay(f.ctx, f.record);
        EXPECT_EQ(p.status, u"preload-cache-repair");
        EXPECT_FALSE(p.complete);
        EXPECT_EQ(p.next_step, c.repair_step);
    }
}

TEST(RemoteMeleeOverlayAssets, AMissingSequenceIsRepairedAndFourIncompletePassesStopTheLoading) {
    RemoteFixture f("enet");
    Runner run{f};
    stand_loaded(f, run);
    MeleePreloadProgress& p = f.presentation.of(7).melee.preload;
    // The collector takes the torch sheath (between ticks): the health check asks for step 43 and
    // reloads it.
    MeleeOverlayAssets& m = f.presentation.melee_assets;
    m.sequences[15] = {};
    ++f.ctx.mod_tick;
    update_remote_melee_overlay(f.ctx, f.record);
    EXPECT_EQ(p.status, u"preload-cache-repair");
    EXPECT_FALSE(p.complete);
    EXPECT_EQ(p.next_step, 43);
    update_remote_melee_overlay(f.ctx, f.record);
    EXPECT_TRUE(entry_loaded(m.sequences[15]));
    EXPECT_EQ(p.status, u"preload-complete");
    // A montage and the class both gone: the montage's step first.
    m.draw_montages[2] = {};
    f.ctx.overlay_class = nullptr;
    ++f.ctx.mod_tick;
    update_remote_melee_overlay(f.ctx, f.record);
    EXPECT_EQ(p.next_step, 14);

    // A draw sequence that never loads: four incomplete passes, then nothing until asked again.
    RemoteFixture g("enet");
    VekSim::sim_asset_gate(draw_sheath_sequence_entry(3, true).path, true, 0);
    MeleePreloadProgress& q = g.presentation.of(7).melee.preload;
    for (int i = 0; i < 1000 && q.passes < 4; ++i) {
        update_remote_melee_overlay(g.ctx, g.record);
        g.advance(100);
    }
    EXPECT_EQ(q.passes, 4);
    EXPECT_EQ(q.status, u"preload-incomplete");
    const std::uint8_t step = q.next_step;
    g.advance(5000);
    update_remote_melee_overlay(g.ctx, g.record);
    EXPECT_EQ(q.next_step, step) << "no more loading after four passes";
    request_melee_preload_step(g.ctx, g.record, 30, 0.0);
    update_remote_melee_overlay(g.ctx, g.record);
    EXPECT_EQ(q.next_step, 31);
    EXPECT_EQ(q.passes, 0);
    VekSim::clear_sim_asset_gates();
}

// A complete preload holds each step's own asset in its own place, with the path id of what it holds.
TEST(RemoteMeleeOverlayAssets, TheCompletePreloadHoldsEachStepsAssetInItsPlace) {
    RemoteFixture f("enet");
    Runner run{f};
    stand_loaded(f, run);
    const MeleeOverlayAssets& m = f.presentation.melee_assets;
    const CombatAssetTables& t = f.presentation.combat_assets;
    const auto name_of = [](const AnimAssetEntry& e) {
        if (!entry_loaded(e)) return std::u16string(u"(missing)");
        EXPECT_EQ(e.id, hash_object_path_id(e.object->GetFullName())) << std::string(e.object->GetName().begin(), e.object->GetName().end());
        return e.object->GetName();
    };
    const auto object_name = [](RC::Unreal::UObject* o) { return o != nullptr ? o->GetName() : std::u16string(u"(missing)"); };
    std::vector<std::u16string> got;
    for (const AnimAssetEntry& e : m.draw_montages) got.push_back(name_of(e));
    EXPECT_EQ(got, (std::vector<std::u16string>{u"A_Man_S1H_Un_Draw_Montage", u"A_Man_S1H_Un_Shelve", u"A_Man_S2H_Un_DrawBack_Montage",
                                                 u"A_Man_S2H_Un_ShelveBack_Montage"}));
    got.clear();
    for (const AnimAssetEntry& e : m.sequences) got.push_back(name_of(e));
    EXPECT_EQ(got, (std::vector<std::u16string>{u"A_Man_S1H_Un_Draw", u"A_Man_S1H_Un_Shelve", u"A_Man_A1H_Un_Draw", u"A_Man_A1H_Un_Shelve",
                                                 u"A_Man_M1H_Tr_Draw", u"A_Man_M1H_Tr_Shelve", u"A_Man_S2H_Un_DrawBack", u"A_Man_S2H_Un_ShelveBack",
                                                 u"A_Man_A2H_Un_DrawBack", u"A_Man_A2H_Un_ShelveBack", u"A_Man_M2H_Un_DrawBack",
                                                 u"A_Man_M2H_Un_ShelveBack", u"A_Man_Fists_Un_Draw", u"A_Man_Fists_Un_Shelve", u"A_Man_T1H_Draw",
                                                 u"A_Man_T1H_Shelve"}));
    got.clear();
    for (const AnimAssetEntry& e : t.attacks_1h) got.push_back(name_of(e));
    for (const AnimAssetEntry& e : t.attacks_2h) got.push_back(name_of(e));
    EXPECT_EQ(got, (std::vector<std::u16string>{u"A_Man_S1H_Un_A_R01_Montage", u"A_Man_S1H_Un_A_L01_Montage", u"A_Man_S1H_Un_A_B01_Montage",
                                                 u"A_Man_S1H_Un_A_T01_Montage", u"A_Man_S2H_Un_A_R01_Montage", u"A_Man_S2H_Un_A_L01_Montage",
                                                 u"A_Man_S2H_Un_A_B01_Montage", u"A_Man_S2H_Un_A_T01_Montage"}));
    got.clear();
    for (RC::Unreal::UObject* o : m.sounds) got.push_back(object_name(o));
    EXPECT_EQ(got, (std::vector<std::u16string>{u"SFX_COMBAT_Melee_Draw_1HBlade", u"SFX_COMBAT_Melee_Undraw_1HBlade", u"SFX_COMBAT_Melee_Swing_1HBlade",
                                                 u"SFX_PHYSICS_Impacts_Melee_1HBlade", u"SFX_COMBAT_Melee_Draw_2HBlade", u"SFX_COMBAT_Melee_Undraw_2HBlade",
                                                 u"SFX_COMBAT_Melee_Swing_2HBlade", u"SFX_PHYSICS_Impacts_Melee_2HBlade"}));
    got.clear();
    for (RC::Unreal::UObject* o : m.effects) got.push_back(object_name(o));
    EXPECT_EQ(got, (std::vector<std::u16string>{u"P_Deflect_Metal", u"SFX_PHYSICS_Impacts_T_2HBlade_BladeMetal", u"NS_BloodSplash_Low"}));
    const MeleePreloadProgress& p = f.presentation.of(7).melee.preload;
    EXPECT_EQ(object_name(p.sword_1h), u"SM_ItMw_1H_Sword_Old_01");
    EXPECT_EQ(object_name(p.sword_2h), u"SM_ItMw_2H_Sword_Old_01");
    EXPECT_EQ(f.record.items.weapon.fallback_1h, p.sword_1h) << "the weapon component's one-handed fallback starts as the preload's copy";
    EXPECT_TRUE(p.two_hand_ready);
    for (int i = 2; i < 6; ++i) EXPECT_TRUE(entry_loaded(t.stance_idles[i])) << i;

    // A fallback the weapon component already holds is kept.
    RemoteFixture g("enet");
    RC::Unreal::UObject* own = load_soft_object_path(u"/Game/Assets/Items/Weapons/2Handed/SM_ItMw_2H_Sword_Old_01.SM_ItMw_2H_Sword_Old_01");
    ASSERT_NE(own, nullptr);
    g.record.items.weapon.fallback_1h = own;
    update_remote_melee_overlay(g.ctx, g.record);
    EXPECT_EQ(g.presentation.of(7).melee.preload.next_step, 1);
    EXPECT_EQ(g.record.items.weapon.fallback_1h, own);
}

// A draw sequence path that loads as a montage is not taken into the sequence table.
TEST(RemoteMeleeOverlayAssets, ADrawPathThatLoadsAsAMontageIsNotASequence) {
    RemoteFixture g("enet");
    E::register_asset(draw_sheath_sequence_entry(3, true).path, VekSim::find_class(u"/Script/Engine.AnimMontage"));
    MeleePreloadProgress& q = g.presentation.of(7).melee.preload;
    for (int i = 0; i < 200 && q.passes < 1; ++i) {
        update_remote_melee_overlay(g.ctx, g.record);
        g.advance(100);
    }
    EXPECT_EQ(q.passes, 1);
    EXPECT_FALSE(entry_loaded(g.presentation.melee_assets.sequences[2]));
    EXPECT_TRUE(entry_loaded(g.presentation.melee_assets.sequences[0]));
}

// Steps at least 90 ms apart; an incomplete pass (a sound missing) waits 1500 ms; a repair starts
// the passes again; an attack's sequence on demand is pinned and tried at most once a second.
TEST(RemoteMeleeOverlayAssets, StepsPassesRepairsAndAttackSequencesArePaced) {
    {
        RemoteFixture g("enet");
        MeleePreloadProgress& q = g.presentation.of(7).melee.preload;
        update_remote_melee_overlay(g.ctx, g.record);
        update_remote_melee_overlay(g.ctx, g.record);
        EXPECT_EQ(q.next_step, 1) << "one step";
        g.advance(89);
        update_remote_melee_overlay(g.ctx, g.record);
        EXPECT_EQ(q.next_step, 1) << "89 ms later";
        g.advance(1);
        update_remote_melee_overlay(g.ctx, g.record);
        EXPECT_EQ(q.next_step, 2) << "90 ms later";
        for (int i = 0; i < 100 && q.next_step < kMeleeLastStep; ++i) {
            g.advance(90);
            update_remote_melee_overlay(g.ctx, g.record);
        }
        g.presentation.melee_assets.sounds[0] = nullptr;  // a sound lost before the pass ends
        g.advance(90);
        update_remote_melee_overlay(g.ctx, g.record);
        EXPECT_EQ(q.passes, 1);
        EXPECT_EQ(q.status, u"preload-incomplete") << "a sound missing";
        g.advance(1400);
        update_remote_melee_overlay(g.ctx, g.record);
        EXPECT_EQ(q.next_step, 0) << "1400 ms after an incomplete pass";
        g.advance(100);
        update_remote_melee_overlay(g.ctx, g.record);
        EXPECT_EQ(q.next_step, 1) << "1500 ms after";
    }
    RemoteFixture f("enet");
    Runner run{f};
    stand_loaded(f, run);
    MeleePreloadProgress& p = f.presentation.of(7).melee.preload;
    ASSERT_GE(p.passes, 1);
    f.presentation.melee_assets.sequences[3] = {};
    ++f.ctx.mod_tick;
    update_remote_melee_overlay(f.ctx, f.record);
    EXPECT_EQ(p.next_step, 31);
    EXPECT_EQ(p.passes, 0) << "a repair starts the passes again";

    // The sequence of a one-handed attack row, on demand.
    std::size_t index = 0;
    while (index < kAttackMontages.size() && (kAttackMontages[index].two_handed != 0 || kAttackMontages[index].montage == nullptr ||
                                              !std::u16string_view(kAttackMontages[index].montage).ends_with(u"A_Man_S1H_Un_A_L01_Montage")))
        ++index;
    ASSERT_LT(index, kAttackMontages.size());
    const AttackMontageEntry& row = kAttackMontages[index];
    f.record.actionType = kActionAttack;
    f.record.actionWeapon = 1;
    f.record.montageId = row.id;
    MeleeOverlayAssets& m = f.presentation.melee_assets;
    UObject* existing = E::load_asset(row.montage);
    ASSERT_NE(existing, nullptr);
    existing->GetObjectItem()->UnsetRootSet();
    m.attack_sequences[index] = nullptr;
    m.attack_next_ms[index] = 0;
    update_remote_melee_overlay(f.ctx, f.record);
    EXPECT_EQ(m.attack_sequences[index], existing);
    EXPECT_TRUE(existing->GetObjectItem()->IsRootSet()) << "pinned";
    // Collected, and its load fails: tried again only a second later.
    m.attack_sequences[index] = nullptr;
    m.attack_next_ms[index] = 0;
    existing->MarkAsGarbage();
    VekSim::sim_asset_gate(row.montage, true, 0);
    for (int i = 0; i < 10; ++i) {
        update_remote_melee_overlay(f.ctx, f.record);
        f.advance(50);
    }
    EXPECT_EQ(VekSim::sim_asset_gate_refusals(row.montage), 1) << "once in 500 ms";
    VekSim::clear_sim_asset_gates();
}

// The class steps ask the mod to retain the overlay class: step 0 only while none is held, step 27
// always and dropping it first, with its trace line; a call that loads an attack sequence runs no
// step; the two-handed ready flag follows the two-handed attacks alone.
TEST(RemoteMeleeOverlayAssets, ClassStepsRetainTheClassAndStep27Traces) {
    RemoteFixture g("enet");
    MeleePreloadProgress& q = g.presentation.of(7).melee.preload;
    std::vector<bool> drops;
    bool retained = false;
    g.ctx.retain_overlay_class = [&](bool drop) {
        drops.push_back(drop);
        OverlayClassLoad load;
        load.stage = retained ? u"cache-live" : u"direct-load-failed";
        load.retained = load.load_returned = load.rooted = retained;
        load.load_live = load.class_meta_live = true;
        load.handle = 77;
        load.name = u"ABP_VekMPRemoteMeleeOverlay_C";
        return load;
    };
    const auto run_step = [&](std::uint8_t step) {
        request_melee_preload_step(g.ctx, g.record, step, 0.0);
        update_remote_melee_overlay(g.ctx, g.record);
        EXPECT_EQ(q.next_step, step + 1);
    };
    run_step(0);
    EXPECT_TRUE(drops.empty()) << "a held class is not asked for again";
    RC::Unreal::UClass* held = g.ctx.overlay_class;
    g.ctx.overlay_class = nullptr;
    run_step(0);
    run_step(kMeleeClassStep);
    retained = true;
    g.ctx.overlay_class = held;
    run_step(kMeleeClassStep);
    EXPECT_EQ(drops, (std::vector<bool>{false, true, true}));
    const std::string trace = g.trace();
    EXPECT_EQ(count_of(trace, "event=overlay-anim-class"), 2u) << trace;
    EXPECT_EQ(count_of(trace, " event=overlay-anim-class stage=\"direct-load-failed\" result=unavailable loadReturned=0 loadLive=1 "
                              "classMetaLive=1 rooted=0 classHandle=77 name=\"none\""),
              1u)
        << trace;
    EXPECT_EQ(count_of(trace, " event=overlay-anim-class stage=\"cache-live\" result=cached loadReturned=1 loadLive=1 classMetaLive=1 "
                              "rooted=1 classHandle=77 name=\"ABP_VekMPRemoteMeleeOverlay_C\""),
              1u)
        << trace;

    // An attack's sequence loaded on demand is the call's one load.
    std::size_t index = 0;
    while (index < kAttackMontages.size() && (kAttackMontages[index].two_handed != 0 || kAttackMontages[index].montage == nullptr)) ++index;
    ASSERT_LT(index, kAttackMontages.size());
    g.record.actionType = kActionAttack;
    g.record.actionWeapon = 1;
    g.record.montageId = kAttackMontages[index].id;
    request_melee_preload_step(g.ctx, g.record, 5, 0.0);
    update_remote_melee_overlay(g.ctx, g.record);
    EXPECT_TRUE(is_live_object(g.presentation.melee_assets.attack_sequences[index]));
    EXPECT_EQ(q.next_step, 5) << "no step in the call that loaded the attack sequence";
    g.record.actionType = 0;

    // A two-handed attack that cannot load: the pass ends without the two-handed flag.
    VekSim::sim_asset_gate(untrained_attack_path(true, 2).path, true, 0);
    request_melee_preload_step(g.ctx, g.record, 0, 0.0);
    for (int i = 0; i < 60 && q.passes < 1; ++i) {
        g.advance(100);
        update_remote_melee_overlay(g.ctx, g.record);
    }
    VekSim::clear_sim_asset_gates();
    ASSERT_EQ(q.passes, 1);
    EXPECT_TRUE(entry_loaded(g.presentation.combat_assets.attacks_1h[2]));
    EXPECT_FALSE(q.two_hand_ready);
}

TEST(RemoteOverlayTables, DrawSheathEntriesAndPickupProfiles) {
    struct Case {
        std::uint8_t kind;
        bool drawing;
        const char16_t* path;
        std::int32_t ms;
    };
    for (const Case& c : {Case{1, true, u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Draw/Untrained/A_Man_S1H_Un_Draw.A_Man_S1H_Un_Draw", 1233},
                          Case{4, false, u"/Game/AnimLibrary/Humanoid/Man/Items/Axe2H/Draw/Untrained/A_Man_A2H_Un_ShelveBack.A_Man_A2H_Un_ShelveBack", 2367},
                          Case{5, true, u"/Game/AnimLibrary/Humanoid/Man/Items/Mace1H/Draw/Trained/A_Man_M1H_Tr_Draw.A_Man_M1H_Tr_Draw", 1233},
                          Case{7, true, u"", 900}}) {
        const DrawSheathEntry entry = draw_sheath_sequence_entry(c.kind, c.drawing);
        EXPECT_EQ(entry.path, c.path) << int(c.kind);
        EXPECT_EQ(entry.duration_ms, c.ms) << int(c.kind);
    }
    struct Pick {
        std::uint32_t index;
        double t;
        float expected;
    };
    for (const Pick& c : {Pick{2, 1.0, 1.25f}, Pick{2, 1.4, 1.5f}, Pick{3, 1.0, 1.0f}, Pick{3, 2.0, 1.5f}, Pick{0, 0.2, 0.5f},
                          Pick{0, 0.5, 1.11f}, Pick{12, 0.5, -1.0f}}) {
        EXPECT_NEAR(pickup_overlay_time(c.index, c.t), c.expected, 1e-4) << c.index << " at " << c.t;
    }
    EXPECT_NEAR(pickup_overlay_alpha(40, 1500), 0.5f, 1e-5);
    EXPECT_NEAR(pickup_overlay_alpha(1440, 1500), 0.5f, 1e-5);
    EXPECT_EQ(pickup_overlay_alpha(1500, 1500), 0.0f);
    EXPECT_EQ(pickup_overlay_alpha(500, 1500), 1.0f);
}

}  // namespace

namespace {

template <std::size_t N, typename T>
void put_field(MessageCopy<N>& m, std::size_t at, T value) {
    std::memcpy(m.data() + at, &value, sizeof value);
}

}  // namespace

// A drawn bow's aim and a readied rune's idle play on the overlay's upper body from the pose
// samples (keys tagged 'R' and 'M'), over the running legs; a bow pose takes the action.
TEST(RemoteLayeredPoses, BowAimAndRuneIdlePlayOnTheUpperBodyOverTheLegs) {
    RemoteFixture f("enet");
    f.ctx.local_pawn = f.world->pawn();
    Runner run{f};
    stand_loaded(f, run);
    for (int i = 0; i < 60; ++i) {
        f.advance(100);
        preload_ranged_visual_classes(f.ctx, f.record);
        for (int k = 0; k < 3; ++k) {
            f.advance(40);
            preload_magic_assets(f.ctx);
        }
    }
    RemotePlayerState& r = f.record;
    // The bow drawn (the ranged sync), aiming: a looping aim action as the ranged presentation
    // writes it.
    put_field(r.ranged_sync, 7, std::uint32_t{7});
    r.ranged_sync[51] = 7;
    r.ranged_sync[55] = 0x83;
    MessageCopy<91> aim{};
    reset_ranged_record(aim);
    put_field(aim, 7, std::uint32_t{7});
    put_field(aim, 11, std::uint32_t{20});
    aim[39] = 7;
    aim[40] = kRangedAiming;
    aim[41] = 1;
    ASSERT_TRUE(apply_remote_ranged_animation(f.ctx, r, aim, false));
    run.ticks(30, 320.0);
    OverlayView v = overlay_view(f);
    ASSERT_TRUE(v.overlay);
    EXPECT_EQ(f.presentation.of(7).overlay.slot, 4 + 96);
    EXPECT_EQ(v.upper, u"A_Man_Bow_N_Aim_Idle");
    EXPECT_GT(v.upper_alpha, 0.9f);
    EXPECT_GT(v.blend_x, 0.9f) << "the legs keep running under the aim";
    EXPECT_TRUE(r.visualActive && r.visualLayeredWithLocomotion);
    EXPECT_EQ(f.presentation.melee_assets.layer_status, u"remote-layered-ranged-playing");
    OverlayPoseRequest q;
    ASSERT_TRUE(build_ranged_action_request(f.ctx, r, remote_tick_ms(), q));
    RemoteRangedPoseSample sample;
    ASSERT_TRUE(sample_remote_ranged_pose(f.ctx, r, remote_tick_ms(), sample));
    EXPECT_EQ(q.key, (sample.key * 0x100000001b3ull) ^ 0x5200000000000000ull);
    EXPECT_EQ(f.presentation.of(7).overlay.key, q.key);
    EXPECT_TRUE(q.takes_action);

    // The bow put away and a rune readied, no action: the rune's ready idle, not taking anything.
    reset_remote_action_state(f.ctx, r);
    reset_ranged_record(aim);
    std::memset(r.ranged_sync.data() + 7, 0, r.ranged_sync.size() - 7);
    put_field(r.weapon_loadout, 7, std::uint32_t{7});
    put_field(r.weapon_loadout, 23, std::uint16_t{5});
    put_field(r.weapon_loadout, 27, std::uint16_t{2});
    auto& rune = r.items.spell.rune;
    rune.state = 2;
    rune.revision = 3;
    rune.spell = 5;
    rune.start_ms = remote_tick_ms();
    run.ticks(30, 320.0);
    v = overlay_view(f);
    EXPECT_EQ(v.upper, u"A_Man_IdleScrollRune");
    EXPECT_EQ(f.presentation.of(7).overlay.slot, 2 + 32);
    ASSERT_TRUE(build_montage_action_request(f.ctx, r, remote_tick_ms(), q));
    EXPECT_FALSE(q.takes_action);
    RemoteActionPoseSample rune_sample;
    ASSERT_TRUE(sample_remote_action_pose(f.ctx, r, remote_rune_transition(r), remote_tick_ms(), rune_sample));
    EXPECT_EQ(q.key, (rune_sample.key * 0x100000001b3ull) ^ 0x4D00000000000000ull);
    EXPECT_EQ(f.presentation.of(7).overlay.key, q.key);
    EXPECT_EQ(f.presentation.melee_assets.layer_status, u"remote-layered-magic-playing");
    // A ready idle gives way while the rune's draw plays.
    start_action(f, kActionEquip, 1, 9, 90);
    EXPECT_FALSE(build_montage_action_request(f.ctx, r, remote_tick_ms(), q));
    // In combat stance with the spell the ready idle takes the upper body.
    start_action(f, kActionCombatStance, 1, 9, 91);
    ASSERT_TRUE(build_montage_action_request(f.ctx, r, remote_tick_ms(), q));
    EXPECT_TRUE(q.takes_action);
    EXPECT_FALSE(q.cast);
    // A cast of the spell that shows no cast pose of its own: the ready idle gives way too.
    start_action(f, kActionCast, 1, 9, 92);
    EXPECT_FALSE(build_montage_action_request(f.ctx, r, remote_tick_ms(), q));
    // A running action no pose is for (a block with the rune) shows nothing, not the rune's idle.
    start_action(f, kActionBlock, 1, 9, 93);
    EXPECT_FALSE(apply_remote_melee_overlay(f.ctx, r, mesh_of(f), 0.0, false, remote_tick_ms(), 100));
}
