// Spawning a remote player's proxy, clocks, world changes, crouch posture, failure reports, event logs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include "mod/base/crash_context.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/items/remote/held_item.hpp"
#include "mod/remote/remote_animation_pass.hpp"
#include "mod/remote/remote_crouch.hpp"
#include "mod/remote/remote_failure_reports.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/remote_world_transition.hpp"
#include "mod/remote/remote_snapshot_view.hpp"
#include "modhost/engine.hpp"
#include "modhost/globals.hpp"
#include "modhost/hooks.hpp"
#include "platform/time/time.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"
#include "tests/mod/remote/remote_proxy_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::AActor;
using RC::Unreal::UClass;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;
using namespace RemoteProxyTest;

// A hold answers one reading of both clocks until it ends, a nested hold keeping the outer one;
// a step's duration is still timed with fresh readings. Breadcrumbs pushed within it take its tick.
TEST(RemoteClocks, AHoldAnswersOneReadingUntilItEnds) {
    Platform::FakeClock clock;
    const Platform::ScopedClock scoped(clock);
    const double now = remote_now_ms();
    const std::uint64_t tick = remote_tick_ms();
    {
        const RemoteClockHold hold;
        clock.advance_ms(5);
        EXPECT_EQ(remote_now_ms(), now);
        EXPECT_EQ(remote_tick_ms(), tick);
        EXPECT_EQ(remote_step_clock_ms(), now + 5.0);
        push_crash_breadcrumb("held", std::uint64_t{0}, std::uint64_t{0}, 0);
        EXPECT_EQ(crash_breadcrumb_slot(crash_breadcrumb_count() - 1).tick_ms, tick);
        {
            const RemoteClockHold inner;
            clock.advance_ms(5);
            EXPECT_EQ(remote_now_ms(), now);
        }
        EXPECT_EQ(remote_now_ms(), now);
        EXPECT_EQ(remote_tick_ms(), tick);
    }
    EXPECT_EQ(remote_now_ms(), now + 10.0);
    EXPECT_EQ(remote_tick_ms(), tick + 10);
    push_crash_breadcrumb("fresh", std::uint64_t{0}, std::uint64_t{0}, 0);
    EXPECT_EQ(crash_breadcrumb_slot(crash_breadcrumb_count() - 1).tick_ms, tick + 10);
}

// The local pawn's world is found once per engine tick for that pawn: another object in the same
// tick asks its own outers, and a destroyed pawn has none.
TEST(RemoteProxySpawn, LocalPawnWorldIsKeptForItsTickAndPawnOnly) {
    RemoteFixture f("enet", 5, 1);
    f.ctx.engine_tick = 10;
    EXPECT_EQ(local_pawn_world(f.ctx, f.world->pawn()), f.world->world());
    EXPECT_EQ(local_pawn_world(f.ctx, f.world->pawn()), f.world->world());
    UObject* loose = RC::Unreal::NewObject(E::find_or_create_package(u"/Game/Loose"), VekSim::find_class(u"/Script/Engine.Actor"));
    EXPECT_EQ(local_pawn_world(f.ctx, loose), nullptr);
    loose->MarkAsGarbage();
    EXPECT_EQ(local_pawn_world(f.ctx, loose), nullptr);
    ++f.ctx.engine_tick;
    EXPECT_EQ(local_pawn_world(f.ctx, f.world->pawn()), f.world->world());
}

// The body mesh is found once a tick for the proxy resolved in it: a mesh or proxy destroyed
// within the tick reads as gone, a proxy spawned anew in the same tick gets its own mesh, and
// another actor asked for in the tick its own.
TEST(RemoteProxySpawn, BodyMeshIsKeptForItsTickAndProxyOnly) {
    struct Case {
        const char* what;
        bool destroy_mesh, destroy_proxy, respawn, other;
    };
    for (const Case& c : {Case{"kept", false, false, false, false}, Case{"mesh destroyed", true, false, false, false},
                          Case{"proxy destroyed", false, true, false, false}, Case{"proxy spawned anew", false, false, true, false},
                          Case{"another player's proxy", false, false, false, true}}) {
        SCOPED_TRACE(c.what);
        RemoteFixture f("enet", 5, 1);
        f.ctx.engine_tick = 10;
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
        AActor* proxy = resolve_current_remote_proxy_actor(f.ctx, f.record, f.world->world());
        ASSERT_NE(proxy, nullptr);
        UObject* mesh = resolve_current_remote_proxy_mesh(f.ctx, f.record, proxy);
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(mesh, find_remote_proxy_character_mesh(proxy));
        if (c.destroy_mesh) mesh->MarkAsGarbage();
        if (c.destroy_proxy) VekSim::destroy_actor_in_level(proxy);
        if (c.respawn) {
            invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
            VekSim::destroy_actor_in_level(proxy);
            ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
            proxy = resolve_current_remote_proxy_actor(f.ctx, f.record, f.world->world());
            ASSERT_NE(proxy, nullptr);
        }
        if (c.other) {
            RemotePlayerState other;
            other.player_id = 8;
            ASSERT_TRUE(spawn_remote_proxy(f.ctx, other, f.world->pawn()));
            proxy = static_cast<AActor*>(other.proxy_actor);
        }
        UObject* again = resolve_current_remote_proxy_mesh(f.ctx, f.record, proxy);
        if (c.destroy_mesh || c.destroy_proxy) {
            EXPECT_EQ(again, nullptr);
        } else {
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(again, find_remote_proxy_character_mesh(proxy));
            EXPECT_EQ(again->GetOuterPrivate(), proxy);
        }
    }
}

// The pass takes the body mesh found earlier in its tick, but one destroyed since then in the
// same tick is not animated: the pass drops its binding as for a missing mesh.
TEST(RemoteProxySpawn, APassAfterTheMeshWasDestroyedInItsTickSeesItMissing) {
    RemoteFixture f("enet");
    walk_along_x(f, 30);
    auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    UObject* mesh = resolve_current_remote_proxy_mesh(f.ctx, f.record, proxy);
    ASSERT_NE(mesh, nullptr);
    run_remote_animation_pass(f.ctx, f.record, f.world->pawn());
    ASSERT_EQ(f.presentation.of(7).locomotion.bound_mesh, mesh);
    mesh->MarkAsGarbage();
    run_remote_animation_pass(f.ctx, f.record, f.world->pawn());
    EXPECT_EQ(f.presentation.of(7).locomotion.bound_mesh, nullptr);
    EXPECT_EQ(f.record.remote_anim_instance, nullptr);
    EXPECT_EQ(f.record.proxy_status, u"holding-last-pose-during-mesh-rebind");
    EXPECT_TRUE(f.record.visual_ready);
    EXPECT_FALSE(hidden(proxy));
    // Not confirmed: hidden, with the mesh missing.
    f.record.presentation_confirmed = false;
    run_remote_animation_pass(f.ctx, f.record, f.world->pawn());
    EXPECT_EQ(f.record.proxy_status, u"mesh-missing");
    EXPECT_FALSE(f.record.visual_ready);
    EXPECT_TRUE(hidden(proxy));
}

// A proxy destroyed before its pass is invalidated with the pass's reason, and the pass stops.
TEST(RemoteProxySpawn, APassWhoseProxyIsGoneInvalidatesIt) {
    RemoteFixture f("enet");
    walk_along_x(f, 30);
    auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    proxy->MarkAsGarbage();
    run_remote_animation_pass(f.ctx, f.record, f.world->pawn());
    EXPECT_EQ(count_of(f.trace(), "event=proxy-invalidated player=7 reason=\"proxy-invalid-before-animation\""), 1u) << f.trace();
    EXPECT_EQ(f.record.proxy_actor, nullptr);
    EXPECT_EQ(f.presentation.of(7).proxy_handle, 0u);
}

// The local world's changes: the first world seen is none, a travel is one (once per mod tick),
// and a tick without a pawn between worlds changes nothing.
TEST(RemoteWorldTransition, ATravelIsOneChangeAndTheFirstWorldNone) {
    RemoteFixture f("enet", 5, 1);
    const auto next_tick = [&] {
        ++f.ctx.mod_tick;
        ++f.ctx.engine_tick;
        return local_world_changed(f.ctx, f.world->pawn());
    };
    EXPECT_FALSE(next_tick());
    EXPECT_FALSE(next_tick());
    f.world->travel(u"/Game/Maps/SimMap2");
    EXPECT_TRUE(next_tick());
    EXPECT_FALSE(local_world_changed(f.ctx, f.world->pawn())) << "the same tick";
    EXPECT_FALSE(next_tick());
    f.world->remove_pawn();
    EXPECT_FALSE(next_tick());
    f.world->restore_pawn();
    EXPECT_FALSE(next_tick()) << "the pawn is back in the same world";
}

TEST(RemoteProxySpawn, HiddenCharacterBesideTheLocalPawnWearingTheNeutralMesh) {
    for (int major : {4, 5}) {
        RemoteFixture f("enet", major, major == 4 ? 27 : 1);
        E::fields(VekSim::root_component(f.world->pawn())).set_vector(u"RelativeLocation", {1000, -500, 90});
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
        auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
        ASSERT_NE(proxy, nullptr);
        EXPECT_EQ(proxy->GetClassPrivate()->GetPathName(), u"/Script/Engine.Character");
        const E::FVector at = location_of(proxy);
        EXPECT_DOUBLE_EQ(at.X, 1180);
        EXPECT_DOUBLE_EQ(at.Y, -380);
        EXPECT_DOUBLE_EQ(at.Z, 90);
        EXPECT_TRUE(hidden(proxy));
        EXPECT_FALSE(E::fields(proxy).get_bool(u"bTickEnabled"));
        EXPECT_TRUE(E::fields(proxy).get_bool(u"bActorEnableCollision"));
        const E::FVector scale = E::fields(VekSim::root_component(proxy)).get_vector(u"RelativeScale3D");
        EXPECT_EQ(scale.X, 1);
        UObject* mesh = find_remote_proxy_character_mesh(proxy);
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(E::fields(mesh).get<UObject*>(u"SkinnedAsset")->GetName(), u"Prebaked_NH");
        EXPECT_EQ(E::fields(proxy).get<std::uint8_t>(u"AutoPossessAI"), 0);
        // Player 7 gets the small capsule of a player.
        UObject* capsule = E::fields(proxy).get<UObject*>(u"CapsuleComponent");
        EXPECT_EQ(E::fields(capsule).get<float>(u"CapsuleRadius"), 25.0f);
        EXPECT_EQ(E::fields(capsule).get<float>(u"CapsuleHalfHeight"), 90.0f);
        EXPECT_EQ(count_of(f.trace(), "event=proxy-bound player=7 reason=\"spawned\""), 1u);
        // The writer's stamp, then the event's own.
        EXPECT_EQ(count_of(f.trace(), "tickMs="), 2 * count_of(f.trace(), "\n"));
        EXPECT_EQ(resolve_current_remote_proxy_actor(f.ctx, f.record, f.world->world()), proxy);
        // Collected and replaced in its slot: the handle no longer resolves.
        VekSim::destroy_actor_in_level(static_cast<AActor*>(proxy));
        E::collect_garbage();
        EXPECT_EQ(resolve_current_remote_proxy_actor(f.ctx, f.record, f.world->world()), nullptr);
    }
}

constexpr const char16_t* kOverlayClass = u"/Game/VekMP/Animation/ABP_VekMPRemoteMeleeOverlay.ABP_VekMPRemoteMeleeOverlay_C";

TEST(RemoteCrouchPosture, CrouchBitWithAnAllowedStanceBlendsTheCrouchLayerIn) {
    struct Row {
        const char* what;
        std::uint8_t state;
        std::uint16_t flags;
        bool crouches;
    };
    const Row rows[] = {
        {"stance 12", 1, static_cast<std::uint16_t>(kSnapshotCrouchBit | (12u << 5)), true},
        {"stance 0", 1, kSnapshotCrouchBit, true},
        {"stance 3", 1, static_cast<std::uint16_t>(kSnapshotCrouchBit | (3u << 5)), false},
        {"in the air", 3, kSnapshotCrouchBit, false},
        {"no bit", 1, 0, false},
    };
    for (const Row& row : rows) {
        RemoteFixture f("enet");
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
        UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
        auto* overlay = static_cast<RC::Unreal::UClass*>(load_object_by_soft_path(kOverlayClass));
        ASSERT_TRUE(set_anim_class(mesh, overlay));
        UObject* instance = get_anim_instance(mesh);
        f.record.anim_state = row.state;
        f.record.movement_flags = row.flags;
        // The layer takes 0.18 s to blend in, and the five crouch animations load 100 ms apart.
        for (int i = 0; i < 12; ++i) {
            update_remote_crouch_posture(f.ctx, f.record, instance, mesh, false, 0.0);
            f.advance(100);
        }
        const float alpha = E::fields(instance).get<float>(u"VekMPCrouchAlpha");
        EXPECT_EQ(alpha, row.crouches ? 1.0f : 0.0f) << row.what;
        EXPECT_EQ(count_of(f.trace(), "event=crouch-posture player=7 crouching=1"), row.crouches ? 1u : 0u) << row.what;
        if (!row.crouches) continue;
        EXPECT_NE(E::fields(instance).get<UObject*>(u"VekMPCrouchRight"), nullptr);
        // Standing up again blends the layer out and is logged once.
        f.record.movement_flags = 0;
        for (int i = 0; i < 3; ++i) {
            update_remote_crouch_posture(f.ctx, f.record, instance, mesh, false, 0.0);
            f.advance(100);
        }
        EXPECT_EQ(E::fields(instance).get<float>(u"VekMPCrouchAlpha"), 0.0f);
        EXPECT_EQ(count_of(f.trace(), "event=crouch-posture player=7 crouching=0"), 1u);
    }
}

TEST(RemoteCrouchPosture, SmootherMovesAlphaLinearlyAndJumpsAfterAPause) {
    CrouchPosture p;
    update_crouch_posture_state(p, true, true, 70, 1000);  // first update: straight to the targets
    EXPECT_EQ(p.alpha, 1.0f);
    EXPECT_EQ(p.move_weight, 1.0f);
    update_crouch_posture_state(p, false, false, 0, 1090);  // 90 ms at 1/0.18 per second
    EXPECT_NEAR(p.alpha, 0.5f, 1e-5);
    update_crouch_posture_state(p, false, false, 0, 1700);  // more than 500 ms later: jump
    EXPECT_EQ(p.alpha, 0.0f);
    EXPECT_EQ(p.move_weight, 0.0f);
    update_crouch_posture_state(p, true, false, 0, 2000);  // 300 ms: the step counts 100 ms only
    EXPECT_NEAR(p.alpha, 0.1f / 0.18f, 1e-5);

    // The gait phase runs at speed / 60 cycles of 1.1333 s, held to 0.25..2.
    struct Gait {
        double speed;
        double phase;
    } gaits[] = {{600, 0.1 * 2.0 / 1.1333333}, {60, 0.1 / 1.1333333}, {5, 0.1 * 0.25 / 1.1333333}, {0, 0}};
    for (const Gait& g : gaits) {
        CrouchPosture q;
        update_crouch_posture_state(q, false, true, g.speed, 1000);
        update_crouch_posture_state(q, false, true, g.speed, 1100);
        EXPECT_NEAR(q.gait_phase, g.phase, 1e-6) << g.speed;
    }

    // A time that is not a number changes nothing; a speed that is not one counts as 0.
    CrouchPosture r;
    update_crouch_posture_state(r, true, true, 70, 1000);
    const CrouchPosture kept = r;
    update_crouch_posture_state(r, false, false, 0, std::nan(""));
    EXPECT_EQ(r.alpha, kept.alpha);
    EXPECT_EQ(r.last_update_ms, kept.last_update_ms);
    update_crouch_posture_state(r, true, true, std::nan(""), 1050);
    EXPECT_TRUE(std::isfinite(r.move_weight));
    EXPECT_LT(r.move_weight, kept.move_weight) << "heads for standing";
    EXPECT_EQ(r.gait_phase, kept.gait_phase);

    // The move weight: speed / 35 at a jump, then eased by 1 - e^(-20 dt) of the gap.
    CrouchPosture w;
    update_crouch_posture_state(w, false, true, 17.5, 1000);
    EXPECT_NEAR(w.move_weight, 0.5f, 1e-6);
    update_crouch_posture_state(w, false, true, 35, 1050);
    EXPECT_NEAR(w.move_weight, 0.5 + 0.5 * (1.0 - std::exp(-1.0)), 1e-5);
}

TEST(RemoteFailureReports, BackOffsStagesAndOneLinePerChange) {
    RemoteFixture f("enet");
    // Scripted: 250, 500, 1000, 2000, 2000... and terminal at the 8th attempt; a new revision restarts.
    const std::uint64_t want_retry[8] = {250, 500, 1000, 2000, 2000, 2000, 2000, 0};
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(report_scripted_visual_failure(f.ctx, f.record, 41, 1000, true, u"init-owner-lost"));
    const std::string log = read_text(f.runtime.path / "scripted-animation.log");
    for (int i = 0; i < 8; ++i) {
        const std::string line = " scope=remote player=7 revision=41 attempt=" + std::to_string(i + 1) +
                                 " retryMs=" + std::to_string(want_retry[i]);
        EXPECT_EQ(count_of(log, (i < 7 ? "stage=init-owner-lost-retry" : "stage=init-owner-lost-terminal") + line), 1u) << line;
    }
    EXPECT_EQ(f.presentation.of(7).scripted.terminal_revision, 41);
    EXPECT_EQ(f.presentation.of(7).scripted.next_retry_ms, 0u) << "terminal: no retry";
    f.record.animationPassArmed = false;
    EXPECT_TRUE(report_scripted_visual_failure(f.ctx, f.record, 42, 1000, true));
    EXPECT_EQ(f.presentation.of(7).scripted.attempts, 1);
    EXPECT_EQ(f.presentation.of(7).scripted.next_retry_ms, 1250u);
    EXPECT_TRUE(f.record.animationPassArmed);
    EXPECT_FALSE(report_scripted_visual_failure(f.ctx, f.record, 0, 1000, true));
    EXPECT_FALSE(report_scripted_visual_failure(f.ctx, f.record, 43, 1000, false));

    // Bow: 1, 2, 4, 8, 16, 30 s and then 30 s for every later failure.
    const double delays[8] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (double delay : delays) {
        fail_remote_bow_visual(f.ctx, f.record, {}, 5000);
        EXPECT_EQ(f.presentation.of(7).bow.next_bind_ms, 5000 + static_cast<std::uint64_t>(delay));
        EXPECT_EQ(f.presentation.of(7).bow.state, 0xFF);
    }
    EXPECT_EQ(f.presentation.of(7).bow.stage, u"bind-failed-reference-pose");
    EXPECT_EQ(f.presentation.of(7).bow.bind_attempts, 6) << "the count stops at 6 (no wrap back to the 1 s delay)";
    EXPECT_EQ(f.presentation.of(7).bow.bind_failures, 8);

    // Ground overlay: the same stage twice is logged once.
    EXPECT_FALSE(report_ground_overlay_failure(f.ctx, f.record, u"ground-anim-instance-missing"));
    EXPECT_FALSE(report_ground_overlay_failure(f.ctx, f.record, u"ground-anim-instance-missing"));
    EXPECT_FALSE(report_ground_overlay_failure(f.ctx, f.record, u"ground-set-anim-class-failed"));
    const std::string equipment = read_text(f.runtime.path / "equipment-presentation.log");
    EXPECT_EQ(count_of(equipment, "stage=ground-anim-instance-missing player=7 action=0 scope=ground-resident"), 1u);
    EXPECT_EQ(count_of(equipment, "scope=ground-resident"), 2u);
    EXPECT_EQ(f.presentation.of(7).overlay.phase, 0xFF);

    // The overlay's upper body is let go and a mesh it paused runs again.
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    UObject* mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
    ASSERT_TRUE(set_anim_class(mesh, static_cast<RC::Unreal::UClass*>(load_object_by_soft_path(kOverlayClass))));
    E::fields(get_anim_instance(mesh)).set<float>(u"VekMPUpperBodyAlpha", 1.0f);
    E::fields(mesh).set_bool(u"bPauseAnims", true);
    f.presentation.of(7).overlay.mesh = mesh;
    f.presentation.of(7).overlay.mesh_paused = true;
    report_ground_overlay_failure(f.ctx, f.record, u"ground-mesh-resume-failed");
    EXPECT_EQ(E::fields(get_anim_instance(mesh)).get<float>(u"VekMPUpperBodyAlpha"), 0.0f);
    EXPECT_FALSE(E::fields(mesh).get_bool(u"bPauseAnims"));
    EXPECT_FALSE(f.presentation.of(7).overlay.mesh_paused);

    // The bow falls back to its string at rest on the bow mesh's instance (not an older instance
    // the binding still names), and a bow mesh it paused runs again.
    RC::Unreal::UClass* bow_class = E::ClassBuilder(u"/Game/Test/ABP_BowString.ABP_BowString_C", VekSim::find_class(u"/Script/Engine.AnimInstance"))
                                        .add(E::Prop::Struct(u"VekMPStringLocation", E::vector_struct()))
                                        .finish();
    UObject* bow_instance = RC::Unreal::NewObject<UObject>(mesh, bow_class);
    UObject* stale_instance = RC::Unreal::NewObject<UObject>(mesh, bow_class);
    E::fields(bow_instance).set_vector(u"VekMPStringLocation", {-40, 3, 0});
    E::fields(stale_instance).set_vector(u"VekMPStringLocation", {-40, 3, 0});
    E::fields(mesh).set<UObject*>(u"AnimScriptInstance", bow_instance);
    E::fields(mesh).set_bool(u"bPauseAnims", true);
    f.presentation.of(7).bow.instance = stale_instance;
    f.presentation.of(7).bow.mesh = mesh;
    f.presentation.of(7).bow.mesh_paused = true;
    fail_remote_bow_visual(f.ctx, f.record, {}, 5000);
    EXPECT_EQ(E::fields(bow_instance).get_vector(u"VekMPStringLocation").X, -16.5);
    EXPECT_EQ(E::fields(bow_instance).get_vector(u"VekMPStringLocation").Y, 0.0);
    EXPECT_EQ(E::fields(stale_instance).get_vector(u"VekMPStringLocation").X, -40.0) << "the mesh's own instance, not the stored one";
    EXPECT_FALSE(E::fields(mesh).get_bool(u"bPauseAnims"));
    EXPECT_FALSE(f.presentation.of(7).bow.mesh_paused);

    // A handover line only when the path changes.
    trace_locomotion_handover(f.ctx, f.record, true, u"r", 5);
    trace_locomotion_handover(f.ctx, f.record, true, u"r", 6);
    EXPECT_EQ(count_of(f.trace(), "event=locomotion-handover player=7 path=overlay"), 1u);
}

}  // namespace

// The event logs' paths are joined once per file and folder: each line lands in its own file,
// and a new runtime folder takes the next lines.
TEST(RemoteEventLogs, LinesFollowTheirFileAndTheRuntimeFolder) {
    RemoteFixture f("enet");
    f.ctx.event_log("remote-visual-trace.log", "first");
    f.ctx.event_log("equipment-presentation.log", "second");
    f.ctx.event_log("remote-visual-trace.log", "third");
    TempFolder moved;
    f.ctx.settings.runtime_folder = moved.path;
    f.ctx.event_log("remote-visual-trace.log", "fourth");
    const std::string trace = f.trace();
    const std::string equipment = read_text(f.runtime.path / "equipment-presentation.log");
    const std::string moved_trace = read_text(moved.path / "remote-visual-trace.log");
    EXPECT_NE(trace.find("first"), std::string::npos);
    EXPECT_NE(trace.find("third"), std::string::npos);
    EXPECT_EQ(trace.find("second"), std::string::npos);
    EXPECT_EQ(trace.find("fourth"), std::string::npos);
    EXPECT_NE(equipment.find("second"), std::string::npos);
    EXPECT_EQ(equipment.find("third"), std::string::npos);
    EXPECT_NE(moved_trace.find("fourth"), std::string::npos);
}
