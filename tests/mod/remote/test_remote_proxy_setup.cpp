// The proxy pawn's set-up after spawning and its collision: the capsule by player id, the other
// primitives without collision, collision switched off by the option, and the facing yaw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mod/engine/engine_components.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

// Spawns one proxy in a simulated world and keeps pointers to its capsule and mesh, so that the
// tests can read back the engine fields the set-up wrote. The player id, the collision option and
// the debug sink are set before the spawn, because spawning already runs the collision set-up that
// depends on them. The tests then either check that first result, or spoil some fields and call a
// set-up function again. When the spawn fails, the pointers stay null, which is why each test
// asserts one of them before using it.
struct Spawned {
    RemoteFixture f{"enet"};
    std::vector<std::string> debug;
    UObject* proxy = nullptr;
    UObject* capsule = nullptr;
    UObject* mesh = nullptr;
    Spawned(std::uint32_t player, bool collision = true) {
        f.record.player_id = player;
        f.ctx.settings.remote_collision = collision;
        // The callback captures this object, so a Spawned has to stay where it was built while its
        // context can still report. An entry is stored as "stage=detail", the form the tests
        // search for.
        f.ctx.write_mp_debug = [this](std::string_view stage, std::string_view detail) { debug.push_back(std::string(stage) + "=" + std::string(detail)); };
        if (!spawn_remote_proxy(f.ctx, f.record, f.world->pawn())) return;
        proxy = static_cast<UObject*>(f.record.proxy_actor);
        capsule = E::fields(proxy).get_object(u"CapsuleComponent");
        mesh = find_remote_proxy_character_mesh(proxy);
    }
    RemotePresentationRecord& s() { return f.presentation.of(f.record.player_id); }
};

TEST(RemoteProxySetup, CapsuleByPlayerIdAndNoCollisionOnOtherPrimitives) {
    struct Row {
        std::uint32_t player;
        float radius, half_height;
    } rows[] = {{5, 25, 90}, {2147483649u, 35, 80}, {2147483647u, 25, 90}};
    // Each row spawns afresh, as the capsule size is chosen by id. 2147483647 is 2^31 - 1, the
    // last id below the server monster range, and gets the 25 by 90 capsule like player 5;
    // 2147483649 is 2^31 + 1 and gets 35 by 80.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.player);
        Spawned p(row.player);
        ASSERT_NE(p.capsule, nullptr);
        ASSERT_NE(p.mesh, nullptr);
        EXPECT_EQ(E::fields(p.capsule).get<float>(u"CapsuleRadius"), row.radius);
        EXPECT_EQ(E::fields(p.capsule).get<float>(u"CapsuleHalfHeight"), row.half_height);
        // The capsule blocks as a query-only body and is never drawn; the body mesh has no collision.
        EXPECT_EQ(E::fields(p.capsule).get<std::uint8_t>(u"CollisionEnabled"), 1);
        EXPECT_TRUE(E::fields(p.capsule).get_bool(u"bHiddenInGame"));
        EXPECT_FALSE(E::fields(p.capsule).get_bool(u"bVisible"));
        EXPECT_FALSE(E::fields(p.capsule).get_bool(u"bRenderInMainPass"));
        EXPECT_TRUE(E::fields(p.capsule).get_bool(u"bOwnerNoSee"));
        EXPECT_EQ(E::fields(p.mesh).get<std::uint8_t>(u"CollisionEnabled"), 0);
        EXPECT_FALSE(E::fields(p.mesh).get_bool(u"bGenerateOverlapEvents"));
        EXPECT_TRUE(p.s().collision_configured);
        EXPECT_TRUE(p.s().collision_writes_actor);
        EXPECT_TRUE(p.s().collision_writes_capsule);
        EXPECT_NE(std::find(p.debug.begin(), p.debug.end(), "remote-collision=configured"), p.debug.end());
    }
}

TEST(RemoteProxySetup, CollisionOffSwitchesTheActorOffAndWritesNothingElse) {
    Spawned p(5, false);
    ASSERT_NE(p.capsule, nullptr);
    EXPECT_FALSE(E::fields(p.proxy).get_bool(u"bActorEnableCollision"));
    // Configured means settled here, not that collision is on: the flag is set although neither
    // write flag is.
    EXPECT_TRUE(p.s().collision_configured);
    EXPECT_FALSE(p.s().collision_writes_actor);
    EXPECT_FALSE(p.s().collision_writes_capsule);
    EXPECT_NE(E::fields(p.capsule).get<float>(u"CapsuleRadius"), 25.0f);
    EXPECT_NE(E::fields(p.capsule).get<std::uint8_t>(u"CollisionEnabled"), 1);
    // rfind with position 0 matches only at the start of the line, so npos means the line does not
    // begin with this stage.
    for (const std::string& line : p.debug) EXPECT_EQ(line.rfind("remote-collision=", 0), std::string::npos) << line;
}

TEST(RemoteProxySetup, PawnSetUpAndFacingYaw) {
    Spawned p(5);
    ASSERT_NE(p.mesh, nullptr);
    UObject* movement = find_component_with_name_parts(p.proxy, u"/Script/Engine.ActorComponent", {u"CharMoveComp"});
    ASSERT_NE(movement, nullptr);
    // What the game may have changed since is put back by the set-up.
    E::fields(p.proxy).set_bool(u"bUseControllerRotationYaw", true);
    // These fields are set to wrong values first, so the checks below cannot pass on what the
    // spawn left behind.
    E::fields(p.proxy).set<std::uint8_t>(u"AutoPossessAI", 1);
    E::fields(movement).set_bool(u"bIsActive", false);
    E::fields(p.mesh).set_vector(u"RelativeLocation", {1, 2, 3});
    E::fields(p.mesh).set_vector(u"RelativeRotation", {0, 0, 0});
    E::fields(p.mesh).set_bool(u"bComponentTickEnabled", false);
    configure_remote_proxy_pawn(p.proxy);
    EXPECT_FALSE(E::fields(p.proxy).get_bool(u"bUseControllerRotationYaw"));
    EXPECT_EQ(E::fields(p.proxy).get<std::uint8_t>(u"AutoPossessAI"), 0);
    EXPECT_TRUE(E::fields(movement).get_bool(u"bIsActive"));
    // The mesh hangs 90 below the root, the same as the half height of this player's capsule.
    EXPECT_EQ(E::fields(p.mesh).get_vector(u"RelativeLocation").Z, -90.0);
    EXPECT_EQ(E::fields(p.mesh).get_vector(u"RelativeLocation").X, 0.0);
    // The rotation is read as a vector in the order pitch, yaw, roll, so Y is the yaw.
    EXPECT_EQ(E::fields(p.mesh).get_vector(u"RelativeRotation").Y, -90.0);
    EXPECT_TRUE(E::fields(p.mesh).get_bool(u"bComponentTickEnabled"));
    // The facing yaw of the proxy's root.
    E::fields(VekSim::root_component(p.proxy)).set_vector(u"RelativeRotation", {0, 90, 0});
    const auto yaw = actor_forward_yaw(p.proxy);
    ASSERT_TRUE(yaw.has_value());
    EXPECT_NEAR(*yaw, 90.0, 1e-6);
    // Null gives an empty result instead of 0, which would be a valid yaw.
    EXPECT_FALSE(actor_forward_yaw(nullptr).has_value());
}

TEST(RemoteProxySetup, CollisionIsTriedAgainWithoutACapsuleOrAfterAFailure) {
    Spawned p(5);
    ASSERT_NE(p.mesh, nullptr);
    ASSERT_TRUE(p.s().collision_configured);
    // An actor without a capsule: switched on, not configured (the update tries again).
    RC::Unreal::AActor* plain = p.f.world->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {0, 0, 0}, {0, 0, 0});
    ASSERT_NE(plain, nullptr);
    p.s().collision_configured = false;  // as for a new proxy
    configure_proxy_collision(p.f.ctx, p.f.record, plain);
    EXPECT_TRUE(p.s().collision_writes_actor);
    EXPECT_FALSE(p.s().collision_configured);
    // A failure on the way clears every flag.
    configure_proxy_collision(p.f.ctx, p.f.record, static_cast<RC::Unreal::AActor*>(p.proxy));
    // The flag has to be true at this point, otherwise the false expected after the failing call
    // would prove nothing.
    ASSERT_TRUE(p.s().collision_configured);
    // The mesh is a component passed off as an actor, which makes the set-up fail on the way.
    configure_proxy_collision(p.f.ctx, p.f.record, reinterpret_cast<RC::Unreal::AActor*>(p.mesh));
    EXPECT_FALSE(p.s().collision_writes_actor);
    EXPECT_FALSE(p.s().collision_writes_capsule);
    EXPECT_FALSE(p.s().collision_configured);
}

}  // namespace
