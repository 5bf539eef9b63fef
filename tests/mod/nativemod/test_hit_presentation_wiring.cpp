// The mod object's hit presentation on the simulated world: the local push placed with the game's
// sweep, and the blood pass the dispatcher runs after the session pump.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "mod/core/items_presentation.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/items/combat/hit_displacement.hpp"
#include "mod/items/combat/hit_queue.hpp"
#include "modhost/engine.hpp"
#include "platform/time/time.hpp"
#include "protocol/packet.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/common/test_message.hpp"
#include "tests/mod/nativemod/hit_result_message.hpp"

using VekMP::VekNativeMod;

namespace {

constexpr std::uint32_t kLocalPlayer = 1, kOther = 7;

vektest::TestMessage hit_result(std::uint32_t attacker, std::uint32_t target, std::uint32_t request, std::uint8_t kind,
                                std::uint8_t direction, std::uint8_t variant) {
    return vektest::hit_result_message(attacker, target, request, kind, direction, variant);
}

class HitPresentationWiring : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vek-hit-wiring-XXXXXX";
        folder = ::mkdtemp(pattern);
        world = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{});
        world->load_map();
        mod = std::make_unique<VekNativeMod>();
        mod->config.runtime_folder = folder;
        mod->config.combat_visual = true;
        mod->session.combat_visual = true;
        mod->session.player_id = kLocalPlayer;
        mod->session.registry.find_or_create_player_state(kOther);
        mod->local_pawn = world->pawn();
    }
    void TearDown() override {
        mod.reset();
        world.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // The pawn's location as the game holds it, and the game's own location call.
    RC::Unreal::Engine::FVector pawn_at() const {
        return RC::Unreal::Engine::fields(VekSim::root_component(world->pawn())).get_vector(u"RelativeLocation");
    }
    RC::Unreal::UFunction* place_function() const { return world->pawn()->GetFunctionByNameInChain(u"K2_SetActorLocation"); }
    // A push of 100 cm along +X, started at 10000 ms and updated to its end through the mod's port.
    VekMP::LocalHitDisplacement push_to_its_end() {
        VekMP::LocalHitDisplacementPort port = VekMP::local_hit_displacement_port(*mod);
        const vektest::TestMessage push =
            hit_result(kOther, kLocalPlayer, 1073741825, 0, 1, 0).put<float>(66, 1.0f).put<float>(70, 0.0f).put<float>(74, 100.0f);
        VekMP::LocalHitDisplacement local;
        VekMP::start_local_hit_displacement(local, port, push.bytes.data(), 10000);
        for (std::uint64_t now : {10100u, 10250u, 10400u, 10500u}) VekMP::update_local_hit_displacement(local, port, now);
        return local;
    }

    std::unique_ptr<VekSim::SimWorld> world;
    std::unique_ptr<VekNativeMod> mod;
    std::filesystem::path folder;
};

// The push is swept: the game stops the pawn against what blocks its way (here a wall 30 cm along
// the push, through a hook on the game's own location call that honours the sweep flag); the
// blocked frames are counted, the pawn stays at the wall and the push still completes.
TEST_F(HitPresentationWiring, TheLocalPushIsSweptAgainstAWall) {
    namespace E = RC::Unreal::Engine;
    RC::Unreal::UObject* pawn = world->pawn();
    RC::Unreal::UFunction* place = place_function();
    ASSERT_NE(place, nullptr);
    const double wall = pawn_at().X + 30.0;
    const std::int32_t hook = place->RegisterPreHook([&](RC::Unreal::UnrealScriptFunctionCallableContext& context, void*) {
        if (context.Context != pawn) return;
        E::Parms p(context.TheFunction, context.Params);
        E::FVector to = p.get_vector(u"NewLocation");
        if (p.get_bool(u"bSweep") && to.X > wall) {
            to.X = wall;
            p.set_vector(u"NewLocation", to);
        }
    });
    const VekMP::LocalHitDisplacement local = push_to_its_end();
    place->UnregisterHook(hook);
    EXPECT_NEAR(pawn_at().X, wall, 0.01);
    EXPECT_GE(local.localHitDisplacementBlockedFrames, 2u);
    EXPECT_EQ(local.hitKnockbackApplied, 1u);
    EXPECT_NEAR(local.hitKnockbackDistance, 30.0, 0.01);
    EXPECT_EQ(local.stage, u"hit-displacement-local-complete");
}

// Every frame of a push is placed swept and not as a teleport; a frame that a wall stops at once
// (the game answers "nothing moved") is counted as blocked and the push goes on to its end.
TEST_F(HitPresentationWiring, APushAgainstAWallAtItsStartGoesOnAndIsNeverTeleported) {
    namespace E = RC::Unreal::Engine;
    RC::Unreal::UObject* pawn = world->pawn();
    RC::Unreal::UFunction* place = place_function();
    ASSERT_NE(place, nullptr);
    const double wall = pawn_at().X;
    int calls = 0, teleports = 0, unswept = 0;
    const std::int32_t pre = place->RegisterPreHook([&](RC::Unreal::UnrealScriptFunctionCallableContext& context, void*) {
        if (context.Context != pawn) return;
        E::Parms p(context.TheFunction, context.Params);
        ++calls;
        if (p.get_bool(u"bTeleport")) ++teleports;
        if (!p.get_bool(u"bSweep")) ++unswept;
        E::FVector to = p.get_vector(u"NewLocation");
        to.X = std::min(to.X, wall);
        p.set_vector(u"NewLocation", to);
    });
    // The game's answer for a sweep that could not move at all.
    const std::int32_t post = place->RegisterPostHook([&](RC::Unreal::UnrealScriptFunctionCallableContext& context, void*) {
        if (context.Context != pawn) return;
        E::Parms(context.TheFunction, context.Params).set_bool(u"ReturnValue", false);
    });
    const VekMP::LocalHitDisplacement local = push_to_its_end();
    place->UnregisterHook(pre);
    place->UnregisterHook(post);
    EXPECT_GT(calls, 0);
    EXPECT_EQ(teleports, 0);
    EXPECT_EQ(unswept, 0);
    EXPECT_EQ(local.hitKnockbackSuppressed, 0u);
    EXPECT_GE(local.localHitDisplacementBlockedFrames, 3u);
    EXPECT_EQ(local.hitKnockbackApplied, 1u);
    EXPECT_EQ(local.stage, u"hit-displacement-local-complete");
}

// The dispatcher's blood pass: an entry past its window expires (counted, logged with whether the
// splash asset is live), a due entry on the local player shows its blood once the splash asset is
// loaded (counted, logged with its delay); the asset is not loaded again before its next time; a
// lost connection forgets the entries and the keys.
TEST_F(HitPresentationWiring, TheBloodPassExpiresShowsAndForgets) {
    VekMP::HitEffectQueue& queue = mod->hit_effects;
    mod->session.connected = true;
    const std::uint64_t now = VekMP::Platform::tick_count_ms();
    ASSERT_TRUE(VekMP::enqueue_hit_result(queue, hit_result(kLocalPlayer, kOther, 8, 0, 0, 0).bytes.data(), now - 800, true));
    ASSERT_TRUE(VekMP::enqueue_hit_result(queue, hit_result(kOther, kLocalPlayer, 7, 0, 0, 0).bytes.data(), now, true));
    queue.next_splash_load_ms = now + 60000;  // not yet
    VekMP::run_pending_hit_effects(*mod, world->pawn());
    EXPECT_EQ(queue.splash_asset, nullptr) << "loaded before its time";
    EXPECT_EQ(queue.counters.bloodFxFailures, 1u);
    EXPECT_EQ(queue.counters.bloodFxStarted, 0u);
    ASSERT_EQ(queue.entries.size(), 1u);
    queue.next_splash_load_ms = 0;
    queue.entries.front().next_attempt_ms = 0;
    VekMP::run_pending_hit_effects(*mod, world->pawn());
    EXPECT_NE(queue.splash_asset, nullptr);
    EXPECT_TRUE(queue.entries.empty());
    EXPECT_EQ(queue.counters.bloodFxStarted, 1u);
    std::ifstream in(folder / "combat-presentation.log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(" event=hit-blood-expired attacker=1 target=7 request=8 assetLive=0"), std::string::npos) << text;
    EXPECT_NE(text.find(" event=hit-blood-started attacker=7 target=1 request=7 delayMs="), std::string::npos) << text;

    ASSERT_TRUE(VekMP::enqueue_hit_result(queue, hit_result(kOther, kLocalPlayer, 9, 0, 0, 0).bytes.data(), now, true));
    mod->session.connected = false;
    VekMP::run_pending_hit_effects(*mod, world->pawn());
    EXPECT_TRUE(queue.entries.empty());
    EXPECT_TRUE(queue.keys.empty());
}

}  // namespace
