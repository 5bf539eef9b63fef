// Placing a proxy by interpolated snapshots: stale and sync-distance gates, sub-steps, ground, dumps.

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
