// Scripted animation orders, step by step: the stored state and progress each accepted order
// resets, the stop or interruption of what plays, and the event log lines.
#include <gtest/gtest.h>

#include <string>

#include "handler_fixture.hpp"

using namespace VekMP;
using namespace handler_test;

namespace {

Msg scripted_order(std::uint32_t id, std::uint32_t revision, std::uint16_t action, std::uint16_t flags,
                   std::uint16_t format = 1) {
    // The format is at 23, the action at 25, the blend time of 300 ms at 27 and the flags at 29.
    // Bit 0 of the flags makes the order active: 5 and 7 start, 4 stops.
    Msg m(MessageType::ScriptedAnimation, 31);
    return m.put(7, id).put(11, revision).put(23, format).put(25, action).put(27, std::uint16_t{300}).put(29, flags);
}

TEST(ScriptedAnimationSteps, AnotherFormatIsRejectedInBothLogs) {
    Fixture f;
    // Apart from format 2 this is the same order that the next test sees accepted, so the format
    // is the reason for the rejection.
    f.feed(scripted_order(kLocal, 1, 3, 5, 2));
    EXPECT_EQ(f.session.local_scripted.accepted, 0u);
    EXPECT_TRUE(f.services.logged("scripted animation packet rejected: invalid payload"));
    EXPECT_EQ(f.services.tick_count("scripted-animation.log: stage=packet-rejected reason=invalid-payload"), 1u);
}

TEST(ScriptedAnimationSteps, ALocalOrderReplacesTheRunningOneAndStartsItsProgressAfresh) {
    Fixture f;
    LocalScriptedState& l = f.session.local_scripted;
    // A leftover from an earlier play, higher than the new order's revision 1. It must be reset
    // and not compared, or the new order would look as if it had already started.
    l.started_revision = 9;
    f.feed(scripted_order(kLocal, 1, 3, 5));
    // The order's 300 ms reach the stop call as 0.3 s.
    EXPECT_EQ(f.services.count("stop_local_scripted_animation 0.300000 replaced"), 1u);
    EXPECT_EQ(handlers::u32(l.message.data(), 11), 1u);
    // The action is a 16-bit value; 3 fits in its low byte, the one read here.
    EXPECT_EQ(l.message[25], 3);
    EXPECT_EQ(l.received_ms, f.tick);
    EXPECT_EQ(l.attempt_revision, 1u);
    EXPECT_EQ(l.started_revision, 0u) << "a new play";
    EXPECT_EQ(l.stage, u"accepted-pending");
    EXPECT_EQ(f.services.tick_count("scripted-animation.log: stage=packet-accepted scope=local scripted animation local state "
                                    "accepted player=1 revision=1 alias=pray active=1 looped=0"),
              1u);
    // A stop naming an action: logged without its name; the started revision stays.
    l.started_revision = 1;
    // The same action with the active bit off. The revision still rises and is recorded as the
    // attempt, though nothing new is to be played.
    f.feed(scripted_order(kLocal, 2, 3, 4));
    EXPECT_EQ(f.services.count("stop_local_scripted_animation 0.300000 authoritative-stop"), 1u);
    EXPECT_EQ(l.attempt_revision, 2u);
    EXPECT_EQ(l.started_revision, 1u);
    EXPECT_EQ(l.stage, u"authoritative-stop");
    EXPECT_EQ(f.services.tick_count("scripted-animation.log: stage=packet-accepted scope=local scripted animation local state "
                                    "accepted player=1 revision=2 alias=none active=0 looped=0"),
              1u);
}

TEST(ScriptedAnimationSteps, ARemoteOrderInterruptsOnlyAScriptedVisualAndResetsItsProgress) {
    for (const bool scripted_visual : {true, false}) {
        Fixture f;
        RemotePlayerState& b = f.bob();
        // The pending mark is set in both rounds, so this flag alone decides between interrupting
        // the visual and leaving it. The reset of progress and the stored order are expected
        // either way.
        b.scriptedVisualActive = scripted_visual;
        b.visualPending = true;
        b.scripted_completed_revision = 2;
        b.scripted_started_revision = 2;
        // A stop clears the completed revision but not the started one, which stays 2 until the
        // start order further down.
        f.feed(scripted_order(kBob, 7, 3, 4));
        EXPECT_EQ(f.services.count("restore_remote_ground_overlay"), scripted_visual ? 1u : 0u) << scripted_visual;
        EXPECT_EQ(b.scriptedDeferrals, scripted_visual ? 1u : 0u) << scripted_visual;
        EXPECT_EQ(f.services.count("reset_remote_scripted_progress 2"), 1u) << scripted_visual;
        EXPECT_EQ(b.scripted_completed_revision, 0u) << scripted_visual;
        EXPECT_EQ(b.scripted_started_revision, 2u) << scripted_visual << ": a stop keeps it";
        EXPECT_EQ(b.scripted_stage, u"authoritative-stop") << scripted_visual;
        EXPECT_EQ(handlers::u32(b.scripted_message.data(), 11), 7u) << scripted_visual;
        EXPECT_EQ(b.scripted_received_ms, f.tick) << scripted_visual;
        EXPECT_EQ(f.services.tick_count("scripted-animation.log: stage=packet-accepted scope=remote scripted animation remote "
                                        "state accepted player=2 revision=7 alias=none active=0 looped=0"),
                  1u)
            << scripted_visual;
        // Revision 8 with the active bit set is a new play, so now the started revision goes back
        // to 0 as well.
        f.feed(scripted_order(kBob, 8, 3, 7));
        EXPECT_EQ(b.scripted_started_revision, 0u) << scripted_visual;
        EXPECT_EQ(b.scripted_stage, u"accepted-pending") << scripted_visual;
    }
}

}  // namespace
