// Proxies of remote players against the simulated game: spawning, placement by interpolated
// snapshot streams, the stale and sync-distance gates, visibility, invalidation reports, spawn
// back-off and removal.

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

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::AActor;
using RC::Unreal::UClass;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

E::FVector location_of(UObject* actor) { return E::fields(VekSim::root_component(actor)).get_vector(u"RelativeLocation"); }
bool hidden(UObject* actor) { return E::fields(actor).get_bool(u"bHidden"); }

// One tick of the mod: placement, then the animation pass when placement armed it on ENet.
void placement_tick(RemoteFixture& f) {
    ++f.ctx.mod_tick;
    ++f.ctx.engine_tick;
    update_remote_proxy(f.ctx, f.record, f.world->pawn());
    if (f.record.animationPassArmed && f.ctx.settings.enet()) run_remote_animation_pass(f.ctx, f.record, f.world->pawn());
}

// Player 7 walks along +x, a snapshot every 50 ms, the mod ticking every 10 ms.
void walk_along_x(RemoteFixture& f, int steps) {
    for (int step = 0; step < steps; ++step) {
        if (step % 5 == 0) f.receive({{1000 + step * 4.0, 0, 90}, {200, 0, 0}, 0.0, 3, 1, "Walk"});
        f.advance(10);
        placement_tick(f);
    }
}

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

TEST(RemoteProxyPlacement, EnetStreamIsFollowedOnTheInterpolatedPathAndShown) {
    for (int major : {4, 5}) {
        RemoteFixture f("enet", major, major == 4 ? 27 : 1);
        // Player 7 walks along +x at 200 cm/s, a snapshot every 50 ms; the mod ticks every 10 ms.
        const Vector3d start{2000, 300, 90};
        double x = start.x;
        for (int step = 0; step < 200; ++step) {
            if (step % 5 == 0) {
                f.receive({{x, start.y, start.z}, {200, 0, 0}, 0.0, 3, 1, "Walk"});
            }
            f.advance(10);
            x += 2.0;
            placement_tick(f);
        }
        auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
        ASSERT_NE(proxy, nullptr);
        // The render delay settled near 1.35 x 50 + 8 and the proxy stands on the path that
        // far behind the newest sample time.
        EXPECT_NEAR(f.record.render_delay_ms, 75.5, 1.0);
        const double now = remote_now_ms();
        const double newest_sample = f.record.last_receive_ms;
        const double newest_x = f.record.position_x;
        const double expected_x = newest_x - (newest_sample - (now - f.record.render_delay_ms)) * 0.2;
        const E::FVector at = location_of(proxy);
        EXPECT_NEAR(at.X, expected_x, major == 4 ? 1e-3 : 1e-6);  // floats before engine 5
        EXPECT_NEAR(at.Y, start.y, 1e-9);
        // The proxy faces its heading through the mesh (base yaw -90).
        UObject* mesh = find_remote_proxy_character_mesh(proxy);
        EXPECT_NEAR(E::fields(mesh).get_vector(u"RelativeRotation").Y, -90.0, 1e-3);
        // Shown once its render state was confirmed.
        EXPECT_FALSE(hidden(proxy));
        EXPECT_TRUE(f.record.presentation_confirmed);
        EXPECT_EQ(f.record.proxy_status, u"complete");
        EXPECT_TRUE(f.presentation.of(7).presentation_moving);
    }
}

// The placement read back is the actor's location as the engine gives it, on both engine
// versions: from the root component attached to nothing, and with the root attached to another
// component the place the attachment chain adds up to.
TEST(RemoteProxyPlacement, ThePlacementReadBackIsTheActorsLocation) {
    for (int major : {4, 5}) {
        for (bool attached : {false, true}) {
            SCOPED_TRACE(std::to_string(major) + (attached ? " attached" : " free"));
            RemoteFixture f("enet", major, major == 4 ? 27 : 1);
            E::fields(VekSim::root_component(f.world->pawn())).set_vector(u"RelativeLocation", {300, -200, 50});
            std::optional<Vector3d> read_back;
            for (int step = 0; step < 12; ++step) {
                if (step % 5 == 0) f.receive({{1000.3 + step * 4.0, 7.7, 90.1}, {200, 0, 0}, 0.0, 3, 1, "Walk"});
                f.advance(10);
                ++f.ctx.mod_tick;
                ++f.ctx.engine_tick;
                if (step == 10 && attached)
                    E::fields(VekSim::root_component(static_cast<UObject*>(f.record.proxy_actor)))
                        .set<UObject*>(u"AttachParent", VekSim::root_component(f.world->pawn()));
                read_back = update_remote_proxy(f.ctx, f.record, f.world->pawn());
            }
            ASSERT_TRUE(read_back.has_value());
            auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
            const E::FVector actual = proxy->K2_GetActorLocation();
            EXPECT_EQ(read_back->x, actual.X);
            EXPECT_EQ(read_back->y, actual.Y);
            EXPECT_EQ(read_back->z, actual.Z);
            EXPECT_NEAR(location_of(proxy).X + (attached ? 300.0 : 0.0), actual.X, 1e-3);
        }
    }
}

// A proxy the game destroyed is given up as a stale handle and a new one spawns in the same step.
TEST(RemoteProxyPlacement, AProxyTheGameDestroyedIsReplacedInOneStep) {
    RemoteFixture f("enet");
    walk_along_x(f, 10);
    auto* old_proxy = static_cast<AActor*>(f.record.proxy_actor);
    ASSERT_NE(old_proxy, nullptr);
    VekSim::destroy_actor_in_level(old_proxy);
    f.receive({{1100, 0, 90}, {200, 0, 0}, 0.0, 3, 1, "Walk"});
    f.advance(10);
    placement_tick(f);
    EXPECT_EQ(count_of(f.trace(), "reason=\"stale-proxy-handle\""), 1u) << f.trace();
    EXPECT_NE(f.record.proxy_actor, nullptr);
    EXPECT_NE(f.record.proxy_actor, old_proxy);
}

// A proxy destroyed while the engine runs something of the update's before the location write
// (here a hook on the local pawn's location read) is not placed: the update finds it gone.
TEST(RemoteProxyPlacement, AProxyDestroyedBeforeTheWriteIsNotPlaced) {
    static UObject* destroy_on_pawn_read = nullptr;
    static UObject* pawn = nullptr;
    RemoteFixture f("enet");
    RC::Unreal::Hook::RegisterProcessEventPreCallback([](UObject* object, RC::Unreal::UFunction* function, void*) {
        if (destroy_on_pawn_read != nullptr && object == pawn && function->GetName() == u"K2_GetActorLocation") {
            VekSim::destroy_actor_in_level(static_cast<AActor*>(destroy_on_pawn_read));
            destroy_on_pawn_read = nullptr;
        }
    });
    pawn = f.world->pawn();
    walk_along_x(f, 20);
    auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    const E::FVector before = location_of(proxy);
    destroy_on_pawn_read = proxy;
    f.receive({{1400, 0, 90}, {200, 0, 0}, 0.0, 3, 1, "Walk"});
    f.advance(10);
    ++f.ctx.mod_tick;
    ++f.ctx.engine_tick;
    EXPECT_FALSE(update_remote_proxy(f.ctx, f.record, f.world->pawn()).has_value());
    pawn = nullptr;
    EXPECT_EQ(destroy_on_pawn_read, nullptr) << "the pawn's location was read";
    EXPECT_EQ(f.record.proxy_actor, nullptr);
    EXPECT_EQ(count_of(f.trace(), "reason=\"set-location-rejected-stale-proxy\""), 1u);
    EXPECT_EQ(location_of(proxy).X, before.X);
}

// A proxy still sliding toward its last positions while its snapshots report a stop is held
// still for as long as a hit reaction holds it, and moves again once the hold is over.
TEST(RemoteProxyPlacement, HitReactionHoldKeepsAStoppedProxyStill) {
    struct Case {
        const char* what;
        std::int64_t hold_from_now_ms;
        bool moving;
    };
    for (const Case& c : {Case{"hold running", 1000, false}, Case{"hold over", -1, true}}) {
        RemoteFixture f("enet");
        for (int step = 0; step < 40; ++step) {
            // Positions advance, the reported velocity is 0: the player reports a stop.
            if (step % 5 == 0) f.receive({{1000 + step * 4.0, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
            f.advance(10);
            f.record.presentation_hold_ms = static_cast<std::uint64_t>(static_cast<std::int64_t>(remote_tick_ms()) + c.hold_from_now_ms);
            placement_tick(f);
        }
        ASSERT_NE(f.record.proxy_actor, nullptr) << c.what;
        EXPECT_EQ(f.presentation.of(7).presentation_moving, c.moving) << c.what;
        if (!c.moving) {
            EXPECT_EQ(f.presentation.of(7).presentation_speed, 0.0) << c.what;
        }
    }
}

TEST(RemoteProxyPlacement, SilenceOfTenSecondsHidesTheProxyAsStale) {
    RemoteFixture f("enet");
    for (int i = 0; i < 10; ++i) {
        f.receive({{3000 + i * 10.0, 0, 90}, {200, 0, 0}, 0.0, 3, 1, "Walk"});
        f.advance(50);
        placement_tick(f);
    }
    auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    ASSERT_FALSE(hidden(proxy));
    // The stream stopped: the proxy runs on along the last velocity for 120 ms at most.
    for (int i = 0; i < 195; ++i) {
        f.advance(10);
        placement_tick(f);
    }
    EXPECT_GT(location_of(proxy).X, 3090.0);
    EXPECT_LE(location_of(proxy).X, 3090.0 + 200.0 * 0.120) << "not run off along the velocity";
    f.record.render_delay_ms = 90;
    f.advance(8000);  // exactly 10 s after the last snapshot: still fine
    placement_tick(f);
    EXPECT_FALSE(hidden(proxy));
    // The player was last seen climbing a ladder, its sender moving.
    LocomotionState& locomotion = f.presentation.of(7).locomotion;
    locomotion.ladder_active = true;
    locomotion.ladder_support = 0;
    locomotion.ladder_direction = 1;
    locomotion.ladder_step_start_ms = 500.0;
    f.record.reference_found = f.record.velocity_derived = true;
    f.record.velocity_held = false;
    // The sender's clock was mapped onto the local time line.
    f.record.sender_clock.mapped = true;
    f.record.sender_clock.offset_ms = 1234.0;
    f.record.sender_clock.offset_steps = 3;
    f.advance(1);
    placement_tick(f);
    EXPECT_TRUE(hidden(proxy));
    EXPECT_EQ(f.record.proxy_status, u"snapshot-stale");
    EXPECT_FALSE(locomotion.ladder_active);
    EXPECT_EQ(locomotion.ladder_support, 1);
    EXPECT_EQ(locomotion.ladder_direction, 0);
    EXPECT_EQ(locomotion.ladder_step_start_ms, 0.0);
    const PositionIntent intent = position_intent(f.record);
    EXPECT_FALSE(intent.sample_valid);
    EXPECT_FALSE(intent.reports_move);
    EXPECT_TRUE(intent.reports_stop);
    EXPECT_FALSE(f.record.snapshot_seen);
    EXPECT_TRUE(f.record.snapshot_stale);
    EXPECT_EQ(f.record.snapshot_count, 0u);
    EXPECT_EQ(f.record.render_delay_ms, 55.0);
    EXPECT_EQ(f.record.speed, 0.0);
    EXPECT_EQ(f.record.velocity_x, 0.0);
    EXPECT_EQ(f.record.movement_flags, 0u);
    EXPECT_FALSE(f.record.sender_clock.mapped) << "the next stream maps its clock afresh";
    EXPECT_EQ(f.record.sender_clock.offset_steps, 0u);
    EXPECT_EQ(f.record.receive_interval_average_ms, 0.0);
    EXPECT_EQ(f.record.jitter_average_ms, 0.0);
    EXPECT_EQ(f.presentation.of(7).timing_samples, 0u);
    EXPECT_FALSE(E::fields(proxy).get_bool(u"bActorEnableCollision"));
    EXPECT_FALSE(f.presentation.of(7).collision_configured);
    EXPECT_FALSE(f.record.animationPassArmed);
    // Until a new snapshot arrives the steps return at once, disarming a pass armed meanwhile.
    const E::FVector before = location_of(proxy);
    f.record.animationPassArmed = true;
    f.advance(100);
    ++f.ctx.mod_tick;
    ++f.ctx.engine_tick;
    update_remote_proxy(f.ctx, f.record, f.world->pawn());
    EXPECT_EQ(location_of(proxy).X, before.X);
    EXPECT_FALSE(f.record.animationPassArmed);
}

// A rider held by its mount is left where the mount puts it; its pass still runs. Let go, it
// is placed by its snapshots again.
TEST(RemoteProxyPlacement, ARiderHeldByItsMountIsNotPlacedButItsPassRuns) {
    RemoteFixture f("enet");
    f.receive({{0, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    f.advance(16);
    placement_tick(f);
    auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    bool held = true;
    std::vector<std::uint32_t> asked;
    f.ctx.rider_held = [&](std::uint32_t player) {
        asked.push_back(player);
        return held;
    };
    for (int i = 0; i < 5; ++i) {
        f.receive({{400, 0, 90}, {}, 0.0, 0, 1, "Idle"});
        f.advance(50);
        ++f.ctx.mod_tick;
        update_remote_proxy(f.ctx, f.record, f.world->pawn());
        EXPECT_TRUE(f.record.animationPassArmed);
    }
    EXPECT_LT(location_of(proxy).X, 1.0) << "not placed by the snapshots";
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), 7u);
    held = false;
    f.advance(50);
    placement_tick(f);
    EXPECT_GT(location_of(proxy).X, 10.0) << "on its way to the snapshots' place";
}

TEST(RemoteProxyPlacement, SyncDistanceHidesOnPlainUdpOnly) {
    struct Row {
        const char* transport;
        double x;
        bool within;
        const char16_t* status;
    };
    const Row rows[] = {
        {"rawudp", 20000, false, u"outside-sync-distance"},
        {"rawudp", 14000, true, nullptr},
        {"enet", 100000, true, nullptr},
    };
    for (const Row& row : rows) {
        RemoteFixture f(row.transport);
        f.receive({{row.x, 0, 90}, {}, 0.0, 0, 1, "Idle"});
        f.advance(16);
        placement_tick(f);
        auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
        ASSERT_NE(proxy, nullptr) << row.transport;
        EXPECT_EQ(f.record.within_sync_distance, row.within) << row.transport << " " << row.x;
        if (row.status != nullptr) {
            EXPECT_EQ(f.record.proxy_status, row.status);
            EXPECT_FALSE(f.record.animationPassArmed);
            EXPECT_TRUE(hidden(proxy));
            EXPECT_FALSE(E::fields(proxy).get_bool(u"bActorEnableCollision"));
            // Back within range: hidden until the render refresh shows it again, even when
            // something showed and confirmed it meanwhile.
            set_actor_hidden(static_cast<AActor*>(proxy), false);
            f.record.presentation_confirmed = true;
            f.receive({{1000, 0, 90}, {}, 0.0, 0, 1, "Idle"});
            f.advance(16);
            placement_tick(f);
            EXPECT_EQ(f.record.proxy_status, u"reentered-sync-distance");
            EXPECT_TRUE(f.record.within_sync_distance);
            EXPECT_TRUE(hidden(proxy));
            EXPECT_FALSE(f.record.presentation_confirmed);
            EXPECT_TRUE(E::fields(proxy).get_bool(u"bActorEnableCollision")) << "its collision set up again";
        }
    }
}

TEST(RemoteProxyLifecycle, InvalidationIsReportedOncePerSecondPerReason) {
    RemoteFixture f("enet");
    const std::string line = "event=proxy-invalidated player=7 reason=\"stale-proxy-handle\"";
    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    f.advance(500);
    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    EXPECT_EQ(count_of(f.trace(), line), 1u);
    invalidate_remote_proxy(f.ctx, f.record, u"proxy-invalid-before-animation");
    EXPECT_EQ(count_of(f.trace(), "reason=\"proxy-invalid-before-animation\""), 1u);
    f.advance(1000);
    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    EXPECT_EQ(count_of(f.trace(), line), 2u);
    EXPECT_EQ(f.record.proxy_status, u"stale-proxy-handle");
    // A successful spawn re-arms the report.
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    EXPECT_EQ(count_of(f.trace(), line), 3u);
}

// The invalidation reports the nameplate as it was kept, destroys what hung on the proxy (the
// weapon's actor), forgets the overlay binding and the action, and asks for the nameplate again.
TEST(RemoteProxyLifecycle, AnInvalidationReportsTheKeptNameplateAndForgetsWhatHungOnTheProxy) {
    RemoteFixture f("enet");
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    NameplateState& nameplate = f.record.identity.nameplate;
    nameplate.visible = nameplate.applied = true;
    nameplate.stage = u"dedicated-name-and-id-shown";
    AActor* weapon = f.world->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {0, 0, 0}, {0, 0, 0});
    ASSERT_NE(weapon, nullptr);
    f.record.items.weapon.actor = weapon;
    f.record.items.weapon.actor_handle = make_weak_object_handle(weapon);
    RemotePresentationRecord& state = f.presentation.of(7);
    state.overlay.phase = 3;
    state.overlay.slot = 2;
    state.overlay.mesh = find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor));
    f.record.actionType = kActionAttack;
    f.record.visualPending = true;
    // Mining: the pickaxe in the proxy's hand.
    HeldItemInputs held;
    held.proxy = static_cast<UObject*>(f.record.proxy_actor);
    held.mesh = state.overlay.mesh;
    held.interaction = 2;
    held.visible = true;
    UObject* pickaxe_mesh = RC::Unreal::NewObject(E::find_or_create_package(u"/Game/Pickaxe"), VekSim::find_class(u"/Script/Engine.StaticMesh"));
    held.family_mesh = [&](std::uint8_t) { return pickaxe_mesh; };
    ASSERT_TRUE(update_remote_held_item(f.record.items.held, held));
    UObject* pickaxe = f.record.items.held.component;
    ASSERT_TRUE(is_live_object(pickaxe));
    std::vector<std::u16string> head_cleared;
    f.ctx.clear_head_visual = [&](RemotePlayerState& r) {
        head_cleared.push_back(r.proxy_actor != nullptr ? u"with-proxy" : u"without-proxy");
    };

    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    EXPECT_EQ(count_of(f.trace(), "hadProxy=1 hadAnimInstance=0 nameplateVisible=1 nameplateStage=\"dedicated-name-and-id-shown\""), 1u)
        << f.trace();
    EXPECT_FALSE(is_live_object(weapon)) << "the weapon's actor is destroyed";
    EXPECT_EQ(f.record.items.weapon.actor, nullptr);
    EXPECT_FALSE(is_live_object(pickaxe)) << "the pickaxe in the proxy's hand is destroyed";
    EXPECT_FALSE(held_prop_recorded(f.record.items.held));
    EXPECT_EQ(head_cleared, std::vector<std::u16string>{u"with-proxy"}) << "the head overlay goes while the proxy resolves";
    EXPECT_EQ(state.overlay.phase, 0);
    EXPECT_EQ(state.overlay.slot, 0xFF);
    EXPECT_EQ(state.overlay.mesh, nullptr);
    EXPECT_EQ(f.record.actionType, 0);
    EXPECT_FALSE(f.record.visualPending);
    EXPECT_FALSE(nameplate.visible);
    EXPECT_FALSE(nameplate.applied);
    EXPECT_EQ(nameplate.stage, u"proxy-respawn-required");
    EXPECT_EQ(f.record.identity.head_overlay.stage, u"proxy-respawn-required");
    // The next report says what is kept now.
    f.advance(1000);
    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    EXPECT_EQ(count_of(f.trace(), "hadProxy=0 hadAnimInstance=0 nameplateVisible=0 nameplateStage=\"proxy-respawn-required\""), 1u)
        << f.trace();
}

// A proxy given up after it was bound and shown: everything bound to it is forgotten at once (the
// respawn may wait on its back-off), and a proxy already destroyed is not handed to the teardown.
TEST(RemoteProxyLifecycle, AnInvalidationForgetsWhatWasBoundToTheProxy) {
    RemoteFixture f("enet");
    walk_along_x(f, 30);
    RemotePresentationRecord& state = f.presentation.of(7);
    auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    ASSERT_NE(state.proxy_handle, 0u);
    ASSERT_TRUE(state.render_refresh_done && f.record.presentation_confirmed);
    ASSERT_EQ(state.presentation_phase, 3);
    ASSERT_NE(state.presentation_confirmed_tick, 0u);
    ASSERT_NE(state.locomotion.bound_mesh, nullptr);
    ASSERT_TRUE(state.mesh_base_captured);
    ASSERT_TRUE(state.collision_configured);
    f.record.animationPassArmed = true;
    state.overlay.sequence_index = 2;
    state.overlay.phase_tick = 9;
    std::vector<bool> head_cleared_with_proxy;
    f.ctx.clear_head_visual = [&](RemotePlayerState& r) { head_cleared_with_proxy.push_back(r.proxy_actor != nullptr); };
    destroy_actor_quietly(proxy);

    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    EXPECT_EQ(head_cleared_with_proxy, std::vector<bool>{false}) << "a destroyed proxy is not handed on";
    EXPECT_EQ(f.record.proxy_actor, nullptr);
    EXPECT_EQ(state.proxy_handle, 0u);
    EXPECT_EQ(state.locomotion.bound_mesh, nullptr);
    EXPECT_EQ(f.record.remote_anim_instance, nullptr);
    EXPECT_EQ(state.overlay.sequence_index, 0xFF);
    EXPECT_EQ(state.overlay.phase_tick, 0u);
    EXPECT_FALSE(state.mesh_base_captured);
    EXPECT_FALSE(state.collision_configured);
    EXPECT_FALSE(f.record.animationPassArmed);
    EXPECT_FALSE(state.render_refresh_done);
    EXPECT_FALSE(f.record.presentation_confirmed);
    EXPECT_EQ(state.presentation_phase, 0);
    EXPECT_EQ(state.presentation_frames, 0);
    EXPECT_EQ(state.presentation_confirmed_tick, 0u);
    EXPECT_EQ(f.record.proxy_status, u"stale-proxy-handle");
}

// Stand-ins for a proxy's body mesh the engine does not show, made in each fixture's engine: ones
// with the visibility calls (doing nothing) whose visibility or hidden flag cannot be read (the
// other one says shown), and one whose visibility calls do not exist (its flags say shown).
UClass* unreadable_flag_mesh_class(bool visibility_readable) {
    const auto make = [](const char16_t* path, const char16_t* flag, bool shown) {
        UClass* c = E::ClassBuilder(path, VekSim::find_class(u"/Script/Engine.ActorComponent"))
                        .add(E::Prop::Bitfield(flag))
                        .construct([flag, shown](UObject* o) { E::fields(o).set_bool(flag, shown); })
                        .finish();
        for (const char16_t* name : {u"SetVisibility", u"SetHiddenInGame"})
            E::FunctionBuilder(c, name).param(E::Prop::Bool(name[3] == u'V' ? u"bNewVisibility" : u"NewHidden"))
                .param(E::Prop::Bool(u"bPropagateToChildren"))
                .body([](UObject*, E::Parms&) {})
                .finish();
        return c;
    };
    return visibility_readable ? make(u"/Script/VekTest.UnreadableHiddenMesh", u"bVisible", true)
                               : make(u"/Script/VekTest.UnreadableVisibilityMesh", u"bHiddenInGame", false);
}
UClass* callless_mesh_class() {
    return E::ClassBuilder(u"/Script/VekTest.CalllessMesh", VekSim::find_class(u"/Script/Engine.ActorComponent"))
        .add(E::Prop::Bitfield(u"bVisible"))
        .add(E::Prop::Bitfield(u"bHiddenInGame"))
        .construct([](UObject* c) { E::fields(c).set_bool(u"bVisible", true); })
        .finish();
}

// The first render refresh of a proxy: shown once (then answered without another attempt), and
// every way it fails: outside the sync distance (nothing touched), no mesh, another actor's mesh,
// a mesh that stays hidden, one whose visibility or hidden flag cannot be read, calls that do not
// run. A failure shows the actor again with its tick off.
TEST(RemoteProxyLifecycle, TheFirstRenderRefreshAndItsFailures) {
    static UObject* keep_hidden = nullptr;
    enum class MeshKind { Body, None, PawnsBody, StaysHidden, Unreadable, HiddenUnreadable, Callless };
    struct Case {
        const char* what;
        MeshKind mesh;
        bool within_sync;
        bool shown;
        const char16_t* stage;
        int failures;
    } cases[] = {
        {"shown", MeshKind::Body, true, true, u"complete", 0},
        {"outside the sync distance", MeshKind::Body, false, false, u"outside-sync-distance", 0},
        {"no mesh", MeshKind::None, true, false, u"invalid-proxy-or-mesh", 1},
        {"another actor's mesh", MeshKind::PawnsBody, true, false, u"mesh-owner-mismatch", 1},
        {"a mesh that stays hidden", MeshKind::StaysHidden, true, false, u"visibility-transition-or-readback-failed", 1},
        {"visibility unreadable", MeshKind::Unreadable, true, false, u"visibility-transition-or-readback-failed", 1},
        {"hidden flag unreadable", MeshKind::HiddenUnreadable, true, false, u"visibility-transition-or-readback-failed", 1},
        {"calls that do not run", MeshKind::Callless, true, false, u"visibility-transition-or-readback-failed", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoteFixture f("enet");
        RC::Unreal::Hook::RegisterProcessEventPreCallback([](UObject* object, RC::Unreal::UFunction* function, void* parms) {
            if (object != nullptr && object == keep_hidden && function->GetName() == u"SetHiddenInGame" &&
                !E::Parms(function, parms).get_bool(u"NewHidden"))
                RC::Unreal::Hook::PreventOriginalFunctionCall();
        });
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
        auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
        UObject* body = find_remote_proxy_character_mesh(proxy);
        ASSERT_NE(body, nullptr);
        UObject* mesh = body;
        switch (c.mesh) {
            case MeshKind::Body: break;
            case MeshKind::None: mesh = nullptr; break;
            case MeshKind::PawnsBody: mesh = find_remote_proxy_character_mesh(f.world->pawn()); break;
            case MeshKind::StaysHidden: keep_hidden = body; break;
            case MeshKind::Unreadable: mesh = RC::Unreal::NewObject<UObject>(proxy, unreadable_flag_mesh_class(false)); break;
            case MeshKind::HiddenUnreadable: mesh = RC::Unreal::NewObject<UObject>(proxy, unreadable_flag_mesh_class(true)); break;
            case MeshKind::Callless: mesh = RC::Unreal::NewObject<UObject>(proxy, callless_mesh_class()); break;
        }
        ASSERT_TRUE(c.mesh == MeshKind::None || mesh != nullptr);
        E::fields(body).set_bool(u"bHiddenInGame", true);
        E::fields(body).set_bool(u"bOnlyOwnerSee", true);
        E::fields(body).set_bool(u"bPauseAnims", true);
        E::fields(proxy).set_bool(u"bHidden", true);
        E::fields(proxy).set_bool(u"bTickEnabled", true);
        f.record.within_sync_distance = c.within_sync;
        f.ctx.mod_tick = 77;
        RemotePresentationRecord& state = f.presentation.of(7);
        const bool shown = refresh_remote_proxy_render(f.ctx, f.record, proxy, mesh);
        keep_hidden = nullptr;
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(f.record.proxy_status, c.stage);
        EXPECT_EQ(state.render_refresh_attempts, 1);
        EXPECT_EQ(state.render_refresh_failures, c.failures);
        EXPECT_EQ(state.render_refresh_done, c.shown);
        EXPECT_EQ(f.record.presentation_confirmed, c.shown);
        EXPECT_EQ(state.presentation_phase, c.shown ? 3 : 0);
        EXPECT_EQ(state.presentation_frames, c.shown ? 1 : 0);
        EXPECT_EQ(state.presentation_confirmed_tick, c.shown ? 77u : 0u);
        if (c.shown) {
            EXPECT_FALSE(E::fields(body).get_bool(u"bHiddenInGame"));
            EXPECT_FALSE(E::fields(body).get_bool(u"bOnlyOwnerSee"));
            EXPECT_FALSE(E::fields(body).get_bool(u"bPauseAnims"));
            EXPECT_FALSE(hidden(proxy));
            // Done: answered at once, no further attempt.
            EXPECT_TRUE(refresh_remote_proxy_render(f.ctx, f.record, proxy, nullptr));
            EXPECT_EQ(state.render_refresh_attempts, 1);
        } else if (c.failures == 0 || c.mesh == MeshKind::None || c.mesh == MeshKind::PawnsBody) {
            // Refused before anything was touched.
            EXPECT_TRUE(E::fields(body).get_bool(u"bHiddenInGame"));
            EXPECT_TRUE(E::fields(body).get_bool(u"bOnlyOwnerSee"));
            EXPECT_TRUE(hidden(proxy));
            EXPECT_TRUE(E::fields(proxy).get_bool(u"bTickEnabled"));
        } else {
            EXPECT_FALSE(hidden(proxy)) << "shown again";
            EXPECT_FALSE(E::fields(proxy).get_bool(u"bTickEnabled")) << "with its tick off";
        }
    }
}

// The hit displacement moves a proxy from its start to its target on an ease-out cubic; a push that
// waits for the player's arrival holds at the target until it arrives (within 18 units across the
// ground) or the hold ends.
TEST(RemoteProxyLifecycle, HitDisplacementEasesOutAndWaitsForTheArrival) {
    struct Case {
        const char* what;
        bool active, awaiting;
        std::uint64_t duration, elapsed;
        Vector3d position;                 // where the placement put the proxy
        Vector3d expected;
        double progress;
        bool still_active;
        std::uint32_t arrivals, completions;
    } cases[] = {
        {"inactive", false, false, 1533, 766, {5, 6, 7}, {5, 6, 7}, 0.0, false, 0, 0},
        {"halfway", true, false, 1533, 766, {5, 6, 7}, {100 + 200 * 0.8747552, 50 - 100 * 0.8747552, 10 + 40 * 0.8747552}, 766.0 / 1533.0, true, 0, 0},
        {"at the end", true, false, 1533, 1533, {5, 6, 7}, {300, -50, 50}, 1.0, false, 0, 1},
        {"no duration", true, false, 0, 0, {5, 6, 7}, {300, -50, 50}, 1.0, false, 0, 1},
        {"waiting for the arrival", true, true, 500, 600, {0, 0, 0}, {300, -50, 50}, 1.0, true, 0, 0},
        {"arrived within 18", true, true, 500, 600, {300 + 17.9, -50, 900}, {300, -50, 50}, 1.0, false, 1, 1},
        {"18.5 away is not there", true, true, 500, 600, {300, -50 + 18.5, 50}, {300, -50, 50}, 1.0, true, 0, 0},
        {"the hold ends", true, true, 500, 1300, {0, 0, 0}, {300, -50, 50}, 1.0, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemotePresentationRecord state;
        HitDisplacement& d = state.displacement;
        d.active = c.active;
        d.awaiting_arrival = c.awaiting;
        d.start_ms = 10000;
        d.duration_ms = c.duration;
        d.hold_until_ms = d.start_ms + c.duration + 750;
        d.start = {100, 50, 10};
        d.target = {300, -50, 50};
        Vector3d position = c.position;
        remote_correction_progress(state, position, d.start_ms + c.elapsed);
        EXPECT_NEAR(position.x, c.expected.x, 0.01);
        EXPECT_NEAR(position.y, c.expected.y, 0.01);
        EXPECT_NEAR(position.z, c.expected.z, 0.01);
        EXPECT_NEAR(d.progress, c.progress, 1e-9);
        EXPECT_EQ(d.active, c.still_active);
        EXPECT_EQ(d.arrivals, c.arrivals);
        EXPECT_EQ(d.completions, c.completions);
    }
}

// A removed player (a departure or a session reset) loses its head overlay and gives back its
// pinned identity meshes.
TEST(RemoteProxyLifecycle, ARemovedPlayerUnpinsItsIdentityMeshes) {
    RemoteFixture f("enet");
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    RC::Unreal::UObject* package = E::find_or_create_package(u"/Engine/Transient");
    UObject* clone = pin_object_in_root_set(RC::Unreal::NewObject<UObject>(package, VekSim::find_class(u"/Script/Engine.SkeletalMesh")));
    UObject* mesh = pin_object_in_root_set(RC::Unreal::NewObject<UObject>(package, VekSim::find_class(u"/Script/Engine.SkeletalMesh")));
    ASSERT_NE(clone, nullptr);
    ASSERT_NE(mesh, nullptr);
    f.record.identity.identity_mesh_cache[3].mutable_clone = clone;
    f.record.identity.identity_mesh_cache[3].generated_mesh = mesh;
    ASSERT_TRUE(clone->GetObjectItem()->IsRootSet());
    std::vector<bool> head_cleared_with_proxy;
    f.ctx.clear_head_visual = [&](RemotePlayerState& r) { head_cleared_with_proxy.push_back(r.proxy_actor != nullptr); };
    remove_remote_player_visuals(f.ctx, f.record);
    EXPECT_EQ(head_cleared_with_proxy, std::vector<bool>{true}) << "the head overlay goes while the proxy resolves";
    EXPECT_FALSE(clone->GetObjectItem()->IsRootSet());
    EXPECT_FALSE(mesh->GetObjectItem()->IsRootSet());
    EXPECT_EQ(f.record.identity.identity_mesh_cache[3].mutable_clone, nullptr);
    EXPECT_EQ(f.record.proxy_actor, nullptr);
}

// A proxy spawned again (its handle went stale) for a player whose look was applied: the look is
// resolved and applied again; a player whose look is not known is left alone.
TEST(RemoteProxyLifecycle, ARespawnedProxyIsDressedAgain) {
    RemoteFixture f("enet");
    RemoteIdentityState& look = f.record.identity;
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    EXPECT_FALSE(look.dirty) << "an unknown look is not marked";
    EXPECT_EQ(count_of(f.trace(), "event=appearance-respawn"), 0u);
    look.remote_known = true;
    look.remote_armor_catalog_index = look.applied_catalog_index = look.resolved_catalog_index = 4;
    look.resolved_body_catalog_index = look.resolved_head_catalog_index = 0;
    look.applied_body_catalog_index = look.applied_head_catalog_index = 0;
    look.asset_path = u"/Engine/Transient.MutableSkMesh-4";
    look.dirty = false;
    look.stage = u"applied";
    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    EXPECT_EQ(look.stage, u"proxy-respawn-required");
    EXPECT_FALSE(look.dirty) << "nothing to dress until the next proxy";
    f.advance(300);
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    EXPECT_TRUE(look.dirty);
    EXPECT_EQ(look.stage, u"proxy-respawn-reapply");
    EXPECT_EQ(look.appearance_rebind_stage, u"proxy-respawn-rebind");
    EXPECT_TRUE(look.appearance_rebind_pending);
    EXPECT_TRUE(look.equipment_hide_before_swap_pending);
    EXPECT_EQ(look.applied_catalog_index, kNoCatalogIndex);
    EXPECT_EQ(look.resolved_catalog_index, kNoCatalogIndex);
    EXPECT_EQ(look.appearance_asset, nullptr);
    EXPECT_TRUE(look.asset_path.empty());
    EXPECT_EQ(look.remote_armor_catalog_index, 4) << "the wanted armor stays";
    EXPECT_EQ(count_of(f.trace(), "event=appearance-respawn player=7 rebindStage=\"proxy-respawn-rebind\" "
                                  "stage=\"proxy-respawn-reapply\" wantIndex=4 previousAppliedIndex=4"),
              1u)
        << f.trace();
}

// A new proxy starts its placement afresh: no hit-reaction hold, no speed measured against the old
// proxy's place, and after a success a later failure backs off from the first step again.
TEST(RemoteProxyLifecycle, ANewProxyForgetsTheOldOnesPlacementState) {
    RemoteFixture f("enet");
    bool refuse = true;
    E::set_actor_spawner([&](RC::Unreal::UWorld*, RC::Unreal::UClass* cls, const E::FVector& at, const RC::Unreal::FRotator& r) -> AActor* {
        return refuse ? nullptr : f.world->spawn_actor(cls, at, {r.Pitch, r.Yaw, r.Roll});
    });
    RemotePresentationRecord& state = f.presentation.of(7);
    EXPECT_FALSE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    EXPECT_EQ(state.next_spawn_ms, remote_now_ms() + 250);
    f.advance(300);
    refuse = false;
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    state.derived_valid = true;
    f.record.presentation_hold_ms = remote_tick_ms() + 10000;
    // The old proxy's blend space as the locomotion left it.
    LocomotionState& l = state.locomotion;
    l.blend_space = f.world->pawn();
    l.blend_space_initialized = 1;
    l.load_attempted = true;
    l.cache_reuses = 9;
    l.smoothed_speed = 310.0;
    l.stride = 0.7f;
    l.walk_run_axis = 400.0f;
    l.play_rate = 1.6f;
    l.pending_mode = l.active_mode = 3;
    invalidate_remote_proxy(f.ctx, f.record, u"test");
    f.advance(16);
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    EXPECT_FALSE(state.derived_valid);
    EXPECT_EQ(f.record.presentation_hold_ms, 0u);
    EXPECT_EQ(l.blend_space, nullptr);
    EXPECT_EQ(l.blend_space_initialized, -1);
    EXPECT_FALSE(l.load_attempted);
    EXPECT_EQ(l.cache_reuses, 0u);
    EXPECT_EQ(l.smoothed_speed, 0.0);
    EXPECT_EQ(l.stride, 0.0f);
    EXPECT_EQ(l.walk_run_axis, 120.0f);
    EXPECT_EQ(l.play_rate, 1.0f);
    EXPECT_EQ(l.pending_mode, -1);
    EXPECT_EQ(l.active_mode, -1);
    invalidate_remote_proxy(f.ctx, f.record, u"test");
    refuse = true;
    EXPECT_FALSE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    EXPECT_EQ(state.next_spawn_ms, remote_now_ms() + 250) << "the back-off starts again";
}

TEST(RemoteProxyLifecycle, FailedSpawnsBackOffInsteadOfRetryingEveryTick) {
    RemoteFixture f("enet");
    E::set_actor_spawner([](RC::Unreal::UWorld*, RC::Unreal::UClass*, const E::FVector&, const RC::Unreal::FRotator&) -> AActor* {
        return nullptr;
    });
    f.receive({{500, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    // 10 s of 60 Hz ticks: attempts at 0, 250, 750, 1750, 3750, 7750 ms and then every 4 s.
    for (int i = 0; i < 600; ++i) {
        f.record.last_receive_ms = remote_now_ms();  // the stream stays fresh
        placement_tick(f);
        f.advance(16);
    }
    const std::size_t attempts = count_of(f.trace(), "event=proxy-spawn-failed player=7 reason=\"spawn-returned-null\"");
    EXPECT_GE(attempts, 6u);
    EXPECT_LE(attempts, 8u);
    EXPECT_EQ(f.record.proxy_actor, nullptr);
}

// A churn of joining players: one proxy spawn attempt per tick across all players, the others
// spawn on the following ticks; a player whose failed spawn backs off leaves the tick's attempt
// to the next one.
TEST(RemoteProxyLifecycle, OneSpawnAttemptPerTickAcrossPlayers) {
    RemoteFixture f("enet");
    f.receive({{500, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    std::vector<RemotePlayerState> joined(6);
    for (std::size_t i = 0; i < joined.size(); ++i) {
        init_player_state(joined[i], static_cast<std::uint32_t>(100 + i));
        joined[i].snapshot_seen = true;
        joined[i].last_receive_ms = remote_now_ms();
    }
    auto with_proxy = [&] {
        std::size_t n = 0;
        for (const RemotePlayerState& r : joined) n += r.proxy_actor != nullptr ? 1 : 0;
        return n;
    };
    for (std::size_t t = 1; t <= joined.size(); ++t) {
        ++f.ctx.mod_tick;
        for (RemotePlayerState& r : joined) update_remote_proxy(f.ctx, r, f.world->pawn());
        EXPECT_EQ(with_proxy(), t);
        f.advance(16);
    }
    EXPECT_EQ(f.presentation.spawns_deferred, 5u + 4u + 3u + 2u + 1u);

    // The first player's spawns fail and back off; its back-off does not hold the others up.
    for (RemotePlayerState& r : joined) remove_remote_player_visuals(f.ctx, r);
    bool refuse = true;
    E::set_actor_spawner([&](RC::Unreal::UWorld*, RC::Unreal::UClass* cls, const E::FVector& at, const RC::Unreal::FRotator& r) -> AActor* {
        return refuse ? nullptr : f.world->spawn_actor(cls, at, {r.Pitch, r.Yaw, r.Roll});
    });
    ++f.ctx.mod_tick;
    update_remote_proxy(f.ctx, joined[0], f.world->pawn());
    refuse = false;
    ++f.ctx.mod_tick;
    update_remote_proxy(f.ctx, joined[0], f.world->pawn());  // backing off: no attempt
    update_remote_proxy(f.ctx, joined[1], f.world->pawn());
    EXPECT_EQ(joined[0].proxy_actor, nullptr);
    EXPECT_NE(joined[1].proxy_actor, nullptr);
    for (RemotePlayerState& r : joined) remove_remote_player_visuals(f.ctx, r);
}

// A churn of players spawns a proxy after another: the spawn's main log lines are folded per
// kind, one a second, the next one written counting those left out.
TEST(RemoteProxyLifecycle, SpawnLinesOfAChurnAreFolded) {
    RemoteFixture f("enet");
    std::vector<std::string> lines;
    set_main_log_sink([&](std::u16string_view line) { lines.emplace_back(line.begin(), line.end()); });
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (const auto& line : lines) n += line.find(what) != std::string::npos ? 1 : 0;
        return n;
    };
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
        remove_remote_player_visuals(f.ctx, f.record);
        f.advance(10);
    }
    EXPECT_EQ(count("mp remote proxy spawned"), 1u);
    EXPECT_EQ(count("remote mesh yaw base captured"), 1u);
    f.advance(1000);
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    EXPECT_EQ(count("mp remote proxy spawned"), 2u);
    // The spawned line and the yaw base line each count the 19 held back.
    const auto folded = [&](const std::string& what) {
        std::size_t n = 0;
        for (const auto& line : lines)
            n += line.find(what) != std::string::npos && line.find("(19 similar lines left out)") != std::string::npos ? 1 : 0;
        return n;
    };
    EXPECT_EQ(folded("mp remote proxy spawned"), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(folded("remote mesh yaw base captured"), 1u) << ::testing::PrintToString(lines);
    set_main_log_sink(nullptr);
}

TEST(RemoteProxyLifecycle, RemovalDestroysTheProxyAndForgetsThePresentation) {
    RemoteFixture f("enet");
    f.receive({{500, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    placement_tick(f);
    auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    const std::size_t actors = f.world->actors().size();
    remove_remote_player_visuals(f.ctx, f.record);
    EXPECT_TRUE(proxy->IsGarbage());
    EXPECT_EQ(f.world->actors().size(), actors - 1);
    EXPECT_EQ(f.record.proxy_actor, nullptr);
    EXPECT_EQ(f.presentation.find(7), nullptr);
    // A second removal finds nothing to destroy.
    remove_remote_player_visuals(f.ctx, f.record);
    EXPECT_EQ(f.world->actors().size(), actors - 1);
}

// The proxy's component report: the body shown to everyone (owner-see flags cleared), a
// stray primitive hidden, the mod's own nameplate left as its presenter keeps it, and the body's
// flags before the change in the report once 600 ticks passed since the last debug dump.
TEST(RemoteProxyLifecycle, ComponentReportShowsTheBodyHidesStraysAndKeepsTheModsOwn) {
    RemoteFixture f("enet");
    f.receive({{500, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    placement_tick(f);
    auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    UObject* body = E::fields(proxy).get<UObject*>(u"Mesh");
    E::fields(body).set_bool(u"bOnlyOwnerSee", true);
    E::fields(body).set_bool(u"bHiddenInGame", true);
    UObject* stray = VekSim::create_component(proxy, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"), u"Stray");
    UObject* health_bar = VekSim::create_component(proxy, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"), u"EnemyHealthBar");
    UObject* plate = VekSim::create_component(proxy, VekSim::find_class(u"/Script/UMG.WidgetComponent"), u"Plate");
    f.record.identity.nameplate.component = plate;
    const auto report = [&] {
        const std::u16string& text = f.presentation.of(f.record.player_id).component_visibility_report;
        return std::string(text.begin(), text.end());
    };

    f.ctx.mod_tick = 100;  // a debug dump less than 600 ticks ago: counters only
    report_proxy_component_visibility(f.ctx, f.record, proxy);
    EXPECT_EQ(report().find("primarySkeletalBefore"), std::string::npos) << report();
    EXPECT_TRUE(std::regex_match(report(), std::regex("\\{\"primitiveComponents\":2,\"skeletalComponents\":1,\"hiddenBefore\":1,"
                                                      "\"ownerOnlyBefore\":1,\"ownerNoSeeBefore\":[0-9]+,\"changed\":[0-9]+\\}")))
        << report();
    auto b = E::fields(body);
    EXPECT_TRUE(b.get_bool(u"bVisible") && !b.get_bool(u"bHiddenInGame") && !b.get_bool(u"bOnlyOwnerSee") && !b.get_bool(u"bOwnerNoSee"));
    auto s = E::fields(stray);
    EXPECT_TRUE(!s.get_bool(u"bVisible") && s.get_bool(u"bHiddenInGame") && !s.get_bool(u"bRenderInMainPass") && s.get_bool(u"bOwnerNoSee"));
    EXPECT_FALSE(E::fields(health_bar).get_bool(u"bHiddenInGame")) << "a health bar stays";
    auto p = E::fields(plate);
    EXPECT_TRUE(p.get_bool(u"bVisible") && !p.get_bool(u"bHiddenInGame") && p.get_bool(u"bRenderInMainPass")) << "the nameplate is the mod's";

    E::fields(body).set_bool(u"bOnlyOwnerSee", true);
    f.ctx.mod_tick = 700;
    report_proxy_component_visibility(f.ctx, f.record, proxy);
    EXPECT_EQ(report().rfind("{\"primarySkeletalBefore\":{\"name\":", 0), 0u) << report();
    EXPECT_NE(report().find("\"bHiddenInGame\":false,\"bVisible\":true,\"bOwnerNoSee\":false,\"bOnlyOwnerSee\":true}"), std::string::npos)
        << report();
    report_proxy_component_visibility(f.ctx, f.record, nullptr);
    EXPECT_EQ(report(), "{\"proxy\":null}");
}

// A stream that starts over keeps the proxy but none of the old stream's presentation: the bow's
// paused mesh runs again, the ranged fence, cast and scripted memories and the placement are gone.
TEST(RemoteProxyLifecycle, StreamResetKeepsTheProxyAndForgetsTheOldStream) {
    RemoteFixture f("enet");
    f.receive({{500, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    placement_tick(f);
    auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    RemotePresentationRecord& s = f.ctx.state(f.record);
    ASSERT_TRUE(s.display_initialized);
    UObject* mesh = find_remote_proxy_character_mesh(proxy);
    ASSERT_TRUE(pause_remote_animation_mesh(mesh));
    s.bow.mesh = mesh;
    s.bow.mesh_paused = true;
    s.bow.state = 3;
    s.ranged.fence_until_ms = 123456;
    s.ranged.timeline_shot = 4;
    s.cast.last_terminal_cast = 9;
    s.scripted.failing_revision = 2;
    s.action.binding.init_phase = 4;
    f.record.animationPassArmed = false;

    reset_remote_presentation_state(f.ctx, f.record);
    EXPECT_EQ(f.record.proxy_actor, proxy);
    EXPECT_FALSE(proxy->IsGarbage());
    EXPECT_EQ(read_bool_property_value(mesh, u"bPauseAnims"), false) << "the bow's pause is undone";
    EXPECT_EQ(s.bow.mesh, nullptr);
    EXPECT_EQ(s.bow.state, 0);
    EXPECT_EQ(s.ranged.fence_until_ms, 0u);
    EXPECT_EQ(s.ranged.timeline_shot, 0u);
    EXPECT_EQ(s.cast.last_terminal_cast, 0u);
    EXPECT_EQ(s.scripted.failing_revision, 0);
    EXPECT_EQ(s.action.binding.init_phase, 0);
    EXPECT_FALSE(s.display_initialized);
    EXPECT_TRUE(f.record.animationPassArmed);
}

}  // namespace

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UClass;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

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
}

}  // namespace

namespace {

using namespace RemoteTest;
using namespace VekMP;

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

namespace {

// Makes an engine function take `ms` of the fake clock on every call (restored on destruction).
class SlowFunction {
public:
    SlowFunction(RemoteFixture& f, const char16_t* path, std::uint64_t ms)
        : function_(static_cast<RC::Unreal::UFunction*>(RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, path))),
          original_(function_ != nullptr ? function_->GetNativeFunction() : RC::Unreal::FNativeFunction{}) {
        if (function_ == nullptr) return;
        function_->SetNativeFunction([&f, ms, inner = original_](UObject* self, void* parms, RC::Unreal::UFunction* fn) {
            f.advance(ms);
            inner(self, parms, fn);
        });
    }
    ~SlowFunction() {
        if (function_ != nullptr) function_->SetNativeFunction(original_);
    }
    bool found() const { return function_ != nullptr; }

private:
    RC::Unreal::UFunction* function_;
    RC::Unreal::FNativeFunction original_;
};

}  // namespace

// The sub-steps of a placement keep their longest durations for the debug dump: the location
// write, the mesh facing and the collision set-up, each measured alone.
TEST(RemoteProxyPlacement, SubStepsKeepTheirLongestDurations) {
    RemoteFixture f("enet");
    f.ctx.settings.debug_writes = true;
    f.receive({{2000, 300, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    placement_tick(f);  // spawns the proxy
    ASSERT_NE(f.record.proxy_actor, nullptr);
    ProxyStepMaxima& maxima = f.presentation.of(7).step_max;
    maxima = {};
    {
        SlowFunction location(f, u"/Script/Engine.Actor:K2_SetActorLocation", 3);
        SlowFunction rotation(f, u"/Script/Engine.SceneComponent:K2_SetRelativeRotation", 2);
        SlowFunction collision(f, u"/Script/Engine.Actor:SetActorEnableCollision", 5);
        ASSERT_TRUE(location.found() && rotation.found() && collision.found());
        f.presentation.of(7).collision_configured = false;
        f.record.yaw = 45.0;  // a new facing to write
        f.receive({{2010, 300, 90}, {0, 0, 0}, 45.0, 0, 1, "Idle"});
        f.advance(300);
        placement_tick(f);
    }
    EXPECT_EQ(maxima.set_actor_ms, 3.0);
    EXPECT_GE(maxima.component_ms, 2.0);
    EXPECT_LT(maxima.component_ms, 3.0) << "the location write is not counted twice";
    EXPECT_GE(maxima.collision_ms, 5.0);
    EXPECT_GE(maxima.anim_ms, 0.0);
    EXPECT_EQ(maxima.marker_ms, 0.0);
    // Later, faster steps keep the longest.
    f.advance(16);
    placement_tick(f);
    EXPECT_EQ(maxima.set_actor_ms, 3.0);
}

// Without the debug dump nothing reads the durations: the slow write and pass leave them at 0,
// while the placement itself still writes, faces and arms the pass.
TEST(RemoteProxyPlacement, SubStepsAreNotTimedWithoutDebugWrites) {
    RemoteFixture f("enet");
    f.receive({{2000, 300, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    placement_tick(f);
    ASSERT_NE(f.record.proxy_actor, nullptr);
    ProxyStepMaxima& maxima = f.presentation.of(7).step_max;
    maxima = {};
    const std::uint64_t writes = f.presentation.location_writes;
    {
        SlowFunction location(f, u"/Script/Engine.Actor:K2_SetActorLocation", 3);
        SlowFunction rotation(f, u"/Script/Engine.SceneComponent:K2_SetRelativeRotation", 2);
        ASSERT_TRUE(location.found() && rotation.found());
        f.record.yaw = 45.0;
        f.receive({{2010, 300, 90}, {0, 0, 0}, 45.0, 0, 1, "Idle"});
        f.advance(300);
        placement_tick(f);
    }
    EXPECT_GT(f.presentation.location_writes, writes);
    EXPECT_TRUE(f.presentation.of(7).rotation_writes.mesh);
    EXPECT_EQ(maxima.set_actor_ms, 0.0);
    EXPECT_EQ(maxima.component_ms, 0.0);
    EXPECT_EQ(maxima.anim_ms, 0.0);
}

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

// A proxy given up takes its ranged visuals with it: the bow component is destroyed and
// forgotten, the string binding reset, the release fence cleared.
TEST(RemoteProxyLifecycle, InvalidationReleasesTheRangedVisuals) {
    RemoteFixture f("enet");
    f.receive({{2000, 300, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
    placement_tick(f);
    auto* proxy = static_cast<UObject*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    UObject* bow = add_component_by_class(proxy,
                                          static_cast<RC::Unreal::UClass*>(RC::Unreal::UObjectGlobals::FindObject(
                                              nullptr, nullptr, u"/Script/Engine.SkeletalMeshComponent")),
                                          true, false);
    ASSERT_NE(bow, nullptr);
    f.record.items.ranged.weapon.component = bow;
    f.record.items.ranged.weapon.handle = make_weak_object_handle(bow);
    RemotePresentationRecord& state = f.presentation.of(7);
    state.bow.state = 3;
    state.bow.string_offset = -97.0f;
    state.ranged.fence_until_ms = remote_tick_ms() + 5000;
    invalidate_remote_proxy(f.ctx, f.record, u"test");
    EXPECT_EQ(f.record.items.ranged.weapon.component, nullptr);
    EXPECT_EQ(f.record.items.ranged.weapon.handle, 0u);
    EXPECT_FALSE(is_live_object(bow));
    EXPECT_EQ(state.bow.state, 0);
    EXPECT_EQ(state.bow.string_offset, -16.5f);
    EXPECT_EQ(state.ranged.fence_until_ms, 0u);
    EXPECT_EQ(f.record.ranged_visual_status[0], u"component-destroyed");
}

namespace {

// The actor location write of the engine with a ground at `ground_z`: a sweep comes to rest on it
// (the simulated world has no collision of its own). Restored on destruction.
class GroundUnderSweeps {
public:
    explicit GroundUnderSweeps(double ground_z)
        : ground(ground_z),
          function_(static_cast<RC::Unreal::UFunction*>(
              RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.Actor:K2_SetActorLocation"))),
          original_(function_ != nullptr ? function_->GetNativeFunction() : RC::Unreal::FNativeFunction{}) {
        if (function_ == nullptr) return;
        function_->SetNativeFunction([this](UObject* self, void* parms, RC::Unreal::UFunction* fn) {
            E::Parms p(fn, parms);
            E::FVector at = p.get_vector(u"NewLocation");
            if (p.get_bool(u"bSweep")) {
                at.Z = std::max(at.Z, ground);
                ++sweeps;
            }
            E::fields(VekSim::root_component(self)).set_vector(u"RelativeLocation", at);
            p.set_bool(u"ReturnValue", true);
        });
    }
    ~GroundUnderSweeps() {
        if (function_ != nullptr) function_->SetNativeFunction(original_);
    }
    bool found() const { return function_ != nullptr; }
    double ground;
    int sweeps = 0;  // one a ground probe

private:
    RC::Unreal::UFunction* function_;
    RC::Unreal::FNativeFunction original_;
};

// Showing a proxy whose engine call throws is reported as the dump request "force_proxy_visible" /
// "exception"; a show that works requests nothing.
TEST(RemoteProxyPlacement, AFailedShowRequestsADump) {
    RemoteFixture f("enet");
    std::vector<std::string> requests;
    f.ctx.write_mp_debug = [&requests](std::string_view stage, std::string_view detail) {
        requests.push_back(std::string(stage) + "/" + std::string(detail));
    };
    auto* actor = static_cast<RC::Unreal::AActor*>(f.world->pawn());
    EXPECT_TRUE(VekMP::show_remote_proxy(f.ctx, actor, false));
    EXPECT_TRUE(requests.empty());
    auto* scale = static_cast<RC::Unreal::UFunction*>(
        RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.Actor:SetActorScale3D"));
    ASSERT_NE(scale, nullptr);
    const RC::Unreal::FNativeFunction original = scale->GetNativeFunction();
    scale->SetNativeFunction([](UObject*, void*, RC::Unreal::UFunction*) { throw std::runtime_error("scale"); });
    EXPECT_FALSE(VekMP::show_remote_proxy(f.ctx, actor, false));
    scale->SetNativeFunction(original);
    EXPECT_EQ(requests, std::vector<std::string>{"force_proxy_visible/exception"});
}

// A placed proxy requests a dump ("updated") once more than 600 ticks passed since the mod's
// last request (any request moves it), whether or not dumps are written.
TEST(RemoteProxyPlacement, DumpRequestsFollowTheModsRequestTick) {
    RemoteFixture f("enet");
    std::vector<std::pair<std::string, std::uint64_t>> requests;
    f.ctx.write_mp_debug = [&f, &requests](std::string_view stage, std::string_view detail) {
        if (detail == "updated") requests.emplace_back(std::string(stage), f.ctx.mod_tick);
        f.ctx.last_dump_request_tick = static_cast<std::int64_t>(f.ctx.mod_tick);
    };
    for (int step = 0; step < 1300; ++step) {
        if (step % 5 == 0) f.receive({{2000, 300, 90}, {}, 0.0, 1, 0, "Idle"});
        // Another request of the mod (a dump of another pass) at tick 900.
        if (f.ctx.mod_tick == 900) f.ctx.last_dump_request_tick = 900;
        f.advance(10);
        placement_tick(f);
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first, "remote-proxy");
    EXPECT_GT(requests[0].second, 600u);
    EXPECT_LT(requests[0].second, 900u);
    // The next one counts from the other request at 900, not from the proxy's own at 601.
    f.ctx.mod_tick = 1501;
    f.advance(10);
    update_remote_proxy(f.ctx, f.record, f.world->pawn());
    ASSERT_EQ(requests.size(), 2u);
}

}  // namespace

// Server monsters relayed as players (ids from 2^31) stand on the ground probed under their
// target, every 50 ms: a step of more than 250 units is taken at once, a smaller one at 65 %.
// Players keep the height of their snapshots.
TEST(RemoteProxyPlacement, ServerMonsterIdsFollowTheProbedGround) {
    struct Case {
        const char* what;
        std::uint32_t id;
        bool probed;
    };
    for (const Case& c : {Case{"server monster", 0x80000007u, true}, Case{"player", 7u, false}}) {
        RemoteFixture f("enet");
        VekMP::init_player_state(f.record, c.id);
        GroundUnderSweeps ground(300.0);
        ASSERT_TRUE(ground.found());
        const auto stand = [&](int ticks) {
            for (int i = 0; i < ticks; ++i) {
                f.receive({{3000, 3000, 500}, {0, 0, 0}, 0.0, 0, 1, "Idle"});
                f.advance(20);
                placement_tick(f);
            }
            return location_of(static_cast<UObject*>(f.record.proxy_actor)).Z;
        };
        const double first = stand(10);
        ASSERT_NE(f.record.proxy_actor, nullptr) << c.what;
        // 200 ms of 20 ms ticks: a probe every 50 ms.
        EXPECT_LE(ground.sweeps, 5) << c.what;
        if (!c.probed) {
            EXPECT_DOUBLE_EQ(first, 500.0) << c.what;
            EXPECT_FALSE(f.presentation.of(c.id).ground_known) << c.what;
            continue;
        }
        EXPECT_NEAR(first, 300.0, 1e-6) << c.what;
        // A 100-unit rise is followed at 65 % per probe; a 400-unit drop at once.
        ground.ground = 400.0;
        f.advance(50);
        const double once = stand(1);
        EXPECT_NEAR(once, 365.0, 1e-6) << c.what;
        ground.ground = -100.0;
        f.advance(50);
        EXPECT_NEAR(stand(1), -100.0, 1e-6) << c.what;
        // Nothing under the target: the last height holds.
        ground.ground = -5000.0;
        f.advance(50);
        EXPECT_NEAR(stand(1), -100.0, 1e-6) << c.what;
    }
}

// The placement reports which rotation writes of its last step succeeded: the mesh's relative
// yaw when it was written in that step, never the actor's, its movement's or its capsule's.
TEST(RemoteProxyPlacement, RotationWritesOfTheLastStepOnly) {
    RemoteFixture f("enet");
    const VekMP::RemotePresentationRecord& p = f.presentation.of(7);
    int turning_steps = 0;
    for (int step = 0; step < 90; ++step) {
        f.receive({{2000, 300, 90}, {0, 0, 0}, step < 10 ? 0.0 : 90.0, 0, 1, "Idle"});
        f.advance(16);
        placement_tick(f);
        if (step >= 10 && p.rotation_writes.mesh) ++turning_steps;
        EXPECT_FALSE(p.rotation_writes.actor || p.rotation_writes.movement || p.rotation_writes.capsule);
    }
    ASSERT_NE(f.record.proxy_actor, nullptr);
    EXPECT_GT(turning_steps, 1) << "the mesh turned towards the new facing";
    // Settled on the facing: the next step writes nothing.
    f.receive({{2000, 300, 90}, {0, 0, 0}, 90.0, 0, 1, "Idle"});
    f.advance(16);
    placement_tick(f);
    EXPECT_TRUE(p.mesh_yaw_applied);
    EXPECT_FALSE(p.rotation_writes.mesh);
}

namespace {

using namespace RemoteTest;
using namespace VekMP;

// The proxy and feed events carry their own tick after the one the event log writer puts in front.
// A spawn failure or an invalidation given no reason is logged as "unspecified"; the invalidated
// proxy's stage is then "proxy-invalid".
TEST(RemoteProxyLifecycle, LinesWithoutAReasonSayUnspecified) {
    RemoteFixture f("enet");
    log_proxy_spawn_result(f.ctx, f.record, u"", false);
    EXPECT_EQ(count_of(f.trace(), "event=proxy-spawn-failed player=7 reason=\"unspecified\""), 1u) << f.trace();
    invalidate_remote_proxy(f.ctx, f.record, u"");
    EXPECT_EQ(count_of(f.trace(), "event=proxy-invalidated player=7 reason=\"unspecified\""), 1u) << f.trace();
    EXPECT_EQ(f.record.proxy_status, u"proxy-invalid");
}

TEST(RemoteProxyLifecycle, TraceEventsCarryTheirOwnTick) {
    RemoteFixture f("enet");
    ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
    invalidate_remote_proxy(f.ctx, f.record, u"stale-proxy-handle");
    log_proxy_spawn_result(f.ctx, f.record, u"spawn-returned-null", false);
    EXPECT_FALSE(feed_remote_anim_instance(f.ctx, f.record, nullptr));
    const std::string trace = f.trace();
    for (const char* event : {"proxy-bound", "proxy-invalidated", "proxy-spawn-failed", "feed-gate"}) {
        const std::regex line(std::string("(^|\n)tickMs=[0-9]+ tickMs=[0-9]+ event=") + event + " player=7 ");
        EXPECT_TRUE(std::regex_search(trace, line)) << event << "\n" << trace;
    }
}

}  // namespace
