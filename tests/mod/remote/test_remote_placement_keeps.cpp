// What the placement keeps from one tick to the next for a settled proxy (the proxy found in its
// world, the properties its read-back reads) and the changes that make it
// look again.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "mod/remote/remote_animation_pass.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::AActor;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

std::optional<Vector3d> tick(RemoteFixture& f, RemotePlayerState& record) {
    ++f.ctx.mod_tick;
    ++f.ctx.engine_tick;
    return update_remote_proxy(f.ctx, record, f.world->pawn());
}

void walk(RemoteFixture& f, int steps) {
    for (int step = 0; step < steps; ++step) {
        f.receive({{1000 + step * 4.0, 0, 90}, {200, 0, 0}, 0.0, 3, 1, "Walk"});
        f.advance(10);
        tick(f, f.record);
    }
}

// A proxy resolved on an earlier tick is asked again whether it lives and whether its handle
// still names it; its world only when the world asked for is not the one this tick found live.
TEST(RemotePlacementKeeps, AProxyFoundOnAnEarlierTickIsCheckedAgain) {
    struct Case {
        const char* what;
        bool destroy, other_world, found;
    };
    for (const Case& c : {Case{"kept", false, false, true}, Case{"destroyed", true, false, false},
                          Case{"asked of another world", false, true, false}}) {
        SCOPED_TRACE(c.what);
        RemoteFixture f("enet", 5, 1);
        f.ctx.engine_tick = 10;
        ASSERT_TRUE(spawn_remote_proxy(f.ctx, f.record, f.world->pawn()));
        UObject* world = local_pawn_world(f.ctx, f.world->pawn());
        auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
        ASSERT_EQ(resolve_current_remote_proxy_actor(f.ctx, f.record, world), proxy);
        ++f.ctx.engine_tick;
        if (c.destroy) proxy->MarkAsGarbage();
        UObject* asked = local_pawn_world(f.ctx, f.world->pawn());
        if (c.other_world)
            asked = RC::Unreal::NewObject(E::find_or_create_package(u"/Game/Elsewhere"), VekSim::find_class(u"/Script/Engine.World"));
        EXPECT_EQ(resolve_current_remote_proxy_actor(f.ctx, f.record, asked), c.found ? proxy : nullptr);
    }
}

// The read-back follows the proxy's root as it is now: a root the game gave the proxy since the
// last tick is read, not the one kept from before.
TEST(RemotePlacementKeeps, TheReadBackReadsTheRootTheProxyHasNow) {
    RemoteFixture f("enet", 5, 1);
    walk(f, 12);
    auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
    ASSERT_NE(proxy, nullptr);
    UObject* old_root = VekSim::root_component(proxy);
    const E::FVector old_at = E::fields(old_root).get_vector(u"RelativeLocation");
    UObject* root = RC::Unreal::NewObject(proxy, VekSim::find_class(u"/Script/Engine.SceneComponent"));
    E::fields(root).set_vector(u"RelativeLocation", {old_at.X, old_at.Y + 500.0, old_at.Z});
    E::fields(proxy).set<UObject*>(u"RootComponent", root);
    f.receive({{1100, 0, 90}, {200, 0, 0}, 0.0, 3, 1, "Walk"});
    f.advance(10);
    const std::optional<Vector3d> read_back = tick(f, f.record);
    ASSERT_TRUE(read_back.has_value());
    const E::FVector actual = proxy->K2_GetActorLocation();
    EXPECT_EQ(read_back->x, actual.X);
    EXPECT_EQ(read_back->y, actual.Y);
    EXPECT_NE(read_back->x, E::fields(old_root).get_vector(u"RelativeLocation").X) << "the old root was not moved";
}

// A proxy whose display position did not change is written only when it is not where the mod
// put it: the game moved it, or a new snapshot moved the display position.
TEST(RemotePlacementKeeps, AStandingProxyIsWrittenOnlyWhenItIsNotAtItsDisplayPosition) {
    struct Case {
        const char* what;
        bool game_moves, new_position, writes;
    };
    for (const Case& c : {Case{"unchanged", false, false, false}, Case{"moved by the game", true, false, true},
                          Case{"a new position", false, true, true}}) {
        SCOPED_TRACE(c.what);
        RemoteFixture f("enet", 5, 1);
        walk(f, 12);
        auto* proxy = static_cast<AActor*>(f.record.proxy_actor);
        ASSERT_NE(proxy, nullptr);
        const Snapshot standing{{1100, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"};
        for (int step = 0; step < 20; ++step) {
            f.receive(standing);
            f.advance(16);
            tick(f, f.record);
        }
        const RemotePresentationRecord& state = f.ctx.state(f.record);
        const Vector3d at = state.display_position;
        ASSERT_EQ(at.x, 1100.0);
        const std::uint64_t writes = f.presentation.location_writes;
        tick(f, f.record);
        ASSERT_EQ(f.presentation.location_writes, writes) << "a settled proxy was written again";
        if (c.game_moves) {
            RC::Unreal::FHitResult hit;
            proxy->K2_SetActorLocation({at.x + 300.0, at.y, at.z}, false, hit, true);
        }
        // A new sample is reached after the render delay.
        std::optional<Vector3d> read_back;
        for (int step = 0; step < (c.new_position ? 10 : 1); ++step) {
            f.receive(c.new_position ? Snapshot{{1250, 0, 90}, {0, 0, 0}, 0.0, 0, 1, "Idle"} : standing);
            f.advance(16);
            read_back = tick(f, f.record);
        }
        EXPECT_EQ(f.presentation.location_writes > writes, c.writes);
        if (c.new_position) EXPECT_GT(state.display_position.x, 1100.0);
        const E::FVector actual = proxy->K2_GetActorLocation();
        ASSERT_TRUE(read_back.has_value());
        EXPECT_EQ(read_back->x, actual.X);
        EXPECT_EQ(actual.X, state.display_position.x) << "the proxy is not at its display position";
        EXPECT_EQ(actual.Y, state.display_position.y);
    }
}

// A world that died within the tick after it was found live places nothing: it is not trusted
// as the tick's kept world.
TEST(RemotePlacementKeeps, AWorldFoundDeadWithinTheTickPlacesNothing) {
    RemoteFixture f("enet", 5, 1);
    walk(f, 12);
    ASSERT_NE(f.record.proxy_actor, nullptr);
    f.receive({{1100, 0, 90}, {200, 0, 0}, 0.0, 3, 1, "Walk"});
    f.advance(10);
    ++f.ctx.mod_tick;
    ++f.ctx.engine_tick;
    UObject* world = local_pawn_world(f.ctx, f.world->pawn());
    ASSERT_NE(world, nullptr);
    world->MarkAsGarbage();
    EXPECT_FALSE(update_remote_proxy(f.ctx, f.record, f.world->pawn()).has_value());
}

// A player's presentation record stays where it is while other records are made and forgotten
// (the record answered last is kept as a pointer); a forgotten one is made anew.
TEST(RemotePresentationRecords, ARecordStaysPutWhileOthersComeAndGo) {
    RemotePresentation presentation;
    RemotePresentationRecord* first = &presentation.of(7);
    first->spawn_failures = 3;
    for (std::uint32_t id = 100; id < 400; ++id) presentation.of(id).spawn_failures = id;
    for (std::uint32_t id = 100; id < 400; id += 2) presentation.forget(id);
    EXPECT_EQ(presentation.find(7), first);
    EXPECT_EQ(&presentation.of(7), first);
    EXPECT_EQ(presentation.of(7).spawn_failures, 3u);
    EXPECT_EQ(presentation.of(101).spawn_failures, 101u);
    EXPECT_EQ(presentation.find(100), nullptr);
    EXPECT_EQ(presentation.size(), 151u);
    EXPECT_EQ(presentation.of(7).spawn_failures, 3u);  // the record answered last is the one forgotten
    presentation.forget(7);
    EXPECT_EQ(presentation.find(7), nullptr);
    EXPECT_EQ(presentation.of(7).spawn_failures, 0u) << "made anew";
}

}  // namespace
