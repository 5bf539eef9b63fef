// Snapshot application: sequence rules, the sample ring, the sender clock mapping, velocity
// reconstruction and rest, plausibility, the JSON twin, and refused input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mod/session/server_session.hpp"
#include "session_test_support.hpp"

using namespace VekMP;
using vektest::RecordingServices;

namespace {

// Entry i of a record's ring, oldest first: its motion and its times, which the ring keeps apart.
RemoteSnapshotSample snapshot_sample(const RemotePlayerState& r, std::size_t i) {
    const auto at = static_cast<std::size_t>((r.snapshot_head + i) % kSnapshotRingSize);
    RemoteSnapshotSample s;
    static_cast<RemoteSnapshotMotion&>(s) = r.snapshots[at];
    s.receive_ms = r.snapshot_times[at].receive_ms;
    s.sample_ms = r.snapshot_times[at].sample_ms;
    return s;
}

constexpr std::uint32_t kLocal = 1;
constexpr std::uint32_t kBob = 2;

struct Fixture {
    RecordingServices services;
    ServerSession session{services};
    double now = 10000.0;
    std::uint64_t tick = 50000;

    Fixture() {
        session.player_id = kLocal;
        session.registry.find_or_create_player_state(kBob);  // joined
        services.fixed_now = now;
        services.fixed_tick = tick;
    }
    void advance(double ms) {
        now += ms;
        tick += static_cast<std::uint64_t>(ms);
        services.fixed_now = now;
        services.fixed_tick = tick;
    }
    RemoteSnapshotPacket packet(std::uint32_t sequence, std::uint64_t sender_ms = 0) const {
        auto p = make_message<RemoteSnapshotPacket>();
        p.player_id = kBob;
        p.sequence = sequence;
        p.sender_time_ms = sender_ms;
        p.animation_state = 1;
        return p;
    }
    bool apply(const RemoteSnapshotPacket& p) { return session.apply_remote_snapshot(p); }
    RemotePlayerState& bob() { return *session.registry.find_player_state(kBob); }
    RemoteSnapshotSample newest() {
        RemotePlayerState& r = bob();
        return snapshot_sample(r, r.snapshot_count - 1);
    }
};

TEST(SnapshotApplication, SequenceOwnIdsAndUnknownSenders) {
    Fixture f;
    ASSERT_TRUE(f.apply(f.packet(5)));
    EXPECT_EQ(f.bob().snapshot_count, 1u);
    EXPECT_FALSE(f.apply(f.packet(5))) << "same sequence";
    EXPECT_FALSE(f.apply(f.packet(4))) << "older sequence";
    EXPECT_EQ(f.session.out_of_order_packets, 2u);
    EXPECT_EQ(f.bob().snapshot_count, 1u) << "ring unchanged";

    auto own = f.packet(9);
    own.player_id = kLocal;
    auto zero = f.packet(9);
    zero.player_id = 0;
    EXPECT_FALSE(f.apply(own));
    EXPECT_FALSE(f.apply(zero));
    EXPECT_EQ(f.session.self_packets, 2u);

    // A sender seen before its join (the join is reliable, snapshots are not) gets its record.
    auto early = f.packet(9);
    early.player_id = 77;
    EXPECT_TRUE(f.apply(early));
    ASSERT_NE(f.session.registry.find_player_state(77), nullptr);
    EXPECT_EQ(f.session.registry.find_player_state(77)->snapshot_count, 1u);
    EXPECT_EQ(f.session.snapshot_receives, 2u);
    EXPECT_EQ(f.services.applied.size(), 2u) << "kinematics follow each applied snapshot only";
}

TEST(SnapshotApplication, NonFiniteOrFarValuesNeverReachTheRecord) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        void (*spoil)(RemoteSnapshotPacket&, float, float);
    };
    const Case cases[] = {
        {"position NaN", [](RemoteSnapshotPacket& p, float n, float) { p.position[1] = n; }},
        {"position infinite", [](RemoteSnapshotPacket& p, float, float i) { p.position[2] = -i; }},
        {"position beyond the world", [](RemoteSnapshotPacket& p, float, float) { p.position[0] = 3.0e8f; }},
        {"rotation NaN", [](RemoteSnapshotPacket& p, float n, float) { p.rotation[1] = n; }},
        {"velocity infinite", [](RemoteSnapshotPacket& p, float, float i) { p.velocity[0] = i; }},
        {"speed NaN", [](RemoteSnapshotPacket& p, float n, float) { p.speed = n; }},
    };
    for (const Case& c : cases) {
        Fixture f;
        auto p = f.packet(1);
        c.spoil(p, nan, inf);
        EXPECT_FALSE(f.apply(p)) << c.what;
        EXPECT_FALSE(f.bob().snapshot_seen) << c.what;
        EXPECT_EQ(f.bob().last_sequence, -1.0) << c.what;
    }
}

// After the ring wrapped, each entry still pairs a sample's motion with its own times.
TEST(SnapshotApplication, RingKeepsTheNewest32) {
    Fixture f;
    std::vector<double> received;
    for (std::uint32_t s = 1; s <= 33; ++s) {
        auto p = f.packet(s, 1000 + 16 * s);
        p.position[0] = static_cast<float>(s);
        received.push_back(f.now);
        ASSERT_TRUE(f.apply(p));
        f.advance(16);
    }
    EXPECT_EQ(f.bob().snapshot_count, 32u);
    EXPECT_EQ(f.bob().snapshot_head, 1u);
    EXPECT_EQ(f.newest().x, 33.0);
    EXPECT_EQ(f.bob().snapshots[f.bob().snapshot_head].x, 2.0) << "the oldest left is the second";
    for (std::size_t i = 0; i < 32; ++i) {
        const RemoteSnapshotSample s = snapshot_sample(f.bob(), i);
        EXPECT_EQ(s.x, static_cast<double>(i + 2)) << i;
        EXPECT_EQ(s.receive_ms, received[i + 1]) << i;
    }
}

TEST(SnapshotApplication, SenderClockMapping) {
    Fixture f;
    ASSERT_TRUE(f.apply(f.packet(1, 5000)));
    EXPECT_TRUE(f.bob().sender_clock.mapped);
    EXPECT_EQ(f.newest().sample_ms, f.now);

    // A repeated sender time still moves forward by a thousandth of a millisecond.
    ASSERT_TRUE(f.apply(f.packet(2, 5000)));
    EXPECT_DOUBLE_EQ(f.newest().sample_ms, f.now + 0.001);

    // A shorter transit lowers the offset by at most 1 ms per snapshot.
    f.advance(10);
    ASSERT_TRUE(f.apply(f.packet(3, 5020)));
    EXPECT_EQ(f.bob().sender_clock.offset_steps, 1u);
    EXPECT_DOUBLE_EQ(f.bob().sender_clock.offset_ms, 10000.0 - 5000.0 - 1.0);

    // A jump of 2000 ms restarts the mapping with an empty ring.
    f.advance(16);
    ASSERT_TRUE(f.apply(f.packet(4, 7020)));
    EXPECT_EQ(f.bob().sender_clock.resyncs, 1u);
    EXPECT_EQ(f.bob().snapshot_count, 1u);
    EXPECT_EQ(f.newest().sample_ms, f.now);

    // A time stamp of 0 maps to now without touching the mapping.
    f.advance(16);
    ASSERT_TRUE(f.apply(f.packet(5, 0)));
    EXPECT_EQ(f.newest().sample_ms, f.now);
    EXPECT_EQ(f.bob().sender_clock.last_sender_ms, 7020u);
}

// The ring counts its samples out of time order as they arrive and as they leave: the presentation
// searches a ring in order from its newest end only.
TEST(SnapshotApplication, RingCountsSamplesOutOfTimeOrder) {
    Fixture f;
    ASSERT_TRUE(f.apply(f.packet(1, 5000)));
    ASSERT_TRUE(f.apply(f.packet(2, 5000)));  // now + 0.001
    EXPECT_EQ(f.bob().snapshot_descents, 0u);
    ASSERT_TRUE(f.apply(f.packet(3, 0)));  // now: before the sample it follows
    EXPECT_EQ(f.newest().sample_ms, f.now);
    EXPECT_EQ(f.bob().snapshot_descents, 1u);
    std::uint32_t sequence = 4;
    for (int i = 0; i < 30; ++i) {  // the ring fills and its first sample leaves
        f.advance(16);
        ASSERT_TRUE(f.apply(f.packet(sequence++, 5016 + 16 * static_cast<std::uint64_t>(i))));
    }
    EXPECT_EQ(f.bob().snapshot_head, 1u);
    EXPECT_EQ(f.bob().snapshot_descents, 1u) << "the pair out of order is still in the ring";
    f.advance(16);
    ASSERT_TRUE(f.apply(f.packet(sequence++, 5016 + 16 * 30)));
    EXPECT_EQ(f.bob().snapshot_descents, 0u) << "the pair left with its earlier sample";
    // A ring emptied by a resynchronisation starts in order again.
    ASSERT_TRUE(f.apply(f.packet(sequence++, 5000)));
    ASSERT_TRUE(f.apply(f.packet(sequence++, 0)));
    ASSERT_EQ(f.bob().snapshot_descents, 1u);
    ASSERT_TRUE(f.apply(f.packet(sequence++, 9000)));
    EXPECT_EQ(f.bob().snapshot_count, 1u);
    EXPECT_EQ(f.bob().snapshot_descents, 0u);
}

TEST(SnapshotApplication, VelocityFromHistoryRestAndPlausibility) {
    // A ground player that has not moved against a 100 ms old sample rests, whatever it reports.
    {
        Fixture f;
        auto p = f.packet(1);
        p.position[0] = 100;
        ASSERT_TRUE(f.apply(p));
        f.advance(100);
        p.sequence = 2;
        p.velocity[0] = 300;
        p.speed = 300;
        p.gait = 2;
        p.movement_flags = 0x000C;  // bits 2 and 3 only: still plain ground
        ASSERT_TRUE(f.apply(p));
        const RemotePlayerState& r = f.bob();
        EXPECT_TRUE(r.reference_found);
        EXPECT_TRUE(r.velocity_held);
        EXPECT_EQ(r.speed, 0.0);
        EXPECT_EQ(r.velocity_x, 0.0);
        EXPECT_EQ(r.gait_name, "Idle");
        EXPECT_EQ(r.movement_flags & 0xF, 0);
    }
    // Moving 30 units in 100 ms derives 300 units/s from positions.
    {
        Fixture f;
        auto p = f.packet(1);
        ASSERT_TRUE(f.apply(p));
        f.advance(100);
        p.sequence = 2;
        p.position[0] = 30;
        p.gait = 2;
        ASSERT_TRUE(f.apply(p));
        EXPECT_TRUE(f.bob().velocity_derived);
        EXPECT_TRUE(f.bob().velocity_from_positions);
        EXPECT_NEAR(f.bob().velocity_x, 300.0, 1e-6);
        EXPECT_NEAR(f.bob().speed, 300.0, 1e-6);
        EXPECT_EQ(f.bob().gait_name, "Run");
        EXPECT_EQ(f.bob().held_speed, f.bob().speed);
    }
    // A packet velocity above 1200 with no history is implausible and zeroed.
    {
        Fixture f;
        auto p = f.packet(1);
        p.velocity[0] = 2000;
        p.speed = 2000;
        ASSERT_TRUE(f.apply(p));
        EXPECT_TRUE(f.bob().motion_implausible);
        EXPECT_EQ(f.bob().velocity_x, 0.0);
        EXPECT_EQ(f.bob().speed, 0.0);
    }
    // Still on a ladder: always at rest, whatever the packet says.
    {
        Fixture f;
        auto p = f.packet(1);
        p.animation_state = 9;
        p.velocity[0] = 100;
        p.velocity[2] = 5;
        p.speed = 100;
        ASSERT_TRUE(f.apply(p));
        EXPECT_EQ(f.bob().speed, 0.0);
        EXPECT_EQ(f.bob().velocity_z, 0.0);
        EXPECT_EQ(f.bob().anim_state, 9);
    }
}

// The history reference is the newest sample 90 to 260 ms old; without one, a previous snapshot
// under 90 ms old is compared instead. A move slower than 6 units/s derives nothing. Each applied
// snapshot reports its receive interval.
TEST(SnapshotApplication, ReferenceWindowAndReceiveInterval) {
    struct Case {
        double gap_ms, distance;
        bool reference, derived;
    };
    const Case cases[] = {
        {80, 80, false, true}, {100, 100, true, true}, {260, 260, true, true}, {300, 300, false, false}, {100, 0.56, true, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        auto p = f.packet(1);
        ASSERT_TRUE(f.apply(p));
        f.advance(c.gap_ms);
        p.sequence = 2;
        p.position[0] = static_cast<float>(c.distance);
        f.bob().snapshot_stale = true;  // the presentation hid the proxy meanwhile
        ASSERT_TRUE(f.apply(p));
        EXPECT_FALSE(f.bob().snapshot_stale);
        EXPECT_EQ(f.bob().reference_found, c.reference) << c.gap_ms << " " << c.distance;
        EXPECT_EQ(f.bob().velocity_derived, c.derived) << c.gap_ms << " " << c.distance;
        EXPECT_DOUBLE_EQ(f.bob().last_receive_interval_ms, c.gap_ms) << c.gap_ms;
    }
}

// With snapshots 30 ms apart the reference is the sample received 90 ms before the new one, not
// a newer one: a walk of 1 unit a millisecond derives 1000 units/s over that sample's age.
TEST(SnapshotApplication, TheReferenceIsTheSampleReceived90MsBefore) {
    Fixture f;
    for (std::uint32_t s = 1; s <= 5; ++s) {
        auto p = f.packet(s);
        p.position[0] = static_cast<float>(30 * s);
        ASSERT_TRUE(f.apply(p));
        if (s < 5) f.advance(30);
    }
    EXPECT_TRUE(f.bob().reference_found);
    EXPECT_DOUBLE_EQ(f.bob().reference_age_ms, 90.0);
    EXPECT_DOUBLE_EQ(f.bob().reference_distance, 90.0);
    EXPECT_NEAR(f.bob().reference_speed, 1000.0, 1e-6);
}

// A walker (flag bit 0) whose position stops changing keeps its reported speed until 220 ms
// after the stop, then rests.
TEST(SnapshotApplication, AStoppedWalkerRests220MsAfterTheStop) {
    Fixture f;
    auto p = f.packet(1);
    p.movement_flags = 1;
    p.velocity[0] = 300;
    p.speed = 300;
    ASSERT_TRUE(f.apply(p));
    const double expected[] = {300, 300, 300, 0};  // 0, 100, 200 and 300 ms after the stop was seen
    for (std::uint32_t i = 0; i < 4; ++i) {
        f.advance(100);
        p.sequence = 2 + i;
        ASSERT_TRUE(f.apply(p));
        EXPECT_EQ(f.bob().speed, expected[i]) << i;
    }
    // It walks again, then stops: the new stop counts from itself.
    f.advance(100);
    p.sequence = 6;
    p.position[0] = 30;
    ASSERT_TRUE(f.apply(p));
    EXPECT_TRUE(f.bob().velocity_derived);
    f.advance(100);
    p.sequence = 7;
    ASSERT_TRUE(f.apply(p));
    EXPECT_EQ(f.bob().speed, 300.0);
}

// States from 13 on count as ground locomotion, where a crawl of 8 units/s or less is rest.
TEST(SnapshotApplication, AnimationStatesFrom13AreGroundLocomotion) {
    Fixture f;
    auto p = f.packet(1);
    p.animation_state = 13;
    p.velocity[0] = 5;
    p.speed = 5;
    ASSERT_TRUE(f.apply(p));
    EXPECT_EQ(f.bob().anim_state, 1);
    EXPECT_EQ(f.newest().anim_state, 1);
    EXPECT_EQ(f.bob().speed, 0.0);
    EXPECT_EQ(f.bob().velocity_x, 0.0);
}

// A slow report within 140 ms of moving is bridged with the held velocity.
TEST(SnapshotApplication, AShortSlowGapKeepsTheHeldVelocity) {
    Fixture f;
    auto p = f.packet(1);
    p.movement_flags = 1;
    p.velocity[0] = 300;
    p.speed = 300;
    ASSERT_TRUE(f.apply(p));
    f.advance(50);
    p.sequence = 2;
    p.velocity[0] = 10;
    p.speed = 10;
    ASSERT_TRUE(f.apply(p));
    EXPECT_EQ(f.bob().speed, 300.0);
}

TEST(SnapshotApplication, FirstSnapshotLogsTheLifecycleDelayOnce) {
    Fixture f;
    f.bob().lifecycle_spawn_tick = f.tick - 250;
    auto p = f.packet(7);
    p.movement_flags = 0x1A60;  // action 3, climb type 13
    ASSERT_TRUE(f.apply(p));
    EXPECT_TRUE(f.services.logged("ENet first remote snapshot accepted player=2 sequence=7 lifecycleDelayMs=250"));
    EXPECT_EQ(f.bob().movement_action, 3);
    EXPECT_EQ(f.bob().climb_type, 13);
    EXPECT_EQ(f.bob().first_snapshot_tick, f.tick);
    f.advance(16);
    p.sequence = 8;
    ASSERT_TRUE(f.apply(p));
    EXPECT_TRUE(f.bob().previous_valid);
    std::size_t first_lines = 0;
    for (const auto& line : f.services.logs) first_lines += line.find("first remote snapshot") != std::string::npos;
    EXPECT_EQ(first_lines, 1u);
}

TEST(SnapshotApplication, JsonTwinWritesTheSelectedRecord) {
    Fixture f;
    ASSERT_TRUE(f.session.select_player_state(kBob, false));
    EXPECT_TRUE(f.session.apply_remote_snapshot_json(R"({"position":{"x":1,"y":2,"z":3},"animationState":"Walk"})"));
    EXPECT_EQ(f.bob().last_sequence, 0.0) << "no sequence: the next one";
    EXPECT_EQ(f.bob().gait_name, "Walk");
    EXPECT_EQ(f.newest().anim_state, 1);
    EXPECT_EQ(f.newest().sample_ms, f.now);

    const char* refused[] = {
        "",
        R"({"sequence":5,"position":{"x":1,"y":2}})",
        R"({"sequence":0,"position":{"x":1,"y":2,"z":3}})",
        R"({"sequence":5,"position":{"x":1,"y":2e300,"z":3}})",
    };
    for (const char* text : refused) EXPECT_FALSE(f.session.apply_remote_snapshot_json(text)) << text;
    EXPECT_EQ(f.bob().snapshot_count, 1u);

    // A speed under 5 with 60 units moved in one 1/30 s frame takes the positions' velocity.
    f.advance(33);
    EXPECT_TRUE(f.session.apply_remote_snapshot_json(R"({"sequence":2,"position":{"x":31,"y":2,"z":3},"speed":0})"));
    EXPECT_TRUE(f.bob().velocity_from_positions);
    EXPECT_NEAR(f.bob().speed, 900.0, 1e-6);
    EXPECT_EQ(f.bob().gait_name, "Idle");
    EXPECT_EQ(f.session.registry.local_record().snapshot_count, 0u);
}

// The JSON twin's velocity from positions: only for a slow sender's snapshot after a first one,
// over one frame or the time stamps' interval within half a second, for a step of more than 2
// units at a speed between 18 and 1200; the receive interval is the wall time between the two.
TEST(SnapshotApplication, JsonTwinTakesThePositionsVelocityOnlyWithinItsRules) {
    struct Case {
        const char* what;
        const char* first;
        const char* second;
        bool from_positions;
        double speed;
    };
    const Case cases[] = {
        {"a frame's step", R"({"sequence":1,"position":{"x":1,"y":2,"z":3},"speed":0})",
         R"({"sequence":2,"position":{"x":31,"y":2,"z":3},"speed":0})", true, 900.0},
        {"a sender that moves says so", R"({"sequence":1,"position":{"x":1,"y":2,"z":3},"speed":0})",
         R"({"sequence":2,"position":{"x":31,"y":2,"z":3},"velocity":{"x":100,"y":0,"z":0},"speed":100})", false, 100.0},
        {"a step of 2 units or less", R"({"sequence":1,"position":{"x":1,"y":2,"z":3},"speed":0})",
         R"({"sequence":2,"position":{"x":2.5,"y":2,"z":3},"speed":0})", false, 0.0},
        {"above 1200 a second", R"({"sequence":1,"position":{"x":1,"y":2,"z":3},"speed":0})",
         R"({"sequence":2,"position":{"x":51,"y":2,"z":3},"speed":0})", false, 0.0},
        {"time stamps 600 ms apart", R"({"sequence":1,"timestamp":1000,"position":{"x":1,"y":2,"z":3},"speed":0})",
         R"({"sequence":2,"timestamp":1600,"position":{"x":31,"y":2,"z":3},"speed":0})", false, 0.0},
        {"time stamps 100 ms apart", R"({"sequence":1,"timestamp":1000,"position":{"x":1,"y":2,"z":3},"speed":0})",
         R"({"sequence":2,"timestamp":1100,"position":{"x":31,"y":2,"z":3},"speed":0})", true, 300.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        ASSERT_TRUE(f.session.select_player_state(kBob, false));
        ASSERT_TRUE(f.session.apply_remote_snapshot_json(c.first));
        f.advance(33);
        ASSERT_TRUE(f.session.apply_remote_snapshot_json(c.second));
        EXPECT_EQ(f.bob().velocity_from_positions, c.from_positions);
        EXPECT_NEAR(f.bob().speed, c.speed, 1e-6);
        EXPECT_EQ(f.bob().last_receive_interval_ms, 33.0);
    }
    // The first snapshot of a record has no position to step from; a later moving sender clears
    // the flag a position step set.
    Fixture f;
    ASSERT_TRUE(f.session.select_player_state(kBob, false));
    ASSERT_TRUE(f.session.apply_remote_snapshot_json(R"({"sequence":1,"position":{"x":31,"y":2,"z":3},"speed":0})"));
    EXPECT_FALSE(f.bob().velocity_from_positions);
    EXPECT_EQ(f.bob().speed, 0.0);
    f.advance(33);
    ASSERT_TRUE(f.session.apply_remote_snapshot_json(R"({"sequence":2,"position":{"x":61,"y":2,"z":3},"speed":0})"));
    ASSERT_TRUE(f.bob().velocity_from_positions);
    f.advance(33);
    ASSERT_TRUE(f.session.apply_remote_snapshot_json(
        R"({"sequence":3,"position":{"x":64,"y":2,"z":3},"velocity":{"x":90,"y":0,"z":0},"speed":90})"));
    EXPECT_FALSE(f.bob().velocity_from_positions);
}

// The JSON twin's speed and velocity rules over a few snapshots at one place: the speed field
// wins over the velocity's horizontal magnitude, which is the default; implausible motion takes
// the last moving velocity; a slow report rests at 0; a stop within 160 ms of moving keeps the
// held velocity (above 65) and no longer.
TEST(SnapshotApplication, JsonTwinSpeedRestAndHold) {
    struct Step {
        double after_ms;
        const char* motion;  // the fields after the position
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        double speed, velocity_x;
        bool from_positions;
    };
    const Case cases[] = {
        {"speed from the horizontal velocity", {{0, R"("velocity":{"x":0,"y":0,"z":100})"}}, 0.0, 0.0, false},
        {"the speed field wins", {{0, R"("velocity":{"x":40,"y":0,"z":0},"speed":50)"}}, 50.0, 40.0, false},
        {"a slow report rests", {{0, R"("velocity":{"x":6,"y":0,"z":0},"speed":6)"}}, 0.0, 0.0, false},
        {"implausible: the last moving velocity",
         {{0, R"("velocity":{"x":100,"y":0,"z":0},"speed":100)"}, {33, R"("velocity":{"x":1300,"y":0,"z":0},"speed":1300)"}},
         100.0, 100.0, false},
        {"a stop 100 ms after moving keeps the hold",
         {{0, R"("velocity":{"x":100,"y":0,"z":0},"speed":100)"}, {100, R"("speed":0)"}}, 100.0, 100.0, true},
        {"a stop 160 ms after moving does not",
         {{0, R"("velocity":{"x":100,"y":0,"z":0},"speed":100)"}, {160, R"("speed":0)"}}, 0.0, 0.0, false},
        {"a hold of 65 is not kept", {{0, R"("velocity":{"x":65,"y":0,"z":0},"speed":65)"}, {100, R"("speed":0)"}}, 0.0, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        ASSERT_TRUE(f.session.select_player_state(kBob, false));
        int sequence = 0;
        for (const Step& step : c.steps) {
            f.advance(step.after_ms);
            const std::string text = "{\"sequence\":" + std::to_string(++sequence) + R"(,"position":{"x":1,"y":2,"z":3},)" + step.motion + "}";
            ASSERT_TRUE(f.session.apply_remote_snapshot_json(text)) << text;
        }
        EXPECT_EQ(f.bob().speed, c.speed);
        EXPECT_EQ(f.bob().velocity_x, c.velocity_x);
        EXPECT_EQ(f.bob().velocity_from_positions, c.from_positions);
    }
}

// What a JSON snapshot stores beside the motion: the rotation, the previous snapshot's place, the
// sender time only when given, a fresh record (no longer stale) and one more receive.
TEST(SnapshotApplication, JsonTwinStoresTheRotationThePreviousPlaceAndTheReceive) {
    Fixture f;
    ASSERT_TRUE(f.session.select_player_state(kBob, false));
    ASSERT_TRUE(f.session.apply_remote_snapshot_json(
        R"({"sequence":1,"timestamp":1000,"position":{"x":1,"y":2,"z":3},"rotation":{"pitch":10,"yaw":45,"roll":5}})"));
    EXPECT_EQ(f.bob().yaw, 45.0);
    EXPECT_EQ(f.bob().pitch, 10.0);
    f.bob().snapshot_stale = true;
    const std::uint32_t receives = f.session.snapshot_receives;
    f.advance(40);
    ASSERT_TRUE(f.session.apply_remote_snapshot_json(R"({"sequence":2,"position":{"x":7,"y":2,"z":3}})"));
    const RemotePlayerState& r = f.bob();
    EXPECT_EQ(r.sender_time_ms, 1000.0) << "kept without a time stamp";
    EXPECT_EQ(r.yaw, 0.0) << "a missing angle is 0";
    EXPECT_TRUE(r.previous_valid);
    EXPECT_EQ(r.previous_position_x, 1.0);
    EXPECT_EQ(r.previous_yaw, 45.0);
    EXPECT_FALSE(r.snapshot_stale);
    EXPECT_EQ(f.session.snapshot_receives, receives + 1);
}

}  // namespace
