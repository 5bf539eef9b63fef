// Server position commands, step by step: the 50 ms retry spacing, the read-back comparison, the
// freeze anchor and the acknowledgement built from what the pawn shows; the join placement's base,
// ring and slot rules.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "handler_fixture.hpp"

using namespace VekMP;
using namespace handler_test;

namespace {

// The read-back is kept wrong on purpose: the command stays pending, so calls that count as an
// attempt can be told from calls that come too early.
TEST(PositionCommandSteps, AttemptsAre50MsApart) {
    Fixture f;
    // The pawn will show x as 111 instead of 100. That is one unit more than the 10 that still
    // match in the table test below, so no attempt here succeeds.
    f.services.readback_offset = 11;
    ASSERT_TRUE(queue_server_position_command(f.session, false, 7, 100, 200, 300, 0));
    apply_server_position_command(f.session);
    apply_server_position_command(f.session);
    // The second call came at 0 ms and this one comes at 49 ms, both too early, so the count stays
    // 1. One more millisecond makes 50, which is enough: the bound is inclusive.
    f.advance(49);
    apply_server_position_command(f.session);
    EXPECT_EQ(f.session.position_command.attempts, 1u);
    f.advance(1);
    apply_server_position_command(f.session);
    EXPECT_EQ(f.session.position_command.attempts, 2u);
    // Retry lines: the first at once, the next a second later.
    const auto retry_lines = [&] {
        std::size_t n = 0;
        // rfind with position 0 matches only at the start of the line, and the bool it yields is
        // added to the count as 0 or 1.
        for (const auto& line : f.services.logs) n += line.rfind("server position control retry command=7", 0) == 0;
        return n;
    };
    EXPECT_EQ(retry_lines(), 1u);
    // The second attempt was at 50 ms, so 18 more steps of 50 end at 950 ms. The attempts go on
    // all that time while the log keeps to its one line; the step to 1000 ms opens the next.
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
        // dx is added to the x the pawn shows, dz to its height and dyaw to its yaw. The command
        // itself is the same in all rows.
        double dx, dz, dyaw;
        bool applied;
    };
    // Ten units aside still match and 11 units of height do not. In the last row the yaw shows
    // -180 + 359 = 179, which is 1 degree from -180 around the circle, so the comparison must wrap
    // and not take the plain difference of 359.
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
        // Set before the command is queued, because the acknowledgement has to name the snapshot
        // sequence of that moment.
        f.session.snapshot_sequence = 77;
        // The yaw 540 is brought into range when queued: 540 - 720 = -180, the value the
        // acknowledgement is built on below.
        ASSERT_TRUE(queue_server_position_command(f.session, false, 7, 100, 200, 300, 540)) << c.what;
        apply_server_position_command(f.session);
        EXPECT_EQ(f.session.position_command.pending, !c.applied) << c.what;
        // The capture restarts once with a successful move and not at all after a mismatch, which
        // leaves the command pending for a retry.
        EXPECT_EQ(f.services.capture_restarts, c.applied ? 1 : 0) << c.what;
        if (!c.applied) continue;
        // The fields checked here lie at offset 7 (command id), 11 (snapshot sequence), 15 (x), 23
        // (z) and 27 (yaw). In the second row x must read 110, where the pawn is, and not the
        // commanded 100.
        const std::uint8_t* ack = f.session.position_ack_packet.data();
        EXPECT_EQ(handlers::u32(ack, 7), 7u) << c.what;
        EXPECT_EQ(handlers::u32(ack, 11), 77u) << c.what << ": the snapshot sequence at queueing";
        EXPECT_EQ(handlers::f32(ack, 15), static_cast<float>(100 + c.dx)) << c.what << ": the read-back";
        EXPECT_EQ(handlers::f32(ack, 23), static_cast<float>(300 + c.dz)) << c.what;
        EXPECT_EQ(handlers::f32(ack, 27), static_cast<float>(-180 + c.dyaw)) << c.what;
    }
}

// Nothing is applied while an acknowledgement waits; a missing pawn is a logged attempt; a read-back
// that is not a number is no match.
TEST(PositionCommandSteps, TheAcknowledgementGateAMissingPawnAndAReadBackThatIsNoNumber) {
    // Both parts must be in the same line: the retry prefix for command 7 and the stage that names
    // why the attempt failed.
    const auto has_line = [](const Fixture& f, const std::string& stage) {
        for (const auto& line : f.services.logs)
            if (line.rfind("server position control retry command=7", 0) == 0 && line.find("stage=" + stage) != std::string::npos) return true;
        return false;
    };
    {
        Fixture f;
        ASSERT_TRUE(queue_server_position_command(f.session, false, 7, 100, 200, 300, 0));
        // Set by hand as if an earlier acknowledgement had not gone out yet. The call must then
        // return without even counting an attempt, and the command must stay queued.
        f.session.position_ack_pending = true;
        apply_server_position_command(f.session);
        EXPECT_EQ(f.session.position_command.attempts, 0u);
        EXPECT_EQ(f.services.capture_restarts, 0);
        EXPECT_TRUE(f.session.position_command.pending);
    }
    {
        Fixture f;
        // With no pawn there is nothing to move, yet the attempt counts, so the retry spacing and
        // the log limit hold for this case too.
        f.services.pawn = false;
        ASSERT_TRUE(queue_server_position_command(f.session, false, 7, 100, 200, 300, 0));
        apply_server_position_command(f.session);
        EXPECT_EQ(f.session.position_command.attempts, 1u);
        EXPECT_TRUE(has_line(f, "pawn-unavailable"));
    }
    {
        Fixture f;
        // Ordered comparisons with NaN are false, so a check of the form "too far away, refuse"
        // would let this read-back through. It has to end as a mismatch.
        f.services.readback_offset = std::nan("");
        ASSERT_TRUE(queue_server_position_command(f.session, false, 7, 100, 200, 300, 0));
        apply_server_position_command(f.session);
        EXPECT_TRUE(f.session.position_command.pending);
        EXPECT_EQ(f.services.capture_restarts, 0);
        EXPECT_TRUE(has_line(f, "readback-mismatch"));
    }
}

TEST(PositionCommandSteps, AFrozenOrLockedPlayerIsHeldAtTheNewPlace) {
    // There are two separate reasons to hold a player: the frozen state from the services and the
    // life lock in the session. Each pass sets exactly one of them, so each must be enough alone.
    for (const bool locked : {false, true}) {
        Fixture f;
        f.services.frozen = !locked;
        f.session.local_life.lifeMovementLocked = locked;
        // An old anchor with values that differ from the new place. If it survived the move, the
        // player would be held at the old place.
        f.session.freeze_anchor = {true, 1, 2, 3, 4};
        // Four units are within the tolerance, so the command succeeds, and the anchor must take
        // 104, where the pawn really is, rather than 100.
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
    // An invalid anchor with recognisable values: after the move both the flag and the stored x
    // must be as they were.
    f.session.freeze_anchor = {false, 1, 2, 3, 4};
    ASSERT_TRUE(queue_server_position_command(f.session, true, 9, 100, 200, 300, 90));
    apply_server_position_command(f.session);
    EXPECT_FALSE(f.session.freeze_anchor.valid);
    EXPECT_EQ(f.session.freeze_anchor.x, 1.0);
}

TEST(PositionCommandSteps, ATeleportIgnoresWhatStandsThereAndCoordinatesAreBounded) {
    Fixture f;
    // Swept moves would be stopped by this, so a command that succeeds on the first call cannot
    // have swept.
    f.services.blocked_sweeps = 5;
    ASSERT_TRUE(queue_server_position_command(f.session, false, 7, 100, 200, 300, 0));
    apply_server_position_command(f.session);
    EXPECT_FALSE(f.session.position_command.pending) << "moved without a sweep";
    // Cleared so that a waiting acknowledgement cannot be what decides the two results below.
    f.session.position_ack_pending = false;
    // The bound is 100,000,000 in either direction, itself included. The check has to be made in
    // double: as a float, 100,000,001 rounds to 100,000,000 and would pass.
    EXPECT_FALSE(queue_server_position_command(f.session, false, 8, 100000001.0, 0, 0, 0));
    EXPECT_TRUE(queue_server_position_command(f.session, false, 8, -100000000.0, 0, 0, 0));
}

// ---- join placement -------------------------------------------------------------------------------------------

TEST(JoinPlacementSteps, BaseRingAndSlotRules) {
    // Only the address matters here; it tells one pawn from another and the number behind it has
    // no meaning.
    const int pawn = 0;
    struct Case {
        const char* what;
        std::uint32_t local_id;
        bool carl_seen;          // player 3, seen at (300, 0)
        double bob_x, bob_y;     // player 2, seen there when bob_x or bob_y is not 0
        bool sweeps_fall_short;  // a swept move ends 93 units from the base
        const char16_t* stage;
        double x, y;
    };
    // Rows 1 and 2 have player 2 at (0, 100) as base: id 3 lands at 100 - 140 = -40 in y, id 4 at
    // 0 + 140 in x. In rows 3 and 4 nobody has been seen, so the base is the origin. The direction
    // follows from the local id, the distance is 140 for low ids and ends at 500.
    const Case cases[] = {
        {"100 units apart is not apart", 3, false, 0, 100, false, u"collision-safe-slot", 0, -40},
        {"the lowest earlier id is the base", 4, true, 0, 100, false, u"collision-safe-slot", 140, 100},
        {"the ring stops widening at 500", 42, false, 0, 0, false, u"collision-safe-slot", 0, 500},
        {"a slot 93 units away is not free", 3, false, 0, 0, true, u"fallback-slot", 0, -140},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.session.player_id = c.local_id;
        if (c.carl_seen) {
            f.join(3);
            RemotePlayerState& carl = *f.session.registry.find_player_state(3);
            // A position counts as a possible base only with this flag; a joined player without a
            // snapshot has no known place.
            carl.snapshot_seen = true;
            carl.position_x = 300;
        }
        if (c.bob_x != 0 || c.bob_y != 0) {
            f.bob().snapshot_seen = true;
            f.bob().position_x = c.bob_x;
            f.bob().position_y = c.bob_y;
        }
        // The slot lies 140 from the base and the sweep ends at 93, so the slot is not accepted
        // and the pawn is put at (0, -140) by the fallback.
        if (c.sweeps_fall_short) f.services.sweep_lands = std::array<double, 2>{0, -93};
        ASSERT_TRUE(place_join_bootstrap(f.session, &pawn)) << c.what;
        const JoinPlacement& j = f.session.join_placement;
        EXPECT_EQ(std::u16string(j.placementStage), std::u16string(c.stage)) << c.what;
        EXPECT_NEAR(f.services.pawn_x, c.x, 1e-6) << c.what;
        EXPECT_NEAR(f.services.pawn_y, c.y, 1e-6) << c.what;
    }
}

TEST(JoinPlacementSteps, ANewPawnIsPlacedOnceToo) {
    // Two variables give two addresses, which stand for the pawn before and after a respawn.
    const int pawn_a = 0, pawn_b = 0;
    Fixture f;
    f.session.player_id = 3;
    ASSERT_TRUE(place_join_bootstrap(f.session, &pawn_a));
    // Put back to the origin by hand, so that a further move, or its absence, shows in the
    // position.
    f.services.pawn_x = f.services.pawn_y = 0;
    ASSERT_TRUE(place_join_bootstrap(f.session, &pawn_b));
    EXPECT_EQ(f.session.join_placement.attempts, 1u) << "counted afresh for the new pawn";
    f.services.pawn_x = f.services.pawn_y = 0;
    // The same pawn again: the call still reports success, but the pawn stays where it is.
    ASSERT_TRUE(place_join_bootstrap(f.session, &pawn_b));
    EXPECT_EQ(f.services.pawn_x + f.services.pawn_y, 0.0) << "the new pawn is not moved twice";
}

// A pawn whose place cannot be read is not placed: snapshots wait and the next one tries again.
TEST(JoinPlacementSteps, AnUnreadablePawnIsNotPlacedAndTriedAgain) {
    const int pawn = 0;
    Fixture f;
    f.session.player_id = 3;
    f.services.pawn_x = 500;
    // The call fails before anything moves and leaves the placement unapplied, so the same pawn
    // can be placed once its location reads again.
    f.services.location_readable = false;
    EXPECT_FALSE(place_join_bootstrap(f.session, &pawn));
    EXPECT_EQ(f.session.join_placement.placementStage, u"exception");
    EXPECT_FALSE(f.session.join_placement.placementApplied);
    EXPECT_EQ(f.services.pawn_x, 500.0) << "not moved";
    f.services.location_readable = true;
    EXPECT_TRUE(place_join_bootstrap(f.session, &pawn));
    EXPECT_TRUE(f.session.join_placement.placementApplied);
}

}  // namespace
