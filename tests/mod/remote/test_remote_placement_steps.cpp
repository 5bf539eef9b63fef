// The steps of a proxy's placement one by one, against the simulated game: the target of each
// transport, the heading taken from the velocity, the smoothing and its snap distances, the mesh
// facing's write cadence and the speed handed to the animation pass.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/remote_snapshot_view.hpp"
#include "modhost/engine.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

// One placement step (no animation pass).
void place(RemoteFixture& f) {
    ++f.ctx.mod_tick;
    ++f.ctx.engine_tick;
    update_remote_proxy(f.ctx, f.record, f.world->pawn());
}

// The previous snapshot as the plain-UDP receiver keeps it.
void set_previous(RemotePlayerState& r, double receive_ms, const Vector3d& at) {
    r.previous_valid = true;
    r.previous_receive_ms = receive_ms;
    r.previous_position_x = at.x;
    r.previous_position_y = at.y;
    r.previous_position_z = at.z;
    r.previous_pitch = r.previous_yaw = r.previous_roll = 0.0;
}

// A proxy shown at (1000, 0, 90) facing 0, then a snapshot `jump` units further on x facing 90
// and held 110 ms later: the display moves by the catch-up step, the near approach or snaps, and
// turns by the transport's rotation factor.
TEST(RemotePlacementSteps, SmoothingSnapsBeyondTheTransportsDistanceAndApproachesBelowIt) {
    struct Row {
        const char* transport;
        double jump;
        bool snaps;
        double want_x, want_yaw;
    };
    const double catch_up = 0.05 * 220.0 * 1.45 + 8.0;  // dt capped at 50 ms, reference speed floor 220
    const Row rows[] = {
        {"enet", 900, false, 1000 + catch_up, 90 * (1 - std::exp(-1.0))},
        {"enet", 901, true, 1901, 90},
        {"enet", 10, false, 1000 + 10 * (1 - std::exp(-1.25)), 90 * (1 - std::exp(-1.0))},
        {"rawudp", 900, false, 1000 + catch_up, 90 * (1 - std::exp(-1.0))},
        {"rawudp", 901, true, 1901, 90},
        {"file", 500, false, 1000 + 0.35 * 500, 0.42 * 90},
        {"file", 501, true, 1501, 90},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.transport) + " " + std::to_string(row.jump));
        RemoteFixture f(row.transport);
        f.receive({{1000, 0, 90}, {}, 0.0, 0, 1, "Idle"});
        f.advance(10);
        place(f);
        ASSERT_NE(f.record.proxy_actor, nullptr);
        const RemotePresentationRecord& p = f.presentation.of(7);
        ASSERT_EQ(p.display_position.x, 1000.0);
        f.advance(10);
        f.receive({{1000 + row.jump, 0, 90}, {}, 90.0, 0, 1, "Idle"});
        f.advance(100);
        place(f);
        EXPECT_EQ(p.snap_applied, row.snaps);
        EXPECT_NEAR(p.display_position.x, row.want_x, 1e-6);
        EXPECT_NEAR(p.display_rotation.y, row.want_yaw, 1e-6);
        const E::FVector at = E::fields(VekSim::root_component(static_cast<UObject*>(f.record.proxy_actor))).get_vector(u"RelativeLocation");
        EXPECT_NEAR(at.X, row.want_x, 1e-6) << "written to the proxy";
    }
}

// The target of each transport as the first step shows it (the display takes the first target).
TEST(RemotePlacementSteps, TargetOfEachTransport) {
    struct Row {
        const char* what;
        const char* transport;
        double previous_age;  // ms before the newest snapshot; 0: no previous snapshot
        double second_sample_after;  // ms after a first ring entry at x 1000; 0: one entry
        Snapshot newest;
        double step_after;  // ms after the newest snapshot
        double want_x;
    };
    const Row rows[] = {
        // Plain UDP: 35 ms behind, between the previous and the newest snapshot, plus the age run-on.
        {"udp between", "rawudp", 50, 0, {{1010, 0, 90}, {200, 0, 0}, 0.0, 1, 1, "Walk"}, 10, 1005 + 200 * 0.010},
        {"udp past the newest, moving", "rawudp", 50, 0, {{1010, 0, 90}, {200, 0, 0}, 0.0, 1, 1, "Walk"}, 100, 1010 + 200 * 0.065},
        {"udp past the newest, standing", "rawudp", 50, 0, {{1010, 0, 90}, {30, 0, 0}, 0.0, 0, 1, "Idle"}, 100, 1010},
        {"udp before the previous", "rawudp", 20, 0, {{1010, 0, 90}, {200, 0, 0}, 0.0, 1, 1, "Walk"}, 5, 1000 + 0.35 * 10 + 200 * 0.005},
        // ENet with one entry: runs on by the snapshot's age, at most 120 ms.
        {"enet one entry, moving", "enet", 0, 0, {{1010, 0, 90}, {200, 0, 0}, 0.0, 1, 1, "Walk"}, 500, 1010 + 200 * 0.120},
        // ENet past the ring's newest entry: runs on only with the moving bits or off the ground.
        {"enet ring dry, moving bits", "enet", 0, 50, {{1010, 0, 90}, {200, 0, 0}, 0.0, 1, 1, "Walk"}, 200, 1010 + 200 * 0.120},
        {"enet ring dry, no moving bits", "enet", 0, 50, {{1010, 0, 90}, {200, 0, 0}, 0.0, 0, 1, "Walk"}, 200, 1010},
        // The file exchange shows the newest snapshot as it is.
        {"file", "file", 50, 0, {{1010, 0, 90}, {200, 0, 0}, 0.0, 1, 1, "Walk"}, 100, 1010},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RemoteFixture f(row.transport);
        f.advance(1000);
        if (row.second_sample_after > 0) {
            f.receive({{1000, 0, 90}, {}, 0.0, 0, 1, "Idle"});
            f.advance(static_cast<std::uint64_t>(row.second_sample_after));
        }
        f.receive(row.newest);
        if (row.previous_age > 0) set_previous(f.record, f.record.last_receive_ms - row.previous_age, {1000, 0, 90});
        f.advance(static_cast<std::uint64_t>(row.step_after));
        place(f);
        ASSERT_NE(f.record.proxy_actor, nullptr);
        EXPECT_NEAR(f.presentation.of(7).display_position.x, row.want_x, 1e-6);
    }
}

// A snapshot without a facing (yaw 0) that moves faster than 35 faces along its velocity.
TEST(RemotePlacementSteps, HeadingFromTheVelocityWhenTheSnapshotHasNone) {
    struct Row {
        double yaw, vx, vy, want_yaw;
    };
    for (const Row row : {Row{0, 0, 40, 90}, Row{0, -40, 0, 180}, Row{0, 0, 30, 0}, Row{10, 0, 40, 10}}) {
        RemoteFixture f("file");
        f.receive({{1000, 0, 90}, {row.vx, row.vy, 0}, row.yaw, 0, 1, "Walk"});
        f.advance(10);
        place(f);
        ASSERT_NE(f.record.proxy_actor, nullptr);
        EXPECT_NEAR(f.presentation.of(7).display_rotation.y, row.want_yaw, 1e-9) << row.vx << " " << row.vy;
    }
}

// The speed handed to the animation pass when the proxy did not move: the sender's moving bits
// give the gait's floor, a state off the ground its reported speed (at most 850), a stop nothing.
TEST(RemotePlacementSteps, PresentationSpeedOfAProxyThatDidNotMove) {
    struct Row {
        const char* what;
        Snapshot snapshot;
        bool reports_stop;
        double want_speed;
        bool want_moving;
    };
    const Row rows[] = {
        {"walk", {{1000, 0, 90}, {}, 0.0, 1, 1, "Walk"}, false, 24, true},
        {"run", {{1000, 0, 90}, {}, 0.0, 1, 1, "Run"}, false, 48, true},
        {"sprint", {{1000, 0, 90}, {}, 0.0, 2, 1, "Sprint"}, false, 96, true},
        {"walk reporting a stop", {{1000, 0, 90}, {}, 0.0, 1, 1, "Walk"}, true, 0, false},
        {"standing", {{1000, 0, 90}, {}, 0.0, 0, 1, "Idle"}, false, 0, false},
        {"falling", {{1000, 0, 90}, {300, 0, 0}, 0.0, 0, 3, "Idle"}, false, 300, true},
        {"falling fast", {{1000, 0, 90}, {1000, 0, 0}, 0.0, 0, 3, "Idle"}, false, 850, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RemoteFixture f("file");
        for (int step = 0; step < 3; ++step) {
            f.receive(row.snapshot);
            f.record.reference_found = f.record.velocity_held = row.reports_stop;
            f.advance(20);
            place(f);
        }
        const RemotePresentationRecord& p = f.presentation.of(7);
        ASSERT_NE(f.record.proxy_actor, nullptr);
        EXPECT_EQ(p.presentation_speed, row.want_speed);
        EXPECT_EQ(p.presentation_moving, row.want_moving);
        EXPECT_TRUE(f.record.animationPassArmed);
    }
}

// A proxy that moves on its own hands on its own speed, at most 850.
TEST(RemotePlacementSteps, PresentationSpeedOfAMovingProxyIsItsOwnUpTo850) {
    struct Row {
        const char* what;
        double step, want_speed;
    };
    for (const Row row : {Row{"walking pace", 2.0, 100.0}, Row{"faster than 850", 40.0, 850.0}}) {
        SCOPED_TRACE(row.what);
        RemoteFixture f("file");
        for (int i = 0; i <= 16; ++i) {
            f.receive({{1000 + row.step * i, 0, 90}, {}, 0.0, 0, 1, "Idle"});
            f.advance(20);
            place(f);
        }
        const RemotePresentationRecord& p = f.presentation.of(7);
        ASSERT_NE(f.record.proxy_actor, nullptr);
        EXPECT_NEAR(p.presentation_speed, row.want_speed, row.want_speed * 0.05);
        EXPECT_TRUE(p.presentation_moving);
    }
}

// A hit's push carries the display along its own eased curve, not by the catch-up step of the
// networked smoothing: half way through its time the proxy shows 7/8 of the push.
TEST(RemotePlacementSteps, AHitPushIsShownOnItsCurve) {
    RemoteFixture f("rawudp");
    f.receive({{1000, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    f.advance(10);
    place(f);
    ASSERT_NE(f.record.proxy_actor, nullptr);
    RemotePresentationRecord& p = f.presentation.of(7);
    HitDisplacement& push = p.displacement;
    push.active = true;
    push.start = {1000, 0, 90};
    push.target = {1300, 0, 90};
    push.start_ms = remote_tick_ms();
    push.duration_ms = 400;
    f.advance(200);
    place(f);
    EXPECT_NEAR(p.display_position.x, 1000 + 300 * 0.875, 1e-6);
    f.advance(250);
    place(f);
    EXPECT_NEAR(p.display_position.x, 1300, 1e-6);
    EXPECT_FALSE(push.active);
}

// The mesh facing is written at most every 16 ms while it turns, and not at all once the change
// is below 0.1 degrees.
TEST(RemotePlacementSteps, MeshFacingWritesAreSpacedAndOnlyOnAChange) {
    RemoteFixture f("file");
    const RemotePresentationRecord& p = f.presentation.of(7);
    f.receive({{1000, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    f.advance(5);
    place(f);
    ASSERT_NE(f.record.proxy_actor, nullptr);
    int turning_writes = 0;
    for (int step = 1; step <= 20; ++step) {  // 100 ms at 5 ms a step, turning 5 degrees a step
        f.receive({{1000, 0, 90}, {}, 5.0 * step, 0, 1, "Idle"});
        f.advance(5);
        place(f);
        if (p.rotation_writes.mesh) ++turning_writes;
    }
    EXPECT_GE(turning_writes, 4);
    EXPECT_LE(turning_writes, 6);
    int settled_writes = 0;
    for (int step = 0; step < 40; ++step) {  // 20 ms a step, the facing held at 100
        f.receive({{1000, 0, 90}, {}, 100.0, 0, 1, "Idle"});
        f.advance(20);
        place(f);
        if (step >= 30 && p.rotation_writes.mesh) ++settled_writes;
    }
    EXPECT_EQ(settled_writes, 0);
    EXPECT_NEAR(p.display_rotation.y, 100.0, 0.1);
}

}  // namespace
