// A proxy's ground overlay binding and feed, a swapped mesh, and the pickup asset preload and lookups.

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
#include "tests/mod/remote/remote_locomotion_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;
using namespace RemoteLocomotionTest;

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

}  // namespace
