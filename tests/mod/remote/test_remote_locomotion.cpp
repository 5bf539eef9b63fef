// The animation pass of a proxy against the simulated game: ground overlay binding and feed,
// ladder step sequences, binding drops, the heartbeat and its watchdogs, the pickup preload
// pacing and the lookup of loaded animations.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <regex>
#include <vector>

#include "mod/base/state_resets.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/action_tables.hpp"
#include "mod/local/pickup_trace.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_animation_pass.hpp"
#include "mod/remote/remote_asset_preload.hpp"
#include "mod/remote/remote_diagnostics.hpp"
#include "mod/remote/remote_locomotion.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/scripted_props/scripted_props.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

// Walking along +x at the speed, a snapshot every third tick.
void walk(RemoteFixture& f, int ticks, double speed, double& x) {
    for (int i = 0; i < ticks; ++i) {
        x += speed * 0.016;
        if (i % 3 == 0) f.receive({{x, 0, 90}, {speed, 0, 0}, 0.0, 2, 1, speed >= 300 ? "Run" : "Walk"});
        tick(f);
    }
}

UObject* mesh_of(RemoteFixture& f) { return find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor)); }

TEST(RemoteGroundOverlay, WalkingProxyBindsTheOverlayClassStepByStepAndFeedsItEveryTick) {
    RemoteFixture f("enet");
    double x = 0;
    f.receive({{x, 0, 90}, {150, 0, 0}, 0.0, 2, 1, "Walk"});
    // One binding step per tick from the spawning tick on: quiesce the mesh, set the class, feed
    // the instance.
    std::vector<int> phases;
    for (int i = 0; i < 4; ++i) {
        tick(f);
        phases.push_back(f.presentation.of(7).overlay.phase);
    }
    EXPECT_EQ(phases, (std::vector<int>{1, 2, 3, 3})) << f.trace();
    UObject* instance = get_anim_instance(mesh_of(f));
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->GetClassPrivate()->GetPathName(), kOverlayAnimClassPath);
    EXPECT_EQ(f.record.overlay_status_text, u"ground-resident");
    EXPECT_TRUE(std::regex_search(
        f.trace(), std::regex("tickMs=[0-9]+ tickMs=[0-9]+ event=locomotion-handover player=7 path=overlay reason=\"overlay-owns-mesh\"")))
        << f.trace();

    walk(f, 120, 150, x);
    auto vars = E::fields(instance);
    const double smoothed = f.presentation.of(7).locomotion.smoothed_speed;
    EXPECT_NEAR(smoothed, 150, 8);
    EXPECT_NEAR(vars.get<float>(u"VekMPBlendX"), 1.0f, 1e-6);
    EXPECT_NEAR(vars.get<float>(u"VekMPBlendY"), static_cast<float>(smoothed), 1e-3);
    EXPECT_EQ(vars.get<float>(u"VekMPPlayRate"), 1.0f);
    EXPECT_EQ(vars.get<UObject*>(u"VekMPBlendSpace")->GetName(), u"BS_Man_N_WalkRun_F");
    EXPECT_EQ(f.record.gait_name, "Walk");
    // Running at 472.5: the walk-run axis stops at 350 and the play rate at 1.35.
    walk(f, 120, 472.5, x);
    EXPECT_EQ(vars.get<float>(u"VekMPBlendY"), 350.0f);
    EXPECT_NEAR(vars.get<float>(u"VekMPPlayRate"), 1.35f, 0.01f);
    EXPECT_EQ(f.record.gait_name, "Run");
    // The proxy is shown with the overlay bound.
    EXPECT_FALSE(E::fields(static_cast<UObject*>(f.record.proxy_actor)).get_bool(u"bHidden"));
    EXPECT_TRUE(f.record.visual_ready);
}

// A proxy that becomes ready counts as newly ready while the dispatcher counts proxy updates in
// its current second, and not without them.
TEST(RemoteGroundOverlay, ANewlyReadyProxyIsCountedWhileProxyUpdatesAreCounted) {
    for (const std::uint32_t updates : {0u, 2u}) {
        RemoteFixture f("enet");
        std::uint32_t counter = updates;
        f.ctx.proxy_updates = &counter;
        double x = 0;
        for (int i = 0; i < 20 && !f.record.visual_ready; ++i) walk(f, 6, 150, x);
        ASSERT_TRUE(f.record.visual_ready) << updates;
        EXPECT_EQ(f.presentation.newly_ready, updates != 0 ? 1u : 0u) << updates;
    }
}

// Each pass runs the hand-domain check that opens the weapon sound update (the sound update lives
// below this folder and cannot make the call) and offers the combat dump after its work.
TEST(RemoteGroundOverlay, EachPassChecksTheHandDomainAndOffersTheCombatDump) {
    RemoteFixture f("enet");
    int dumps = 0;
    f.ctx.write_combat_debug = [&] { ++dumps; };
    f.record.hand_action_status = u"unchecked";
    double x = 0;
    walk(f, 12, 150, x);
    ASSERT_GT(f.record.animation_pass_count, 0u);
    EXPECT_NE(f.record.hand_action_status, u"unchecked");
    EXPECT_GT(dumps, 0);
}

// A settled feed skips the class checks of the instance it fed last and the writes of values its
// variables already hold; each thing those checks stand for still takes effect on the next tick.
TEST(RemoteGroundOverlay, SettledFeedStillSeesANewOverlayClassTablesBoundElsewhereAndOtherWriters) {
    enum class Change { OtherWriter, OverlayClass, GroundTable, CrouchTable };
    for (const Change change : {Change::OtherWriter, Change::OverlayClass, Change::GroundTable, Change::CrouchTable}) {
        SCOPED_TRACE(static_cast<int>(change));
        RemoteFixture f("enet");
        double x = 0;
        walk(f, 30, 150, x);
        GroundOverlayBinding& overlay = f.presentation.of(7).overlay;
        ASSERT_EQ(overlay.phase, 3);
        UObject* mesh = mesh_of(f);
        UObject* instance = get_anim_instance(mesh);
        ASSERT_EQ(overlay.fed_instance, instance);
        auto vars = E::fields(instance);
        vars.set<float>(u"VekMPBlendX", 0.25f);
        vars.set<float>(u"VekMPCrouchAlpha", 0.5f);
        // Tables of the same size bound to the mesh's class, as another proxy's feed would leave them.
        std::array<const char16_t*, 15> kMeshNames;
        kMeshNames.fill(u"bVisible");
        UObject* ground = vars.get<UObject*>(u"VekMPBlendSpace");
        ASSERT_NE(ground, nullptr);
        // Another presenter's values on the layers the ground feed keeps at rest.
        vars.set<float>(u"VekMPFullBodyAlpha", 0.7f);
        vars.set<float>(u"VekMPUpperBodyAlpha", 0.6f);
        vars.set<std::uint8_t>(u"RootMotionMode", 0);
        vars.set<UObject*>(u"VekMPBlendSpace", mesh);
        switch (change) {
            case Change::OtherWriter:
                break;
            case Change::OverlayClass:
                // Another class is the overlay now: the instance of the old one is bound again.
                f.ctx.overlay_class = static_cast<RC::Unreal::UClass*>(
                    load_object_by_soft_path(u"/Game/VekMP/Animation/ABP_VekMPRemoteBowVisual.ABP_VekMPRemoteBowVisual_C"));
                ASSERT_NE(f.ctx.overlay_class, nullptr);
                break;
            case Change::GroundTable:
                ASSERT_TRUE(bind_class_properties(f.presentation.ground_overlay_variables, mesh, std::span(kMeshNames).first(9)));
                break;
            case Change::CrouchTable:
                ASSERT_TRUE(bind_class_properties(f.presentation.crouch_variables, mesh, kMeshNames));
                break;
        }
        walk(f, 1, 150, x);
        if (change == Change::OverlayClass) {
            EXPECT_NE(overlay.phase, 3);
            EXPECT_NE(f.record.overlay_status_text, u"ground-resident");
            EXPECT_EQ(vars.get<float>(u"VekMPBlendX"), 0.25f);
            continue;
        }
        EXPECT_EQ(f.record.overlay_status_text, u"ground-resident");
        EXPECT_EQ(vars.get<float>(u"VekMPBlendX"), 1.0f);
        EXPECT_EQ(vars.get<float>(u"VekMPFullBodyAlpha"), 0.0f);
        EXPECT_EQ(vars.get<float>(u"VekMPUpperBodyAlpha"), 0.0f);
        EXPECT_EQ(vars.get<std::uint8_t>(u"RootMotionMode"), 1);
        EXPECT_EQ(vars.get<UObject*>(u"VekMPBlendSpace"), ground);
        EXPECT_EQ(vars.get<float>(u"VekMPCrouchAlpha"), 0.0f);
    }
}

// The game replaced the settled overlay's instance: the feed tests the new one in full and binds
// the overlay class again instead of feeding the single-node instance.
TEST(RemoteGroundOverlay, SettledFeedBindsAgainWhenTheInstanceIsReplaced) {
    RemoteFixture f("enet");
    double x = 0;
    walk(f, 30, 150, x);
    ASSERT_EQ(f.presentation.of(7).overlay.phase, 3);
    UObject* mesh = mesh_of(f);
    UObject* before = get_anim_instance(mesh);
    ASSERT_TRUE(set_animation_mode(mesh, 1));
    ASSERT_NE(get_anim_instance(mesh), before);
    EXPECT_TRUE(bind_remote_ground_overlay(f.ctx, f.record, mesh, true, false));
    EXPECT_EQ(f.presentation.of(7).overlay.phase, 1);
    EXPECT_EQ(f.record.overlay_status_text, u"ground-mesh-quiesced");
    EXPECT_EQ(f.presentation.of(7).overlay.rebinds, 1u);
}

TEST(RemoteGroundOverlay, MissingInstanceFailsAndTheBlendSpaceTakesOver) {
    RemoteFixture f("enet");
    // A class that is not an anim instance never gets an instance.
    f.ctx.overlay_class = VekSim::find_class(u"/Script/Engine.StaticMesh");
    double x = 0;
    for (int i = 0; i < 12 && f.presentation.of(7).overlay.phase != 0xFF; ++i) walk(f, 1, 150, x);
    ASSERT_EQ(f.presentation.of(7).overlay.phase, 0xFF);
    EXPECT_EQ(count_of(read_text(f.runtime.path / "equipment-presentation.log"), "stage=ground-anim-instance-missing player=7"), 1u);
    walk(f, 12, 150, x);
    walk(f, 30, 150, x);
    EXPECT_NE(f.trace().find("path=blendspace reason=\"overlay-gave-up\""), std::string::npos);
    const LocomotionState& l = f.presentation.of(7).locomotion;
    EXPECT_EQ(l.blend_space_initialized, 1);
    EXPECT_EQ(l.active_mode, 0);
    UObject* instance = get_anim_instance(mesh_of(f));
    ASSERT_TRUE(is_single_node_instance(instance));
    EXPECT_EQ(E::fields(instance).get<UObject*>(u"CurrentAsset")->GetName(), u"BS_Man_N_WalkRun_F");
    EXPECT_GT(E::fields(instance).get<int>(u"BlendSpacePositionWrites"), 0);
    EXPECT_EQ(f.presentation.combat_stage().find(u"quiesce-watchdog"), std::u16string::npos);
}

TEST(RemoteGroundOverlay, ReleasedMidBindingItResumesTheMeshAndTheWatchdogStaysQuiet) {
    RemoteFixture f("enet");
    double x = 0;
    walk(f, 1, 150, x);
    ASSERT_EQ(f.presentation.of(7).overlay.phase, 1);  // the mesh is quiesced
    ASSERT_TRUE(f.presentation.of(7).locomotion.mesh_paused);
    reset_remote_locomotion_overlay(f.ctx, f.record, false);
    EXPECT_FALSE(f.presentation.of(7).locomotion.mesh_paused);
    EXPECT_FALSE(E::fields(mesh_of(f)).get_bool(u"bPauseAnims"));
}

// The overlay reset keeps a bound overlay on the ground only while the mesh still runs the mod's
// overlay instance and a paused mesh resumes; otherwise it unbinds ("idle"). Either way the slot is
// freed and the pause forgotten.
TEST(RemoteGroundOverlay, TheResetKeepsOnlyAUsableOverlayResident) {
    enum class Change { None, OtherClass, NoInstance, ResumeFails };
    struct Case {
        const char* what;
        Change change;
        bool keep_resident;
        bool resident;
    } cases[] = {
        {"the overlay's instance", Change::None, true, true},
        {"not asked to stay", Change::None, false, false},
        {"an instance of another class", Change::OtherClass, true, false},
        {"no instance on the mesh", Change::NoInstance, true, false},
        {"a resume that fails", Change::ResumeFails, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoteFixture f("enet");
        double x = 0;
        walk(f, 4, 150, x);
        GroundOverlayBinding& overlay = f.presentation.of(7).overlay;
        ASSERT_EQ(overlay.phase, 3) << f.trace();
        UObject* mesh = mesh_of(f);
        overlay.slot = 5;
        overlay.mesh_paused = true;
        overlay.pause_ms = 9.0;
        RC::Unreal::UFunction* tick_switch = mesh->GetFunctionByNameInChain(u"SetComponentTickEnabled");
        ASSERT_NE(tick_switch, nullptr);
        switch (c.change) {
            case Change::None: break;
            case Change::OtherClass:
                E::fields(mesh).set<UObject*>(u"AnimScriptInstance", RC::Unreal::NewObject(mesh, VekSim::find_class(u"/Script/Engine.AnimInstance")));
                break;
            case Change::NoInstance: E::fields(mesh).set<UObject*>(u"AnimScriptInstance", nullptr); break;
            case Change::ResumeFails: tick_switch->SetFailureMode(RC::Unreal::EFunctionFailure::Throw); break;
        }
        reset_remote_locomotion_overlay(f.ctx, f.record, c.keep_resident);
        tick_switch->SetFailureMode(RC::Unreal::EFunctionFailure::None);
        EXPECT_EQ(overlay.slot, 0xFF);
        EXPECT_FALSE(overlay.mesh_paused);
        EXPECT_EQ(overlay.pause_ms, 0.0);
        EXPECT_EQ(overlay.phase, c.resident ? 3 : 0);
        EXPECT_EQ(overlay.mesh, c.resident ? mesh : nullptr);
        EXPECT_EQ(overlay.bound_tick, c.resident ? f.ctx.mod_tick : 0u);
        EXPECT_EQ(f.record.overlay_status_text, c.resident ? u"ground-resident" : u"idle");
    }
}

// Ending an action releases the props of its scripted visual (by the visual's revision), takes
// the layers off the overlay (which stays bound on the ground) and clears the action fields.
TEST(RemoteGroundOverlay, EndingAnActionReleasesItsScriptedPropsAndTheOverlayLayers) {
    for (const bool scripted : {true, false}) {
        SCOPED_TRACE(scripted ? "a scripted visual" : "an attack");
        RemoteFixture f("enet");
        double x = 0;
        walk(f, 4, 150, x);
        ASSERT_EQ(f.presentation.of(7).overlay.phase, 3) << f.trace();
        UObject* instance = get_anim_instance(mesh_of(f));
        auto vars = E::fields(instance);
        for (const char16_t* alpha : {u"VekMPFullBodyAlpha", u"VekMPReadyAlpha", u"VekMPReadyFullBodyAlpha", u"VekMPUpperBodyAlpha"})
            vars.set<float>(alpha, 1.0f);
        GroundOverlayBinding& overlay = f.presentation.of(7).overlay;
        overlay.key = 0x53000000000001ull;
        overlay.slot = 22;
        overlay.action_id = 12;
        RemotePlayerState& r = f.record;
        r.actionType = scripted ? 0 : kActionAttack;
        r.visualEventId = r.actionId = 12;
        r.scriptedVisualActive = scripted;
        r.visualActive = r.visualLayeredWithLocomotion = true;
        r.recoveryToLocomotion = true;
        r.hitReactionKind = 2;
        r.hitDirection = 1;
        r.hitSurface = 3;
        r.playing_montage = instance;
        {
            auto& queue = scripted_prop_release_queue();
            std::lock_guard guard(queue.mutex);
            queue.pairs.clear();
        }
        reset_remote_action_state(f.ctx, r);
        {
            auto& queue = scripted_prop_release_queue();
            std::lock_guard guard(queue.mutex);
            using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
            EXPECT_EQ(queue.pairs, (scripted ? Pairs{{7u, 12u}} : Pairs{}));
            queue.pairs.clear();
        }
        for (const char16_t* alpha : {u"VekMPFullBodyAlpha", u"VekMPReadyAlpha", u"VekMPReadyFullBodyAlpha", u"VekMPUpperBodyAlpha"})
            EXPECT_EQ(vars.get<float>(alpha), 0.0f) << ascii_text(alpha);
        EXPECT_EQ(overlay.phase, 3) << "the overlay stays on the ground";
        EXPECT_EQ(overlay.key, 0u);
        EXPECT_EQ(overlay.action_id, 0u);
        EXPECT_EQ(r.overlay_status_text, u"ground-resident");
        EXPECT_FALSE(r.visualActive || r.visualLayeredWithLocomotion || r.scriptedVisualActive || r.recoveryToLocomotion);
        EXPECT_EQ(r.hitReactionKind + r.hitDirection + r.hitSurface, 0);
        EXPECT_EQ(r.actionType, 0);
        EXPECT_EQ(r.visualEventId, 0u);
        EXPECT_EQ(r.playing_montage, nullptr);
    }
}

// A stop the snapshot application saw in the positions (a reference sample found and the velocity
// held at rest) brings the proxy's walk to a halt at once; without it the speed eases down.
TEST(RemoteLocomotion, AStopSeenInThePositionsHaltsTheWalkAtOnce) {
    for (const bool intent : {true, false}) {
        SCOPED_TRACE(intent ? "the position intent reports a stop" : "no position intent");
        RemoteFixture f("enet");
        double x = 0;
        walk(f, 90, 150, x);
        ASSERT_GT(f.presentation.of(7).locomotion.smoothed_speed, 100.0);
        f.receive({{x, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
        f.record.reference_found = f.record.velocity_held = intent;
        f.record.velocity_derived = false;
        tick(f);
        const double after = f.presentation.of(7).locomotion.smoothed_speed;
        if (intent) {
            EXPECT_EQ(after, 0.0);
        } else {
            EXPECT_GT(after, 0.0);
        }
    }
}

// The blendspace path of a domain off the ground: one binding step per tick however often it is
// called, the asset asked for at most once a second, the speed smoothed at its rising and falling
// rates, and a proxy without a mesh forgets its binding.
TEST(RemoteLocomotion, ABlendspaceDomainBindsStepByStepAndSmoothsItsSpeed) {
    RemoteFixture f("enet");
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    tick(f);
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
    ASSERT_NE(mesh, nullptr);
    f.record.animationPassArmed = false;  // the locomotion calls below are the only ones
    LocomotionState& l = f.presentation.of(7).locomotion;
    f.record.anim_state = 2;  // swimming: domain 2, a blendspace
    const auto call = [&](double speed, bool moving) { update_remote_locomotion(f.ctx, f.record, mesh, speed, moving); };
    const auto next_tick = [&](std::uint64_t ms = 16) {
        f.advance(ms);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
    };

    // The asset missing: one load a second.
    const std::u16string swim = kLocomotionDomainTable[2].path;
    VekSim::sim_asset_gate(swim, true, 0);
    for (int i = 0; i < 5; ++i) {
        next_tick(100);
        call(0.0, false);
    }
    EXPECT_EQ(VekSim::sim_asset_gate_refusals(swim), 1);
    VekSim::sim_asset_gate(swim, false, 0);
    next_tick(600);

    // Two calls a tick still bind one stage a tick.
    std::vector<int> stages;
    for (int i = 0; i < 5; ++i) {
        next_tick();
        call(0.0, false);
        call(0.0, false);
        stages.push_back(l.init_stage);
    }
    EXPECT_EQ(stages, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(l.blend_space_initialized, 1);

    // An instance that is no longer the bound one drops the binding; the load starts again on the
    // next tick, not on a second call of the same tick (even one a second later).
    f.record.remote_anim_instance = nullptr;
    call(0.0, false);
    EXPECT_EQ(l.blend_space_initialized, 0);
    f.advance(1100);
    call(0.0, false);
    EXPECT_EQ(l.init_stage, 0) << "stage 0 ran twice in one tick";
    next_tick();
    call(0.0, false);
    EXPECT_EQ(l.init_stage, 1);
    for (int i = 0; i < 4; ++i) {
        next_tick();
        call(0.0, false);
    }
    ASSERT_EQ(l.blend_space_initialized, 1);

    // Rising at 22/s, falling at 30/s.
    l.smoothed_speed = 0.0;
    l.last_update_ms = remote_now_ms();
    next_tick(50);
    call(300.0, true);
    EXPECT_NEAR(l.smoothed_speed, 300.0 * (1.0 - std::exp(-0.05 * 22.0)), 0.01);
    const double before = l.smoothed_speed;
    next_tick(50);
    call(0.0, false);
    EXPECT_NEAR(l.smoothed_speed, before * std::exp(-0.05 * 30.0), 0.01);

    // No mesh: the binding is forgotten.
    update_remote_locomotion(f.ctx, f.record, nullptr, 0.0, false);
    EXPECT_EQ(l.blend_space_initialized, -1);
    EXPECT_EQ(l.pending_mode, -1);
    EXPECT_EQ(l.active_mode, -1);
}

// The domain each movement state asks for off the ground (state, the snapshot's action and climb
// fields, the vertical speed).
TEST(RemoteLocomotion, TheDomainFollowsTheMovementStateActionAndClimb) {
    RemoteFixture f("enet");
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    tick(f);
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
    ASSERT_NE(mesh, nullptr);
    f.record.animationPassArmed = false;
    const LocomotionState& l = f.presentation.of(7).locomotion;
    struct Case {
        const char* name;
        std::uint8_t state, action, climb;
        std::uint32_t bits;
        double vertical;
        int domain;
    } cases[] = {
        {"swimming", 2, 0, 0, 0, 0.0, 2},
        {"diving (12)", 12, 0, 0, 0, 0.0, 2},
        {"falling", 3, 0, 0, 0, 0.0, 1},
        {"walking with the jump action", 1, 5, 0, 0, 0.0, 1},
        {"wall climb still", 11, 0, 0, 0, 0.0, 12},
        {"wall climb rising at 20", 11, 0, 0, 0, 20.0, 13},
        {"wall climb flagged down", 11, 0, 0, 1u << 3, 0.0, 14},
        {"traversal step-up", 5, 0, 0, 0, 0.0, 9},
        {"traversal reach (action 2)", 5, 2, 0, 0, 0.0, 10},
        {"traversal reach (climb 13)", 6, 0, 13, 0, 0.0, 10},
        {"traversal vault (climb 4)", 5, 0, 4, 0, 0.0, 11},
        {"traversal vault (climb 5)", 6, 0, 5, 0, 0.0, 11},
    };
    for (const Case& c : cases) {
        f.record.anim_state = c.state;
        f.record.movement_flags = static_cast<std::uint16_t>(c.bits | (static_cast<std::uint32_t>(c.action) << 5) | (static_cast<std::uint32_t>(c.climb) << 9));
        f.record.velocity_z = c.vertical;
        f.advance(16);
        ++f.ctx.mod_tick;
        update_remote_locomotion(f.ctx, f.record, mesh, 0.0, false);
        EXPECT_EQ(l.pending_mode, c.domain) << c.name;
    }
}

// On a ladder a quiet snapshot keeps the last climbing direction for 100 ms, then drops it.
TEST(RemoteLocomotion, AQuietLadderSnapshotKeepsTheDirectionFor100Ms) {
    RemoteFixture f("enet");
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    tick(f);
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
    ASSERT_NE(mesh, nullptr);
    f.record.animationPassArmed = false;
    const LocomotionState& l = f.presentation.of(7).locomotion;
    const auto step = [&](std::uint16_t flags, std::uint64_t ms) {
        f.record.anim_state = 9;
        f.record.movement_flags = flags;
        f.record.velocity_z = 0.0;
        f.advance(ms);
        ++f.ctx.mod_tick;
        update_remote_locomotion(f.ctx, f.record, mesh, 0.0, false);
    };
    step(1u << 2, 16);
    ASSERT_EQ(l.ladder_direction, 1);
    step(0, 50);
    EXPECT_EQ(l.ladder_direction, 1) << "kept 50 ms after the last climbing snapshot";
    step(0, 60);
    EXPECT_EQ(l.ladder_direction, 0) << "dropped 110 ms after it";
}

// The ground pose that takes the mesh without an action forgets the layered action it showed before.
TEST(RemoteGroundOverlay, TheGroundPoseDropsTheLayeredAction) {
    RemoteFixture f("enet");
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    tick(f);
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
    ASSERT_NE(mesh, nullptr);
    for (int i = 0; i < 40 && f.record.overlay_status_text != u"ground-resident"; ++i) {
        if (i % 3 == 0) f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
        tick(f, 50);
    }
    ASSERT_EQ(f.record.overlay_status_text, u"ground-resident");
    GroundOverlayBinding& overlay = f.presentation.of(7).overlay;
    overlay.action_id = 99;
    overlay.sequence_index = 3;
    f.advance(16);
    ++f.ctx.mod_tick;
    EXPECT_TRUE(bind_remote_ground_overlay(f.ctx, f.record, mesh, false, false));
    EXPECT_EQ(overlay.action_id, 0u);
    EXPECT_EQ(overlay.sequence_index, 0xFF);
}

TEST(RemoteLocomotion, LadderClimbPlaysStepSequencesAtTheClimbRate) {
    struct Row {
        double vertical;
        double step_ms;
    };
    for (const Row row : {Row{74.15270304176642, 466.66667}, Row{200, 291.67}, Row{20, 648.15}}) {
        RemoteFixture f("enet");
        double z = 90;
        std::vector<int> domains;
        for (int i = 0; i < 250; ++i) {  // 4 s
            z += row.vertical * 0.016;
            if (i % 3 == 0) f.receive({{0, 0, z}, {0, 0, row.vertical}, 0.0, 1u << 2, 9, "Idle"});
            tick(f);
            const int mode = f.presentation.of(7).locomotion.active_mode;
            if (mode >= 0 && (domains.empty() || domains.back() != mode)) domains.push_back(mode);
        }
        const LocomotionState& l = f.presentation.of(7).locomotion;
        // Climbing up from the right-hand idle: right-to-left and left-to-right steps alternate.
        ASSERT_GE(domains.size(), 3u);
        for (std::size_t i = 1; i < domains.size(); ++i) {
            EXPECT_TRUE(domains[i] == 5 || domains[i] == 6) << i;
            if (i > 1) {
                EXPECT_NE(domains[i], domains[i - 1]);
            }
        }
        // Each step binds over a few ticks and then lasts its step length.
        const double cycle = row.step_ms + 5 * 16.0;
        EXPECT_NEAR(static_cast<double>(l.ladder_completed_steps), 4000.0 / cycle, 1.5) << row.vertical;
        EXPECT_EQ(f.record.gait_name, "Ladder");
    }
}

TEST(RemoteAnimationPass, SwappedMeshDropsTheBindingWithMeshChanged) {
    RemoteFixture f("enet");
    double x = 0;
    walk(f, 10, 150, x);
    ASSERT_EQ(f.presentation.of(7).locomotion.sequence_state, 1);
    // The appearance replaces the character mesh component.
    auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
    UObject* old_mesh = mesh_of(f);
    ASSERT_TRUE(destroy_component(old_mesh));
    E::collect_garbage();
    VekSim::create_component(proxy, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"CharacterMesh0");
    walk(f, 1, 150, x);
    EXPECT_EQ(count_of(f.trace(), "event=anim-binding-stale player=7 reason=\"mesh-changed\" beforeUpdate=1"), 1u) << f.trace();
    EXPECT_EQ(f.record.overlay_status_text, u"binding-owner-lost");
    EXPECT_TRUE(f.record.animationPassArmed) << "the pass that dropped the binding runs again next tick";
    EXPECT_EQ(f.presentation.of(7).overlay.mesh, nullptr);
    EXPECT_EQ(f.presentation.of(7).overlay.instance, nullptr);
    // Bound again on the new mesh over the next ticks.
    walk(f, 8, 150, x);
    EXPECT_EQ(f.presentation.of(7).overlay.phase, 3);
    EXPECT_EQ(f.presentation.of(7).locomotion.bound_mesh, mesh_of(f));
    // Swapped again within the second: dropped again, but the stale line waits for the second to end.
    const std::uint32_t drops = f.presentation.of(7).diagnostics.binding_drops;
    ASSERT_TRUE(destroy_component(mesh_of(f)));
    E::collect_garbage();
    VekSim::create_component(proxy, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"CharacterMesh0");
    walk(f, 1, 150, x);
    EXPECT_EQ(f.presentation.of(7).diagnostics.binding_drops, drops + 1);
    EXPECT_EQ(count_of(f.trace(), "event=anim-binding-stale player=7"), 1u);
}

TEST(RemoteDiagnostics, HeartbeatOncePerSecondAndForcedRebindOfAnUnusableBinding) {
    RemoteFixture f("enet");
    f.ctx.overlay_class = nullptr;
    VekSim::sim_asset_gate(kGroundBlendSpacePath, true, 0);  // nothing can bind
    double x = 0;
    walk(f, 190, 150, x);  // about 3 s
    const std::string trace = f.trace();
    const std::size_t beats = count_of(trace, "event=locomotion-heartbeat player=7 ");
    EXPECT_GE(beats, 3u);
    EXPECT_LE(beats, 4u);
    EXPECT_NE(trace.find("bindingUsable=0 moving=1"), std::string::npos);
    // Each beat counts the passes since the one before.
    std::uint64_t runs = 0;
    const std::regex runs_field("animPassRunsLastSecond=([0-9]+)");
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), runs_field); it != std::sregex_iterator(); ++it) {
        EXPECT_GT(std::stoull((*it)[1]), 0u);
        runs += std::stoull((*it)[1]);
    }
    EXPECT_LE(runs, f.record.animation_pass_count);
    EXPECT_GT(runs, f.record.animation_pass_count / 2);
    // Unusable for 500 ms while moving: rebound by force, then at most every 2 s.
    EXPECT_GE(count_of(trace, "event=locomotion-rebind-forced player=7 forcedRebinds=1 watchdogDisabled=0"), 1u);
    EXPECT_LE(count_of(trace, "event=locomotion-rebind-forced"), 2u);
    VekSim::clear_sim_asset_gates();
}

// The trace lines' numbers read as printf's "%g" and addresses as "0x" and lowercase hex.
TEST(RemoteDiagnostics, NumberAndPointerTexts) {
    const std::pair<double, const char*> numbers[] = {
        {0.0, "0"}, {-0.0, "-0"}, {1.5, "1.5"}, {-2.25, "-2.25"}, {500.0, "500"}, {123456.7, "123457"},
        {999999.5, "1e+06"}, {1234567.0, "1.23457e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
        {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"}, {std::nan(""), "nan"},
    };
    for (const auto& [value, text] : numbers) EXPECT_EQ(number_text(value), text) << value;
    EXPECT_EQ(pointer_text(nullptr), "0x0");
    EXPECT_EQ(pointer_text(reinterpret_cast<const void*>(std::uintptr_t{0x7f00deadbeef})), "0x7f00deadbeef");
}

TEST(RemoteDiagnostics, ForcedRebindWaitsWhileAnActionOrALifeVisualMayHoldTheMesh) {
    struct Row {
        const char* what;
        bool pending, active, looped, knockdown;
        std::uint64_t received_ago_ms, duration_ms;
        bool rebinds;
    };
    const Row rows[] = {
        {"hit reaction received 1 s ago", true, false, false, false, 1000, 0, false},
        {"looped action playing", false, true, true, false, 5000, 0, false},
        {"action within its duration + 250 ms", false, true, false, false, 900, 800, false},
        {"transient knock-down", false, false, false, true, 5000, 0, false},
        {"pending action received 1.6 s ago", true, false, false, false, 1600, 0, true},
        {"no action", false, false, false, false, 0, 0, true},
    };
    for (const Row& row : rows) {
        RemoteFixture f("enet");
        f.ctx.overlay_class = nullptr;
        VekSim::sim_asset_gate(kGroundBlendSpacePath, true, 0);  // nothing can bind
        f.advance(2000);
        double x = 0;
        walk(f, 3, 150, x);
        ASSERT_NE(f.record.proxy_actor, nullptr);
        for (int i = 0; i < 50; ++i) {  // 800 ms of heartbeats alone, the binding unusable
            f.advance(16);
            x += 150 * 0.016;
            if (i % 3 == 0) f.receive({{x, 0, 90}, {150, 0, 0}, 0.0, 2, 1, "Walk"});
            const std::uint64_t now = remote_tick_ms();
            f.record.visualPending = row.pending;
            f.record.visualActive = row.active;
            f.record.actionType = kActionHitReact;
            f.record.actionFlags = row.looped ? 0x8 : 0;
            f.record.actionReceivedMs = f.record.actionStartMs = now - row.received_ago_ms;
            f.record.durationMs = static_cast<std::uint32_t>(row.duration_ms);
            f.record.transientKnockdown = row.knockdown;
            log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), false);
        }
        EXPECT_EQ(count_of(f.trace(), "event=locomotion-rebind-forced player=7") != 0, row.rebinds) << row.what << "\n" << f.trace();
        VekSim::clear_sim_asset_gates();
    }
}

// A binding step under way (a paused mesh, a ground overlay or overlay binding in its steps, an
// action binding in its steps) or a watchdog switched off keeps the forced rebind away; a forced
// rebind drops the overlay's pose and arms the pass.
TEST(RemoteDiagnostics, ForcedRebindWaitsForABindingUnderWayAndArmsThePass) {
    struct Row {
        const char* what;
        std::function<void(RemotePresentationRecord&)> set;
        bool rebinds;
        std::uint32_t forced_before = 0;  // forced rebinds already made
        bool disabled_after = false;
    };
    const Row rows[] = {
        {"nothing under way", [](RemotePresentationRecord&) {}, true},
        {"a seventh rebind", [](RemotePresentationRecord&) {}, true, 6, false},
        {"the eighth rebind switches the watchdog off", [](RemotePresentationRecord&) {}, true, 7, true},
        {"a paused mesh", [](RemotePresentationRecord& s) { s.locomotion.mesh_paused = true; }, false},
        {"a ground overlay step", [](RemotePresentationRecord& s) { s.locomotion.overlay_stage = 2; }, false},
        {"an overlay binding step", [](RemotePresentationRecord& s) { s.overlay.phase = 1; }, false},
        {"an action binding step", [](RemotePresentationRecord& s) { s.action.binding.init_phase = 2; }, false},
        {"the watchdog switched off", [](RemotePresentationRecord& s) { s.diagnostics.watchdog_disabled = true; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RemoteFixture f("enet");
        f.ctx.overlay_class = nullptr;
        VekSim::sim_asset_gate(kGroundBlendSpacePath, true, 0);  // nothing can bind
        f.advance(2000);
        double x = 0;
        walk(f, 3, 150, x);
        ASSERT_NE(f.record.proxy_actor, nullptr);
        RemotePresentationRecord& state = f.ctx.state(f.record);
        UObject* mesh = mesh_of(f);
        state.diagnostics.forced_rebinds = row.forced_before;
        bool armed_by_rebind = false;
        std::uint64_t unusable_from = 0, rebound_at = 0;
        for (int i = 0; i < 50; ++i) {  // 800 ms of heartbeats alone, the binding unusable
            f.advance(16);
            x += 150 * 0.016;
            if (i % 3 == 0) f.receive({{x, 0, 90}, {150, 0, 0}, 0.0, 2, 1, "Walk"});
            row.set(state);
            state.overlay.key = 0x4711;
            state.locomotion.bound_mesh = mesh;  // bound to the mesh without an instance: unusable
            state.locomotion.sequence_state = 1;
            f.record.last_animation_pass_ms = remote_tick_ms();  // no re-arm
            f.record.animationPassArmed = false;
            const std::uint32_t before = state.diagnostics.forced_rebinds;
            log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), false);
            if (unusable_from == 0 && state.diagnostics.unusable_since_ms != 0) unusable_from = state.diagnostics.unusable_since_ms;
            if (state.diagnostics.forced_rebinds != before && rebound_at == 0) {
                rebound_at = remote_tick_ms();
                armed_by_rebind = f.record.animationPassArmed;
                EXPECT_EQ(state.overlay.key, 0u) << "the overlay's pose dropped";
                EXPECT_EQ(state.locomotion.bound_mesh, nullptr) << "the binding cleared";
                EXPECT_EQ(state.locomotion.sequence_state, 0);
            }
        }
        EXPECT_EQ(count_of(f.trace(), "event=locomotion-rebind-forced player=7") != 0, row.rebinds) << f.trace();
        EXPECT_EQ(armed_by_rebind, row.rebinds);
        EXPECT_EQ(state.diagnostics.watchdog_disabled, row.disabled_after || row.what == std::string("the watchdog switched off"));
        if (row.rebinds) {
            EXPECT_GE(rebound_at, unusable_from + 500) << "unusable for 500 ms first";
            EXPECT_NE(f.trace().find("forcedRebinds=" + std::to_string(row.forced_before + 1) + " watchdogDisabled=" + (row.disabled_after ? "1" : "0")),
                      std::string::npos);
        }
        VekSim::clear_sim_asset_gates();
    }
}

// A moving player whose pass has been quiet for more than 299 ms is armed again and counted; the
// first 20 re-arms are logged with the quiet time, later ones only happen.
TEST(RemoteDiagnostics, AQuietPassOfAMovingPlayerIsReArmedAndOnlyTwentyAreLogged) {
    RemoteFixture f("enet");
    double x = 0;
    walk(f, 40, 150, x);
    PresentationDiagnostics& d = f.ctx.state(f.record).diagnostics;
    const auto heartbeat = [&](std::uint64_t quiet_ms) {
        f.advance(400);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
        f.record.animationPassArmed = false;
        f.record.last_animation_pass_ms = remote_tick_ms() - quiet_ms;
        log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), false);
    };
    heartbeat(299);
    EXPECT_FALSE(f.record.animationPassArmed) << "quiet for 299 ms";
    // A clock that went back: the last pass and the last beat lie ahead; both count as due.
    const std::size_t beats = count_of(f.trace(), "event=locomotion-heartbeat player=7 ");
    d.heartbeat_ms = remote_tick_ms() + 5000;
    f.record.last_animation_pass_ms = remote_tick_ms() + 5000;
    log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), false);
    EXPECT_EQ(count_of(f.trace(), "event=locomotion-heartbeat player=7 "), beats + 1);
    EXPECT_TRUE(f.record.animationPassArmed);
    EXPECT_NE(f.trace().find("event=anim-pass-rearmed player=7 rearms=1 quietMs=0 "), std::string::npos)
        << "a last pass ahead of the clock is no quiet time: " << f.trace();
    d.pass_rearms = 0;
    f.record.animationPassArmed = false;
    for (std::uint32_t i = 1; i <= 22; ++i) {
        heartbeat(300 + i);
        EXPECT_TRUE(f.record.animationPassArmed) << i;
        EXPECT_EQ(d.pass_rearms, i);
    }
    const std::string trace = f.trace();
    EXPECT_EQ(count_of(trace, "event=anim-pass-rearmed player=7 "), 21u) << "the clock's re-arm and 20 more";
    EXPECT_NE(trace.find("event=anim-pass-rearmed player=7 rearms=1 quietMs=301 bindingUsable="), std::string::npos) << trace;
    EXPECT_NE(trace.find("event=anim-pass-rearmed player=7 rearms=20 quietMs=320 "), std::string::npos) << trace;
}

// Moving, for the heartbeat: never while stale; with a reference sample, a derived move that is
// not a held stop; else the held or the remote speed above 5.
TEST(RemoteDiagnostics, HeartbeatMovingFollowsTheSnapshotIntentElseTheSpeeds) {
    struct Row {
        const char* what;
        bool stale, reference, derived, held;
        double held_speed, speed;
        bool moving;
    } rows[] = {
        {"a derived move", false, true, true, false, 0, 0, true},
        {"a derived move held at rest", false, true, true, true, 200, 200, false},
        {"no reference, a held speed", false, false, false, true, 10, 0, true},
        {"no reference, a remote speed", false, false, false, true, 0, 10, true},
        {"no reference, slow", false, false, false, false, 5, 5, false},
        {"stale", true, true, true, false, 200, 200, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RemoteFixture f("enet");
        double x = 0;
        walk(f, 40, 150, x);
        f.advance(1000);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
        f.record.snapshot_stale = row.stale;
        f.record.reference_found = row.reference;
        f.record.velocity_derived = row.derived;
        f.record.velocity_held = row.held;
        f.record.held_speed = row.held_speed;
        f.record.speed = row.speed;
        const std::size_t before = count_of(f.trace(), "event=locomotion-heartbeat player=7 ");
        log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), true);
        const std::string trace = f.trace();
        ASSERT_EQ(count_of(trace, "event=locomotion-heartbeat player=7 "), before + 1);
        const std::string last = trace.substr(trace.rfind("event=locomotion-heartbeat"));
        EXPECT_NE(last.find(std::string(" moving=") + (row.moving ? "1" : "0") + " "), std::string::npos) << last;
    }
}

// The pass's lines are looked at only when one of their values changed: each change makes its
// line due in that same pass, and only once.
TEST(RemoteDiagnostics, EachTraceLineIsDueThePassItsValueChanges) {
    RemoteFixture f("enet");
    double x = 0;
    walk(f, 40, 150, x);
    auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
    UObject* mesh = mesh_of(f);
    ASSERT_NE(mesh, nullptr);
    RemotePresentationRecord& state = f.ctx.state(f.record);
    const auto pass = [&] { trace_animation_pass(f.ctx, f.record, proxy, mesh); };
    pass();
    struct Row {
        const char* what;
        const char* line;
        std::function<void()> change;
    };
    const Row rows[] = {
        {"appearance stage", "event=armor player=7", [&] { f.record.identity.stage = u"a-stage-long-enough-to-need-more-room"; }},
        {"wanted armor", "event=armor player=7", [&] { ++f.record.identity.remote_armor_catalog_index; }},
        {"sequence mesh", "event=locomotion-mesh player=7", [&] { state.locomotion.bound_mesh = nullptr; }},
        {"blend mode", "event=anim-feed player=7", [&] { ++state.locomotion.blend_mode; }},
        {"sequence state", "event=anim-feed player=7", [&] { state.locomotion.sequence_state ^= 1; }},
        {"feed stale", "event=anim-feed player=7", [&] { state.last_feed_ms = state.last_feed_ms > 0.0 ? 0.0 : remote_now_ms(); }},
        {"a feed 600 ms old", "event=anim-feed player=7", [&] { state.last_feed_ms = remote_now_ms() - 600.0; }},
        {"a fresh feed", "event=anim-feed player=7", [&] { state.last_feed_ms = remote_now_ms(); }},
        {"moving", "event=anim-feed player=7", [&] { state.anim_velocity = {400, 0, 0}; }},
        {"at rest", "event=anim-feed player=7", [&] {
             state.anim_velocity = {0, 0, 0};
             f.record.held_speed = 0.0;
         }},
        {"a held speed", "event=anim-feed player=7", [&] { f.record.held_speed = 10.0; }},
        {"anim instance", "event=locomotion-binding player=7", [&] { f.record.remote_anim_instance = nullptr; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::size_t before = count_of(f.trace(), row.line);
        row.change();
        pass();
        EXPECT_EQ(count_of(f.trace(), row.line), before + 1);
        pass();
        EXPECT_EQ(count_of(f.trace(), row.line), before + 1);
    }
    // The binding line follows whether an instance is bound, not which one.
    f.record.remote_anim_instance = get_anim_instance(mesh);
    pass();
    const std::size_t bound = count_of(f.trace(), "event=locomotion-binding player=7");
    f.record.remote_anim_instance = get_anim_instance(find_component_with_name_parts(f.world->pawn(), u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"}));
    ASSERT_NE(f.record.remote_anim_instance, nullptr);
    pass();
    EXPECT_EQ(count_of(f.trace(), "event=locomotion-binding player=7"), bound);
}

// The heartbeat takes the mesh the tick's proxy pass found; one the game destroyed since then
// is none for its line and leaves the binding unusable for the watchdog that same tick.
TEST(RemoteDiagnostics, HeartbeatSeesTheMeshDestroyedAfterTheProxyPass) {
    RemoteFixture f("enet");
    double x = 0;
    walk(f, 40, 150, x);
    UObject* mesh = mesh_of(f);
    ASSERT_NE(mesh, nullptr);
    PresentationDiagnostics& d = f.ctx.state(f.record).diagnostics;
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "intact");
        f.advance(16);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
        VekMP::update_remote_proxy(f.ctx, f.record, f.world->pawn());
        ASSERT_EQ(resolve_current_remote_proxy_mesh(f.ctx, f.record, static_cast<RC::Unreal::AActor*>(f.record.proxy_actor)), mesh);
        if (destroy) ASSERT_TRUE(destroy_component(mesh));
        d.heartbeat_ms = 0;  // a line is due
        log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), false);
        EXPECT_EQ(d.unusable_since_ms != 0, destroy);
        const std::string trace = f.trace();
        const std::string line = trace.substr(trace.rfind("event=locomotion-heartbeat"));
        EXPECT_NE(line.find(" liveMesh=" + pointer_text(destroy ? nullptr : mesh) + " "), std::string::npos) << line;
    }
}

// The binding check, the ground overlay and the heartbeat of one tick share one read of the mesh's
// anim instance. A mod call that can give the mesh another instance makes the heartbeat read it
// again within the tick; the game's own swap between ticks is seen by the next tick's check.
TEST(RemoteDiagnostics, TheMeshInstanceIsReadAgainAfterACallOrATickThatCanChangeIt) {
    for (const bool mode_call : {true, false}) {
        SCOPED_TRACE(mode_call ? "a mode call after the pass" : "the game's swap between ticks");
        RemoteFixture f("enet");
        double x = 0;
        walk(f, 40, 150, x);
        UObject* mesh = mesh_of(f);
        ASSERT_NE(mesh, nullptr);
        UObject* bound = bound_instance(f.record);
        ASSERT_NE(bound, nullptr);
        ASSERT_EQ(get_anim_instance(mesh), bound);
        PresentationDiagnostics& d = f.ctx.state(f.record).diagnostics;
        ASSERT_EQ(d.unusable_since_ms, 0u);
        const std::uint32_t drops = d.binding_drops;
        x += 150 * 0.016;
        f.receive({{x, 0, 90}, {150, 0, 0}, 0.0, 2, 1, "Walk"});
        f.advance(16);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
        if (!mode_call) E::fields(mesh).set<UObject*>(u"AnimScriptInstance", RC::Unreal::NewObject(mesh, bound->GetClassPrivate()));
        update_remote_proxy(f.ctx, f.record, f.world->pawn());
        ASSERT_TRUE(f.record.animationPassArmed);
        run_remote_animation_pass(f.ctx, f.record, f.world->pawn());
        if (mode_call) {
            ASSERT_TRUE(set_animation_mode(mesh, 1));
            ASSERT_NE(get_anim_instance(mesh), bound);
            log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), true);
            EXPECT_NE(d.unusable_since_ms, 0u) << "the heartbeat took the instance read before the call";
        } else {
            EXPECT_EQ(d.binding_drops, drops + 1) << "the pass took the instance read on the tick before";
        }
    }
}

// A walking player's heartbeat with no line due takes the binding the tick's pass found usable.
// Each thing that answer rests on, changed after the pass (or a tick with no pass), makes the
// heartbeat find the binding unusable and start the watchdog's timer, as the full check does.
TEST(RemoteDiagnostics, HeartbeatTakesThePassBindingOnlyWhileItHolds) {
    enum class Change { None, InstanceDestroyed, MeshDestroyed, BoundInstanceReplaced, BoundMeshReplaced, ModeCall, NextTickNoPass };
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"nothing", Change::None},
        {"instance destroyed", Change::InstanceDestroyed},
        {"mesh destroyed", Change::MeshDestroyed},
        {"another bound instance", Change::BoundInstanceReplaced},
        {"another bound mesh", Change::BoundMeshReplaced},
        {"a mode call gives the mesh a new instance", Change::ModeCall},
        {"the game swaps the instance and no pass runs the next tick", Change::NextTickNoPass},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        double x = 0;
        walk(f, 40, 150, x);
        UObject* mesh = mesh_of(f);
        ASSERT_NE(mesh, nullptr);
        UObject* bound = bound_instance(f.record);
        ASSERT_NE(bound, nullptr);
        RemotePresentationRecord& state = f.ctx.state(f.record);
        PresentationDiagnostics& d = state.diagnostics;
        x += 150 * 0.016;
        f.receive({{x, 0, 90}, {150, 0, 0}, 0.0, 2, 1, "Walk"});
        f.advance(16);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
        update_remote_proxy(f.ctx, f.record, f.world->pawn());
        run_remote_animation_pass(f.ctx, f.record, f.world->pawn());
        ASSERT_EQ(d.binding_confirmed.engine_tick, f.ctx.engine_tick);
        ASSERT_EQ(d.unusable_since_ms, 0u);
        UObject* other = RC::Unreal::NewObject(mesh, bound->GetClassPrivate());
        switch (c.change) {
            case Change::None: break;
            case Change::InstanceDestroyed: bound->MarkAsGarbage(); break;
            case Change::MeshDestroyed: ASSERT_TRUE(destroy_component(mesh)); break;
            case Change::BoundInstanceReplaced: f.record.remote_anim_instance = other; break;
            case Change::BoundMeshReplaced: state.locomotion.bound_mesh = other; break;
            case Change::ModeCall: ASSERT_TRUE(set_animation_mode(mesh, 1)); break;
            case Change::NextTickNoPass:
                f.advance(16);
                ++f.ctx.mod_tick;
                ++f.ctx.engine_tick;
                E::fields(mesh).set<UObject*>(u"AnimScriptInstance", other);
                break;
        }
        d.heartbeat_ms = remote_tick_ms();  // no line due
        log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), c.change != Change::NextTickNoPass);
        EXPECT_EQ(d.unusable_since_ms != 0, c.change != Change::None);
        if (c.change == Change::None) {
            // A line due is still written while the pass's binding holds.
            const std::size_t beats = count_of(f.trace(), "event=locomotion-heartbeat player=7 ");
            d.heartbeat_ms = 0;
            log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), true);
            EXPECT_EQ(count_of(f.trace(), "event=locomotion-heartbeat player=7 "), beats + 1);
        }
    }
}

// A binding step is taken once a tick however often the binding is asked (the feed of a bound
// instance is not a step), and the feed resumes the mesh the binding paused.
TEST(RemoteGroundOverlay, OneBindingStepATickAndTheFeedResumesTheMesh) {
    RemoteFixture f("enet");
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    tick(f);
    UObject* mesh = mesh_of(f);
    ASSERT_NE(mesh, nullptr);
    const GroundOverlayBinding& overlay = f.presentation.of(7).overlay;
    ASSERT_EQ(overlay.phase, 1) << "the mesh quiesced on the spawning tick";
    ASSERT_TRUE(overlay.mesh_paused);
    std::vector<int> phases;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) ++f.ctx.mod_tick;
        bind_remote_ground_overlay(f.ctx, f.record, mesh, false, false);
        bind_remote_ground_overlay(f.ctx, f.record, mesh, false, false);
        phases.push_back(overlay.phase);
    }
    // Tick 2 sets the class; the instance it makes is fed at once by the second call.
    EXPECT_EQ(phases, (std::vector<int>{1, 3, 3}));
    EXPECT_FALSE(overlay.mesh_paused);
    EXPECT_FALSE(E::fields(mesh).get_bool(u"bPauseAnims"));
}

TEST(RemoteGroundOverlay, CarriesEquipTransitionsLayeredFistsGuardsAndAllowedPickups) {
    struct Row {
        const char* what;
        std::uint8_t type, phase, weapon;
        bool layered;
        std::uint32_t montage;
        bool pickup_allowed, carried;
    };
    const std::uint32_t pickup = kPickupMontages[0].hash;
    const Row rows[] = {
        {"draw a sword", kActionEquip, kPhaseEquipStart, 1, false, 0, false, true},
        {"sheathe an axe", kActionEquip, kPhaseUnequip, 3, false, 0, false, true},
        {"draw a bow", kActionEquip, kPhaseEquipStart, 7, false, 0, false, false},
        {"layered fist attack", kActionAttack, 3, 0, true, 0, false, true},
        {"fist attack not layered", kActionAttack, 3, 0, false, 0, false, false},
        {"melee guard", kActionBlock, 9, 2, false, 0, false, true},
        {"dodge", kActionDodge, 10, 1, false, 0, false, false},
        {"pickup, allowed", kActionInteract, kPhaseInteractStart, 0, false, pickup, true, true},
        {"pickup, not allowed", kActionInteract, kPhaseInteractStart, 0, false, pickup, false, false},
    };
    for (const Row& row : rows) {
        RemoteFixture f("enet");
        double x = 0;
        walk(f, 6, 150, x);
        ASSERT_EQ(f.presentation.of(7).overlay.phase, 3);
        f.record.visualPending = true;
        f.record.actionType = row.type;
        f.record.phase = row.phase;
        f.record.actionWeapon = row.weapon;
        f.record.visualLayeredWithLocomotion = row.layered;
        f.record.montageId = row.montage;
        EXPECT_EQ(bind_remote_ground_overlay(f.ctx, f.record, mesh_of(f), true, row.pickup_allowed), row.carried) << row.what;
    }
    // A bow, crossbow or rune in hand is never taken, not even for an allowed pickup.
    for (const std::uint8_t held : {7, 8, 9}) {
        RemoteFixture f("enet");
        double x = 0;
        walk(f, 6, 150, x);
        ASSERT_EQ(f.presentation.of(7).overlay.phase, 3);
        f.record.equipmentWeapon = held;
        f.record.equipmentInHand = true;
        f.record.visualPending = true;
        f.record.actionType = kActionInteract;
        f.record.phase = kPhaseInteractStart;
        f.record.montageId = pickup;
        EXPECT_FALSE(bind_remote_ground_overlay(f.ctx, f.record, mesh_of(f), true, true)) << int{held};
    }
}

TEST(RemoteAssetPreload, OneLoadPerQuarterSecondAndTwoAttemptsPerSlot) {
    struct Case {
        const char* name;
        int failing_loads;  // loads of slot 2 that fail before it arrives
        bool present;
        std::uint64_t loads;
    } cases[] = {
        {"slot 2 arrives on its second load", 1, true, 15},
        {"slot 2 fails twice and is given up", 2, false, 15},
    };
    const std::u16string slot2 = u"/Game/AnimLibrary/Humanoid/Man/Actions/Pick/A_Man_N_PickUp_Front_L_Montage.A_Man_N_PickUp_Front_L_Montage";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        PickupPreload preload;
        VekSim::sim_asset_gate(slot2, false, c.failing_loads);
        tick_anim_asset_preload_slots(preload, f.world->pawn(), false);
        EXPECT_EQ(preload.loads, 1u);
        f.advance(100);
        tick_anim_asset_preload_slots(preload, f.world->pawn(), false);
        EXPECT_EQ(preload.loads, 1u) << "100 ms later nothing";
        tick_anim_asset_preload_slots(preload, f.world->pawn(), true);
        f.advance(150);
        tick_anim_asset_preload_slots(preload, f.world->pawn(), true);
        EXPECT_EQ(preload.loads, 1u) << "nothing while the local player acts";
        for (int i = 0; i < 13; ++i) {
            tick_anim_asset_preload_slots(preload, f.world->pawn(), false);
            f.advance(250);
        }
        EXPECT_EQ(preload.loads, 14u);
        EXPECT_EQ(preload.handles[2], 0u);
        EXPECT_TRUE(validate_pickup_anim_handle(preload.handles[13], 13));
        // A minute on: one more load of the missing slot, and no more.
        for (int i = 0; i < 240; ++i) {
            tick_anim_asset_preload_slots(preload, f.world->pawn(), false);
            f.advance(250);
        }
        EXPECT_EQ(validate_pickup_anim_handle(preload.handles[2], 2), c.present);
        EXPECT_EQ(preload.attempts[2], 2u);
        EXPECT_EQ(preload.loads, c.loads);
        VekSim::clear_sim_asset_gates();
    }
}

// A pickup mark of the pickup trace holds the preload back for its 3 s window; a load itself
// leaves a record, not a mark (it would hold the preload back after every load).
TEST(RemoteAssetPreload, PickupMarkHoldsThePreloadBackForItsWindow) {
    RemoteFixture f("enet");
    PickupPreload preload;
    PickupTraceRing& ring = pickup_trace_ring();
    record_pickup_trace_event(21, {});
    tick_anim_asset_preload_slots(preload, f.world->pawn(), false);
    EXPECT_EQ(preload.loads, 0u) << "just after a mark";
    ring.record_everything_until_us = pickup_trace_clock_us() - 1;
    tick_anim_asset_preload_slots(preload, nullptr, false);
    EXPECT_EQ(preload.loads, 0u) << "without a local pawn";
    tick_anim_asset_preload_slots(preload, f.world->pawn(), false);
    EXPECT_EQ(preload.loads, 1u);
    EXPECT_LT(ring.record_everything_until_us, pickup_trace_clock_us()) << "a load marks nothing";
    f.advance(250);
    tick_anim_asset_preload_slots(preload, f.world->pawn(), false);
    EXPECT_EQ(preload.loads, 2u);
    ring.record_everything_until_us = 0;
}

// A pickup slot holds only its own rooted asset of its kind: montages in the even slots, plain
// sequences in the odd ones.
TEST(RemoteAssetPreload, APickupSlotHoldsOnlyItsOwnRootedAssetOfItsKind) {
    pickup_trace_ring().record_everything_until_us = 0;
    const auto preload_all = [](RemoteFixture& f, PickupPreload& preload) {
        for (int i = 0; i < 80; ++i) {
            tick_anim_asset_preload_slots(preload, f.world->pawn(), false);
            f.advance(260);
        }
    };
    std::u16string path;
    {
        RemoteFixture f("enet");
        PickupPreload preload;
        preload_all(f, preload);
        ASSERT_TRUE(validate_pickup_anim_handle(preload.handles[1], 1));
        UObject* sequence = resolve_weak_object_handle(preload.handles[1]);
        const std::u16string full = sequence->GetFullName();
        ASSERT_TRUE(full.starts_with(u"AnimSequence "));
        path = full.substr(full.find(u' ') + 1);
        EXPECT_FALSE(validate_pickup_anim_handle(preload.handles[1], 3)) << "another slot's asset";
        sequence->GetObjectItem()->UnsetRootSet();
        EXPECT_FALSE(validate_pickup_anim_handle(preload.handles[1], 1)) << "not rooted";
        sequence->GetObjectItem()->SetRootSet();
    }
    RemoteFixture g("enet");
    E::register_asset(path, VekSim::find_class(u"/Script/Engine.AnimMontage"));
    PickupPreload preload;
    preload_all(g, preload);
    EXPECT_EQ(preload.handles[1], 0u) << "a montage at a sequence slot's path";
    EXPECT_NE(preload.handles[0], 0u);
}

TEST(RemoteAssetPreload, LookupByIdPinsHitsAndRemembersMissesForTwoSeconds) {
    RemoteFixture f("enet");
    ActionAssetLookup lookup;
    const std::u16string path = u"/Game/AnimLibrary/Humanoid/Man/Actions/Pick/A_Man_N_PickUp_Up_L.A_Man_N_PickUp_Up_L";
    const std::uint32_t id = hash_object_path_id(path);
    EXPECT_EQ(find_loaded_action_asset_by_id(lookup, 0), nullptr);
    EXPECT_EQ(find_loaded_action_asset_by_id(lookup, id), nullptr);
    EXPECT_EQ(lookup.walks, 1u);
    RC::Unreal::UObject* loaded = E::load_asset(path);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(find_loaded_action_asset_by_id(lookup, id), nullptr) << "a remembered miss";
    EXPECT_EQ(lookup.walks, 1u);
    f.advance(2000);
    EXPECT_EQ(find_loaded_action_asset_by_id(lookup, id), loaded);
    EXPECT_TRUE(loaded->GetObjectItem()->IsRootSet());
    // Only montages and sequences are found: another object of an "Anim" class is not.
    RC::Unreal::UClass* notify = E::ClassBuilder(u"/Script/Engine.AnimNotifyTest", nullptr).finish();
    UObject* other = RC::Unreal::NewObject<UObject>(E::find_or_create_package(u"/Game/Test/Notifies"), notify);
    ASSERT_TRUE(other->GetFullName().starts_with(u"AnimNotifyTest "));
    EXPECT_EQ(find_loaded_action_asset_by_id(lookup, hash_object_path_id(other->GetFullName())), nullptr);
    EXPECT_FALSE(other->GetObjectItem()->IsRootSet());
    // The remembered misses stay bounded.
    for (std::uint32_t other = 1; other <= 1024; ++other) lookup.miss_until_ms[other] = remote_tick_ms() + 2000;
    EXPECT_EQ(find_loaded_action_asset_by_id(lookup, 5000), nullptr);
    EXPECT_LE(lookup.miss_until_ms.size(), 1024u);
    EXPECT_TRUE(lookup.miss_until_ms.contains(5000));
}

// Each preload leaves a forced span (slot, path id, attempt) and a cache record (slot, path id,
// loaded or not); each lookup a forced span naming the id, also for id 0.
TEST(RemoteAssetPreload, PreloadsAndLookupsLeaveTheirStepsInThePickupTrace) {
    RemoteFixture f("enet");
    PickupTraceRing& ring = pickup_trace_ring();
    ring.record_everything_until_us = 0;
    ring.count = 0;
    ring.enabled = 1;
    struct Seen {
        std::uint64_t object;
        std::uint32_t item, flags;
        bool operator==(const Seen&) const = default;
    };
    const auto of_stage = [&ring](std::uint8_t stage) {
        std::vector<Seen> out;
        for (std::uint64_t i = 0; i < ring.count; ++i)
            if (ring.records[i].stage == stage) out.push_back({ring.records[i].object, ring.records[i].item, ring.records[i].flags});
        return out;
    };
    const std::u16string slot5 = u"/Game/AnimLibrary/Humanoid/Man/Actions/Pick/A_Man_N_PickUp_Up_L.A_Man_N_PickUp_Up_L";
    const std::uint32_t id5 = pickup_slot_path_id(5);
    PickupPreload preload;
    // A slot holding some other object, whose first load fails: emptied, not left as it was.
    preload.handles[5] = make_weak_object_handle(f.world->pawn());
    preload.cursor = 5;
    VekSim::sim_asset_gate(slot5, false, 1);
    tick_anim_asset_preload_slots(preload, f.world->pawn(), false);
    EXPECT_EQ(preload.handles[5], 0u);
    preload.cursor = 5;
    f.advance(250);
    tick_anim_asset_preload_slots(preload, f.world->pawn(), false);
    VekSim::clear_sim_asset_gates();
    EXPECT_TRUE(validate_pickup_anim_handle(preload.handles[5], 5));
    EXPECT_EQ(of_stage(pickup_trace_stage_of("pickup_preload")), (std::vector<Seen>{{5, id5, 1}, {5, id5, 2}})) << "the attempt number";
    EXPECT_EQ(of_stage(pickup_trace_stage_of("pickup_cache")), (std::vector<Seen>{{5, id5, 0}, {5, id5, 1}})) << "empty, then loaded";

    ActionAssetLookup lookup;
    const std::uint32_t id = pickup_slot_path_id(3);
    EXPECT_EQ(find_loaded_action_asset_by_id(lookup, 0), nullptr);
    EXPECT_EQ(find_loaded_action_asset_by_id(lookup, id), nullptr);
    EXPECT_EQ(lookup.walks, 1u) << "id 0 walks nothing";
    EXPECT_EQ(of_stage(pickup_trace_stage_of("animation_lookup")), (std::vector<Seen>{{0, 0, 0}, {0, id, 0}}));
    ring.enabled = 0;
    ring.count = 0;
}

TEST(RemoteDiagnostics, FeedTraceEscapesNamesAndStaysQuietWhenOff) {
    RemoteFixture f("enet");
    double x = 0;
    walk(f, 5, 150, x);
    UObject* instance = get_anim_instance(mesh_of(f));
    append_anim_feed_trace(f.ctx, f.record, u"preHook-feed", instance, nullptr);
    EXPECT_FALSE(fs::exists(f.runtime.path / "anim-feed-trace.jsonl"));
    f.ctx.settings.anim_feed_trace = true;
    f.record.gait_name = "Walk\"\\\n";
    append_anim_feed_trace(f.ctx, f.record, u"preHook-feed", instance, nullptr);
    const std::string line = read_text(f.runtime.path / "anim-feed-trace.jsonl");
    EXPECT_NE(line.find("\"source\":\"preHook-feed\""), std::string::npos);
    EXPECT_NE(line.find("\"lastAnimState\":\"Walk\\\"\\\\\\n\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"isRemoteAnimInstance\":true"), std::string::npos) << line;
    EXPECT_EQ(count_of(line, "\n"), 1u);
}

// The feed trace: only after a snapshot, a line at most every 100 ms unless a tick feeds twice,
// nothing 10 s after its first line; it tells a new or foreign instance apart.
TEST(RemoteDiagnostics, FeedTraceIsPacedEndsAfterTenSecondsAndTellsInstancesApart) {
    RemoteFixture f("enet");
    double x = 0;
    walk(f, 5, 150, x);
    UObject* instance = get_anim_instance(mesh_of(f));
    UObject* foreign = get_anim_instance(find_component_with_name_parts(f.world->pawn(), u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"}));
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(foreign, nullptr);
    ASSERT_NE(foreign, instance);
    f.ctx.settings.anim_feed_trace = true;
    const fs::path file = f.runtime.path / "anim-feed-trace.jsonl";
    const auto lines = [&] { return fs::exists(file) ? count_of(read_text(file), "\n") : 0u; };
    const auto last = [&] {
        const std::string text = read_text(file);
        const std::size_t end = text.rfind('\n');
        return text.substr(text.rfind('\n', end - 1) + 1);
    };
    f.record.snapshot_seen = false;
    append_anim_feed_trace(f.ctx, f.record, u"preHook-feed", instance, nullptr);
    EXPECT_EQ(lines(), 0u) << "no snapshot yet";
    f.record.snapshot_seen = true;
    const auto feed = [&](UObject* which) { append_anim_feed_trace(f.ctx, f.record, u"preHook-feed", which, nullptr); };
    struct Step {
        const char* what;
        std::uint64_t advance_ms;
        bool next_tick;
        UObject* instance;
        std::size_t lines;
        const char* in_line;
    } steps[] = {
        {"the first feed", 0, true, instance, 1, "\"feedsThisFrame\":1,\"totalFeeds\":1,"},
        {"a second feed in the tick", 10, false, instance, 2, "\"feedsThisFrame\":2,\"totalFeeds\":2,"},
        {"the next tick 50 ms on", 50, true, instance, 2, nullptr},
        {"100 ms after the last line", 60, true, instance, 3, "\"feedsThisFrame\":1,\"totalFeeds\":4,"},
        {"another instance", 100, true, foreign, 4, "\"pointerChanged\":true,\"isRemoteAnimInstance\":false,\"belongsToRemoteProxy\":false,"},
        {"the bound one again", 100, true, instance, 5, "\"pointerChanged\":true,\"isRemoteAnimInstance\":true,"},
        {"the same one", 100, true, instance, 6, "\"pointerChanged\":false,"},
        {"10 s after the first line", 9600, true, instance, 6, nullptr},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        f.advance(s.advance_ms);
        if (s.next_tick) ++f.ctx.mod_tick;
        feed(s.instance);
        EXPECT_EQ(lines(), s.lines);
        if (s.in_line != nullptr) EXPECT_NE(last().find(s.in_line), std::string::npos) << last();
    }
}

}  // namespace

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

// The game's locomotion blueprint on a proxy, with the variables the feed writes.
UObject* game_blueprint_instance(RemoteFixture& f) {
    RC::Unreal::UClass* cls = E::ClassBuilder(u"/Game/Test/ABP_Locomotion.ABP_Locomotion_C", VekSim::find_class(u"/Script/Engine.AnimInstance"))
                                  .add(E::Prop::Float(u"m_Speed"))
                                  .add(E::Prop::Struct(u"m_CharacterVelocity", E::vector_struct()))
                                  .add(E::Prop::Struct(u"m_PreviousVelocity", E::vector_struct()))
                                  .add(E::Prop::Bool(u"bShouldMove"))
                                  .add(E::Prop::Byte(u"m_MovementState"))
                                  .add(E::Prop::Byte(u"m_WalkSpeed"))
                                  .finish();
    if (!spawn_remote_proxy(f.ctx, f.record, f.world->pawn())) return nullptr;
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
    if (!set_anim_class(mesh, cls)) return nullptr;
    return get_anim_instance(mesh);
}

TEST(RemoteAnimFeed, GateSpeedSpikeGaitLockAndBlueprintValues) {
    RemoteFixture f("enet");
    f.ctx.settings.remote_anim_feed = true;
    UObject* instance = game_blueprint_instance(f);
    ASSERT_NE(instance, nullptr);
    auto vars = E::fields(instance);
    f.record.snapshot_seen = true;
    auto feed = [&](double speed, double vz = 0) {
        f.advance(16);
        ++f.ctx.mod_tick;
        f.record.velocity_x = speed;
        f.record.velocity_z = vz;
        f.record.speed = speed;
        return feed_remote_anim_instance(f.ctx, f.record, instance);
    };
    // Walking slowly: Walk, with the graph speed raised to the walk band.
    f.record.gait_name = "Walk";
    ASSERT_TRUE(feed(30));
    EXPECT_EQ(f.record.gait_name, "Walk");
    EXPECT_TRUE(vars.get_bool(u"bShouldMove"));
    EXPECT_EQ(vars.get<float>(u"m_Speed"), 135.0f);
    // Faster than 42 within 850 ms of starting: the gait stays Walk, then turns to Run.
    for (int i = 0; i < 20; ++i) feed(100);  // 320 ms
    EXPECT_EQ(f.record.gait_name, "Walk");
    for (int i = 0; i < 40; ++i) feed(100);  // past 850 ms
    EXPECT_EQ(f.record.gait_name, "Run");
    EXPECT_EQ(vars.get<float>(u"m_Speed"), 360.0f);
    EXPECT_EQ(vars.get<std::uint8_t>(u"m_WalkSpeed"), 1);
    // A second feed in one tick is refused.
    EXPECT_FALSE(feed_remote_anim_instance(f.ctx, f.record, instance));
    EXPECT_NE(f.trace().find("event=feed-gate player=7 result=tick-already-used"), std::string::npos);
    // Stopping is immediate; a fall writes movement state 3.
    feed(0, -300);
    EXPECT_FALSE(vars.get_bool(u"bShouldMove"));
    EXPECT_EQ(f.record.gait_name, "Idle");
    EXPECT_EQ(vars.get<std::uint8_t>(u"m_MovementState"), 3);
    // A planar velocity of 1500 with no reported speed is a spike.
    feed(0);
    f.advance(16);
    ++f.ctx.mod_tick;
    f.record.velocity_x = 1500;
    f.record.speed = 0;
    feed_remote_anim_instance(f.ctx, f.record, instance);
    EXPECT_TRUE(f.presentation.of(7).velocity_spike_rejected);
    EXPECT_FALSE(vars.get_bool(u"bShouldMove"));
    // Another instance than the proxy's is not fed.
    EXPECT_FALSE(feed_remote_anim_instance(f.ctx, f.record, static_cast<UObject*>(f.record.proxy_actor)));
}

}  // namespace

namespace {

// The player's stored ranged sync (bow or crossbow, drawn flag) and ranged state (phase).
void store_ranged(RemotePlayerState& r, std::uint32_t player, std::uint8_t kind, std::uint16_t flags, std::uint8_t phase) {
    std::memcpy(r.ranged_sync.data() + 7, &player, 4);
    r.ranged_sync[51] = kind;
    std::memcpy(r.ranged_sync.data() + 55, &flags, 2);
    std::memcpy(r.ranged_state.data() + 7, &player, 4);
    r.ranged_state[39] = kind;
    r.ranged_state[40] = phase;
}

TEST(RemoteHandQueries, ReadiedRuneAndDrawnRangedWeaponOfThePlayer) {
    struct Case {
        std::uint32_t player;
        std::uint8_t kind;
        std::uint16_t flags;
        bool drawn;
    } ranged[] = {{7, 7, 2, true}, {7, 8, 3, true}, {7, 7, 1, false}, {7, 1, 2, false}, {8, 7, 2, false}, {0, 7, 2, false}};
    for (const Case& c : ranged) {
        RemotePlayerState r;
        init_player_state(r, 7);
        store_ranged(r, c.player, c.kind, c.flags, 4);
        EXPECT_EQ(remote_ranged_hand_active(r), c.drawn) << c.player << " " << int{c.kind} << " " << c.flags;
    }
    struct Rune {
        std::uint32_t player;
        std::uint16_t spell, flags;
        bool readied;
    } runes[] = {{7, 5, 2, true}, {7, 5, 1, false}, {7, 0, 2, false}, {9, 5, 2, false}};
    for (const Rune& c : runes) {
        RemotePlayerState r;
        init_player_state(r, 7);
        std::memcpy(r.weapon_loadout.data() + 7, &c.player, 4);
        std::memcpy(r.weapon_loadout.data() + 23, &c.spell, 2);
        std::memcpy(r.weapon_loadout.data() + 27, &c.flags, 2);
        EXPECT_EQ(remote_spell_cast_active(r), c.readied) << c.player << " " << c.spell << " " << c.flags;
    }
}

TEST(RemoteLocomotion, ABowAimedOrDrawnWhileWalkingPlaysTheBowMovingDomains) {
    for (const auto& [phase, domain] : {std::pair{4, 15}, std::pair{9, 16}, std::pair{15, 16}}) {
        RemoteFixture f("enet");
        store_ranged(f.record, 7, 7, 2, static_cast<std::uint8_t>(phase));
        double x = 0;
        walk(f, 90, 150, x);
        EXPECT_EQ(f.presentation.of(7).locomotion.active_mode, domain) << phase;
        UObject* instance = get_anim_instance(mesh_of(f));
        ASSERT_TRUE(is_single_node_instance(instance));
        EXPECT_EQ(E::fields(instance).get<UObject*>(u"CurrentAsset")->GetName(),
                  domain == 15 ? u"A_Man_Bow_N_Aim_BlendSpace" : u"A_Man_Bow_N_DrawnFullyString_BlendSpace");
    }
}

// The bow moving domains need the moving flag and a speed above 7 cm/s: slower, the ground
// domain stays.
TEST(RemoteLocomotion, ABowMovesItsDomainOnlyAbove7CmPerSecond) {
    RemoteFixture f("enet");
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    tick(f);
    UObject* mesh = mesh_of(f);
    ASSERT_NE(mesh, nullptr);
    f.record.animationPassArmed = false;
    store_ranged(f.record, 7, 7, 2, 4);  // aiming
    const LocomotionState& l = f.presentation.of(7).locomotion;
    struct Case {
        double speed;
        bool moving;
        int domain;
    };
    for (const Case& c : {Case{6.5, true, 0}, Case{7.0, true, 0}, Case{7.5, true, 15}, Case{40.0, false, 0}, Case{40.0, true, 15}}) {
        f.record.anim_state = 1;
        f.record.movement_flags = 0;
        f.advance(16);
        ++f.ctx.mod_tick;
        update_remote_locomotion(f.ctx, f.record, mesh, c.speed, c.moving);
        EXPECT_EQ(l.pending_mode, c.domain) << c.speed << (c.moving ? " moving" : " still");
    }
}

// A crossbow in hand keeps the ground overlay off: the ground domain plays as a blendspace, its
// stride and walk-run axis from the smoothed speed, faster above 350 cm/s, the play rate written
// only on a change of 0.025 or more (and again on a new mesh), the gait from the speed.
TEST(RemoteLocomotion, TheGroundBlendspaceTakesStrideAxisRateAndGaitFromTheSmoothedSpeed) {
    RemoteFixture f("enet");
    f.receive({{0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    tick(f);
    UObject* mesh = mesh_of(f);
    ASSERT_NE(mesh, nullptr);
    f.record.animationPassArmed = false;
    store_ranged(f.record, 7, 8, 2, 2);  // a crossbow in hand, relaxed
    f.record.anim_state = 0;
    LocomotionState& l = f.presentation.of(7).locomotion;
    const auto call = [&](UObject* on, double speed, bool moving) {
        f.advance(16);
        ++f.ctx.mod_tick;
        l.smoothed_speed = speed;  // no smoothing left to do
        update_remote_locomotion(f.ctx, f.record, on, speed, moving);
    };
    for (int i = 0; i < 8 && l.blend_space_initialized != 1; ++i) call(mesh, 0.0, false);
    ASSERT_EQ(l.blend_space_initialized, 1);
    ASSERT_EQ(l.active_mode, 0);
    UObject* instance = get_anim_instance(mesh);
    ASSERT_TRUE(is_single_node_instance(instance));
    EXPECT_EQ(E::fields(instance).get<std::uint8_t>(u"RootMotionMode"), 1);
    struct Case {
        double speed;
        double x, y;
        float rate;  // the instance's after the call
        const char* gait;
    };
    const Case cases[] = {
        {60.0, 0.5, 120.0, 1.0f, "Walk"},   {300.0, 1.0, 300.0, 1.0f, "Run"},  {260.0, 1.0, 260.0, 1.0f, "Run"},
        {250.0, 1.0, 250.0, 1.0f, "Walk"},
        {472.5, 1.0, 350.0, 1.35f, "Run"},  {469.0, 1.0, 350.0, 1.35f, "Run"},  // 1.34: too small a change
        {600.0, 1.0, 350.0, 1.35f, "Run"},  {385.0, 1.0, 350.0, 1.1f, "Run"},
    };
    for (const Case& c : cases) {
        call(mesh, c.speed, true);
        const auto position = E::fields(instance).get_vector(u"BlendSpacePosition");
        EXPECT_NEAR(position.X, c.x, 1e-4) << c.speed;
        EXPECT_NEAR(position.Y, c.y, 1e-4) << c.speed;
        EXPECT_NEAR(E::fields(instance).get<float>(u"PlayRate"), c.rate, 1e-4) << c.speed;
        EXPECT_EQ(f.record.gait_name, c.gait) << c.speed;
    }

    // A new mesh starts with its own rate: the last one written is written again.
    call(mesh, 472.5, true);
    auto* proxy = static_cast<RC::Unreal::AActor*>(f.record.proxy_actor);
    UObject* other = add_component_by_class(proxy, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), false, false);
    ASSERT_NE(other, nullptr);
    for (int i = 0; i < 8 && !(l.blend_space_initialized == 1 && l.bound_mesh == other); ++i) call(other, 472.5, true);
    call(other, 472.5, true);
    UObject* second = get_anim_instance(other);
    ASSERT_TRUE(is_single_node_instance(second));
    EXPECT_NEAR(E::fields(second).get<float>(u"PlayRate"), 1.35f, 1e-4);

    // Stopping, the last 3 cm/s are dropped.
    f.advance(16);
    ++f.ctx.mod_tick;
    l.smoothed_speed = 2.5;
    update_remote_locomotion(f.ctx, f.record, other, 0.0, false);
    EXPECT_EQ(l.smoothed_speed, 0.0);
}

// An overlay that cannot bind is waited for 1 s before the blendspace path takes over.
TEST(RemoteLocomotion, AnOverlayThatCannotBindIsWaitedFor1s) {
    RemoteFixture f("enet");
    VekSim::sim_asset_gate(kGroundBlendSpacePath, true, 0);  // nothing can bind
    double x = 0;
    const auto walk_until = [&](const char* text, int max_ticks) {
        int ms = 0;
        for (; ms < max_ticks * 16 && f.trace().find(text) == std::string::npos; ms += 16) walk(f, 1, 150, x);
        return ms;
    };
    walk(f, 1, 150, x);
    const int waited = walk_until("path=blendspace reason=\"overlay-bind-timeout\"", 200);
    EXPECT_GE(waited, 900);
    EXPECT_LE(waited, 1300);
    VekSim::clear_sim_asset_gates();
}

// A ranged weapon taken in hand takes the ground overlay off the mesh at once; put away again, the
// overlay is tried only 500 ms after the blendspace took the mesh.
TEST(RemoteLocomotion, ARangedHandTakesTheGroundOverlayOffAndItsReturnWaits500Ms) {
    RemoteFixture f("enet");
    double x = 0;
    for (int i = 0; i < 40 && f.record.overlay_status_text != u"ground-resident"; ++i) walk(f, 1, 150, x);
    ASSERT_EQ(f.record.overlay_status_text, u"ground-resident");
    const GroundOverlayBinding& overlay = f.presentation.of(7).overlay;
    ASSERT_NE(overlay.mesh, nullptr);
    store_ranged(f.record, 7, 8, 2, 2);
    f.advance(16);
    ++f.ctx.mod_tick;
    update_remote_locomotion(f.ctx, f.record, mesh_of(f), 150.0, true);
    EXPECT_EQ(overlay.mesh, nullptr);
    EXPECT_EQ(overlay.instance, nullptr);
    EXPECT_NE(f.trace().find("path=blendspace reason=\"not-ground-domain\""), std::string::npos);

    const std::size_t owned = count_of(f.trace(), "path=overlay reason=\"overlay-owns-mesh\"");
    store_ranged(f.record, 0, 0, 0, 0);  // put away
    int ms = 16;
    for (; ms < 2000 && count_of(f.trace(), "path=overlay reason=\"overlay-owns-mesh\"") == owned; ms += 16) walk(f, 1, 150, x);
    EXPECT_GE(ms, 480);
    EXPECT_LT(ms, 2000);
}

}  // namespace

// A heartbeat with no line due and nothing to decide looks nothing up, yet a watchdog timer left
// running is cleared the tick the player stops; a proxy the game destroyed after the tick's proxy
// pass is none for the heartbeat's line.
TEST(RemoteDiagnostics, HeartbeatClearsTheWatchdogOfAStoppedPlayerAndSeesTheProxyDestroyed) {
    RemoteFixture f("enet");
    double x = 0;
    walk(f, 40, 150, x);
    PresentationDiagnostics& d = f.ctx.state(f.record).diagnostics;
    const auto tick_proxy = [&] {
        f.advance(16);
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
        VekMP::update_remote_proxy(f.ctx, f.record, f.world->pawn());
    };
    tick_proxy();
    f.record.snapshot_stale = true;  // not moving
    d.heartbeat_ms = remote_tick_ms();  // no line due
    d.unusable_since_ms = remote_tick_ms() - 100;
    log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), false);
    EXPECT_EQ(d.unusable_since_ms, 0u);

    tick_proxy();
    auto* proxy = static_cast<RC::Unreal::AActor*>(f.record.proxy_actor);
    ASSERT_NE(resolve_current_remote_proxy_actor(f.ctx, f.record, local_pawn_world(f.ctx, f.world->pawn())), nullptr);
    const std::size_t beats = count_of(f.trace(), "event=locomotion-heartbeat player=7 ");
    ASSERT_TRUE(destroy_actor_quietly(proxy));
    d.heartbeat_ms = 0;  // a line is due
    log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), false);
    EXPECT_EQ(count_of(f.trace(), "event=locomotion-heartbeat player=7 "), beats) << "no proxy: no line";
}
