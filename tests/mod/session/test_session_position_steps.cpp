// Server position commands, step by step: the 50 ms retry spacing, the read-back comparison, the
// freeze anchor and the acknowledgement built from what the pawn shows.
#include <gtest/gtest.h>

#include <string>

#include "handler_fixture.hpp"

using namespace VekMP;
using namespace handler_test;

namespace {

TEST(PositionCommandSteps, AttemptsAre50MsApart) {
    Fixture f;
    f.services.readback_offset = 11;
    ASSERT_TRUE(queue_server_position_command(f.session, false, 7, 100, 200, 300, 0));
    apply_server_position_command(f.session);
    apply_server_position_command(f.session);
    f.advance(49);
    apply_server_position_command(f.session);
    EXPECT_EQ(f.session.position_command.attempts, 1u);
    f.advance(1);
    apply_server_position_command(f.session);
    EXPECT_EQ(f.session.position_command.attempts, 2u);
    // Retry lines: the first at once, the next a second later.
    const auto retry_lines = [&] {
        std::size_t n = 0;
        for (const auto& line : f.services.logs) n += line.rfind("server position control retry command=7", 0) == 0;
        return n;
    };
    EXPECT_EQ(retry_lines(), 1u);
    for (int i = 0; i < 18; ++i) {
        f.advance(50);
        apply_server_position_command(f.session);
    }
    EXPECT_EQ(retry_lines(), 1u) << "950 ms after the first";
    f.advance(50);
    apply_server_position_command(f.session);
    EXPECT_EQ(retry_lines(), 2u);
}

TEST(PositionCommandSteps, TheReadBackMustMatchInPlaceHeightAndYaw) {
    struct Case {
        const char* what;
        double dx, dz, dyaw;
        bool applied;
    };
    const Case cases[] = {
        {"exact", 0, 0, 0, true},
        {"10 units aside", 10, 0, 0, true},
        {"11 units higher", 0, 11, 0, false},
        {"yaw 3 degrees off", 0, 0, 3, false},
        {"yaw 179 against -180", 0, 0, 359, true},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.services.readback_offset = c.dx;
        f.services.readback_dz = c.dz;
        f.services.yaw_readback_offset = c.dyaw;
        f.session.snapshot_sequence = 77;
        ASSERT_TRUE(queue_server_position_command(f.session, false, 7, 100, 200, 300, 540)) << c.what;
        apply_server_position_command(f.session);
        EXPECT_EQ(f.session.position_command.pending, !c.applied) << c.what;
        EXPECT_EQ(f.services.capture_restarts, c.applied ? 1 : 0) << c.what;
        if (!c.applied) continue;
        const std::uint8_t* ack = f.session.position_ack_packet.data();
        EXPECT_EQ(handlers::u32(ack, 7), 7u) << c.what;
        EXPECT_EQ(handlers::u32(ack, 11), 77u) << c.what << ": the snapshot sequence at queueing";
        EXPECT_EQ(handlers::f32(ack, 15), static_cast<float>(100 + c.dx)) << c.what << ": the read-back";
        EXPECT_EQ(handlers::f32(ack, 23), static_cast<float>(300 + c.dz)) << c.what;
        EXPECT_EQ(handlers::f32(ack, 27), static_cast<float>(-180 + c.dyaw)) << c.what;
    }
}

TEST(PositionCommandSteps, AFrozenOrLockedPlayerIsHeldAtTheNewPlace) {
    for (const bool locked : {false, true}) {
        Fixture f;
        f.services.frozen = !locked;
        f.session.local_life.lifeMovementLocked = locked;
        f.session.freeze_anchor = {true, 1, 2, 3, 4};
        f.services.readback_offset = 4;
        ASSERT_TRUE(queue_server_position_command(f.session, true, 9, 100, 200, 300, 90));
        apply_server_position_command(f.session);
        ASSERT_FALSE(f.session.position_command.pending) << locked;
        EXPECT_TRUE(f.session.freeze_anchor.valid) << locked;
        EXPECT_EQ(f.session.freeze_anchor.x, 104.0) << locked << ": the read-back";
        EXPECT_EQ(f.session.freeze_anchor.z, 300.0) << locked;
        EXPECT_EQ(f.session.freeze_anchor.yaw, 90.0) << locked;
    }
    // Not frozen: the anchor is not touched.
    Fixture f;
    f.session.freeze_anchor = {false, 1, 2, 3, 4};
    ASSERT_TRUE(queue_server_position_command(f.session, true, 9, 100, 200, 300, 90));
    apply_server_position_command(f.session);
    EXPECT_FALSE(f.session.freeze_anchor.valid);
    EXPECT_EQ(f.session.freeze_anchor.x, 1.0);
}

TEST(PositionCommandSteps, ATeleportIgnoresWhatStandsThereAndCoordinatesAreBounded) {
    Fixture f;
    f.services.blocked_sweeps = 5;
    ASSERT_TRUE(queue_server_position_command(f.session, false, 7, 100, 200, 300, 0));
    apply_server_position_command(f.session);
    EXPECT_FALSE(f.session.position_command.pending) << "moved without a sweep";
    f.session.position_ack_pending = false;
    EXPECT_FALSE(queue_server_position_command(f.session, false, 8, 100000001.0, 0, 0, 0));
    EXPECT_TRUE(queue_server_position_command(f.session, false, 8, -100000000.0, 0, 0, 0));
}

}  // namespace
