// The local player's consumable intents: the message as laid out, the 16 slots, the resend
// schedule, the time-out with its canonical restore and the link's reset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "mod/local/authority/consumable_intents.hpp"
#include "modhost/script_set.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/local/enet_link.hpp"

using namespace VekMP;

namespace {

// Drives one ServerSession over an ENet link and checks the life of a consumable intent:
// build_consumable_intent sends it and records it, step_consumable_intents resends it and at last
// gives it up, and reset_consumable_intents forgets it. The sequence, slots and counters are
// shared in session.consumables, while link.received() hands over what reached the server since it
// was last called. The clock is link.services.tick, moved by hand, so time-outs need no waiting.
// The template here copies a field out of the raw bytes with memcpy, since offsets such as 7 and
// 11 are not aligned for a 32-bit read.
template <typename T>
T consumable_intents_at(const std::vector<std::uint8_t>& m, std::size_t offset) {
    T v{};
    std::memcpy(&v, m.data() + offset, sizeof v);
    return v;
}

TEST(ConsumableIntents, TheMessageAndItsRefusals) {
    VekTest::Link link;
    ServerSession& session = link.session;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Refused {
        const char* what;
        std::uint32_t item;
        std::uint8_t visual;
        float before, after, maximum;
    };
    // Each row spoils one input. The "maximum 0" row also lowers before and after to 0, so that
    // neither lies above the maximum and the maximum itself is what gets refused.
    const Refused refused[] = {
        {"item 0", 0, 1, 50, 50, 100},   {"kind 0", 0x55934d78u, 0, 50, 50, 100}, {"a value not finite", 0x55934d78u, 1, nan, 50, 100},
        {"maximum 0", 0x55934d78u, 1, 0, 0, 0}, {"maximum not finite", 0x55934d78u, 1, 50, 50, nan},
    };
    for (const Refused& r : refused)
        EXPECT_FALSE(build_consumable_intent(session, r.item, r.visual, r.before, r.after, r.maximum, 3)) << r.what;
    session.connected = false;
    EXPECT_FALSE(build_consumable_intent(session, 0x55934d78u, 1, 40, 40, 100, 3)) << "the link down";
    session.connected = true;
    EXPECT_EQ(session.consumables.sequence, 0u) << "a refusal spends no sequence number";

    // The next increment wraps to 0, so the build has to step once more to reach 1. The later
    // counts start from that: the seventeenth intent carries 17 and the one after the reset 18.
    session.consumables.sequence = 0xFFFFFFFFu;
    ASSERT_TRUE(build_consumable_intent(session, 0x55934d78u, 1, 40, 45, 100, 3));
    const auto got = link.received();
    ASSERT_EQ(got.size(), 1u);
    const auto& m = got[0];
    // The fields are packed without padding: player id at 7, sequence at 11, the 8-byte time at
    // 15, item at 23, one visual byte at 27, then three floats from 28, the last ending at 36 + 4
    // = 40.
    ASSERT_EQ(m.size(), 40u);
    EXPECT_EQ(m[6], 29);
    EXPECT_EQ(consumable_intents_at<std::uint32_t>(m, 7), 7u);
    EXPECT_EQ(consumable_intents_at<std::uint32_t>(m, 11), 1u) << "0 is skipped after the wrap";
    EXPECT_EQ(consumable_intents_at<std::uint64_t>(m, 15), link.services.tick);
    EXPECT_EQ(consumable_intents_at<std::uint32_t>(m, 23), 0x55934d78u);
    EXPECT_EQ(m[27], 1);
    EXPECT_EQ(consumable_intents_at<float>(m, 28), 40.0f);
    EXPECT_EQ(consumable_intents_at<float>(m, 32), 45.0f);
    EXPECT_EQ(consumable_intents_at<float>(m, 36), 100.0f);
    EXPECT_TRUE(session.consumables.pending);
    EXPECT_EQ(session.consumables.pendingSequence, 1u);
    // What the intent leaves for the magic dump and the detection log.
    EXPECT_EQ(session.consumables.intent_ms, link.services.tick);
    EXPECT_EQ(session.consumables.observed_before, 40.0f);
    EXPECT_EQ(session.consumables.observed_after, 45.0f);
    EXPECT_EQ(session.consumables.observed_maximum, 100.0f);
    EXPECT_EQ(session.local_cast.magic_stage, u"consumable-intent-sent");
    std::size_t lines = 0;
    // Matching lines are counted rather than searched for, so a line logged twice fails too.
    // 1435716984 is 0x55934d78 in decimal.
    for (const std::string& l : link.services.event_lines)
        lines += l.find("event=intent-sent sequence=1 actionId=3 itemId=1435716984 visual=1 before=40") != std::string::npos;
    EXPECT_EQ(lines, 1u);

    // Sixteen unanswered intents fill the slots; the seventeenth is still sent, untracked.
    for (int n = 1; n < 16; ++n) ASSERT_TRUE(build_consumable_intent(session, 0x55934d78u, 1, 40, 40, 100, 3)) << n;
    const auto slots_before = session.consumables.slots;
    EXPECT_TRUE(build_consumable_intent(session, 0x55934d78u, 1, 40, 40, 100, 3));
    const auto sent = link.received();
    ASSERT_EQ(sent.size(), 16u) << "the fifteen after the first and the untracked one";
    EXPECT_EQ(consumable_intents_at<std::uint32_t>(sent.back(), 11), 17u);
    EXPECT_EQ(session.consumables.intentsSent, 17u);
    // pendingSequence follows the newest intent even when that one found no free slot, so it does
    // not prove that the intent is tracked.
    EXPECT_EQ(session.consumables.pendingSequence, 17u);
    for (std::size_t i = 0; i < slots_before.size(); ++i)
        EXPECT_EQ(session.consumables.slots[i].intent, slots_before[i].intent) << "no slot taken over: " << i;
    // The link's reset forgets them; the sequence goes on.
    reset_consumable_intents(session);
    EXPECT_FALSE(session.consumables.pending);
    EXPECT_EQ(session.consumables.tracking.source, "not-seen");
    EXPECT_EQ(session.consumables.tracking.stage, 255);
    ASSERT_TRUE(build_consumable_intent(session, 0x55934d78u, 1, 40, 40, 100, 3));
    EXPECT_EQ(session.consumables.sequence, 18u);
}

TEST(ConsumableIntents, ResentThreeTimesThenDroppedWithACanonicalRestore) {
    VekSim::SimWorld world(VekSim::WorldOptions{5, 1});
    world.load_map();
    VekTest::Link link;
    ServerSession& session = link.session;
    session.progression.presentStatMask = (1ull << 20) | (1ull << 21);
    session.progression.stats[20] = 80;
    session.progression.stats[21] = 100;
    const std::uint64_t built = link.services.tick;
    ASSERT_TRUE(build_consumable_intent(session, 0x55934d78u, 1, 40, 40, 100, 3));
    // Takes the first send off the link, so that the count of three after the loop covers resends
    // alone.
    link.received();
    std::vector<std::uint64_t> resent_at;
    // The step runs every 8 ticks (about 133 ms at 60 ticks a second).
    for (std::uint64_t t = built; t <= built + 15200; t += 133) {
        link.services.tick = t;
        const std::uint32_t before = session.consumables.retriesSent;
        step_consumable_intents(session, world.pawn());
        if (session.consumables.retriesSent != before) resent_at.push_back(t - built);
        if (!session.consumables.pending) break;
    }
    ASSERT_EQ(resent_at.size(), 3u);
    EXPECT_GT(resent_at[0], 750u);
    EXPECT_GT(resent_at[1] - resent_at[0], 750u);
    EXPECT_GT(resent_at[2] - resent_at[1], 750u);
    EXPECT_EQ(link.received().size(), 3u) << "the same message each time";
    EXPECT_FALSE(session.consumables.pending);
    // The loop breaks before the clock moves again, so tick still holds the time of the step that
    // dropped the intent.
    EXPECT_GT(link.services.tick - built, kConsumableTimeoutMs);
    EXPECT_EQ(session.consumables.timeouts, 1u);
    EXPECT_EQ(session.local_cast.magic_stage, u"consumable-result-timeout");
    // The drop restores the canonical values at once.
    EXPECT_EQ(session.progression.pendingStatMask & 3ull << 20, 3ull << 20);
    EXPECT_EQ(session.progression.stat_targets[20], 80.0f);
    EXPECT_EQ(session.consumables.restore_at_ms, 0u);
    // Without a live pawn the step does nothing.
    session.consumables.restore_at_ms = 1;
    step_consumable_intents(session, nullptr);
    EXPECT_EQ(session.consumables.restore_at_ms, 1u);
}

// A resend goes out only on the link the intent was built for: not while the link is down, not
// after a Welcome gave the local player another id; each refused resend is counted as a failure.
TEST(ConsumableIntents, AResendNeedsTheLinkAndThePlayerIdItWasBuiltFor) {
    VekSim::SimWorld world(VekSim::WorldOptions{5, 1});
    world.load_map();
    struct Case {
        const char* what;
        bool connected;
        std::uint32_t player_id;
    };
    // The first two rows each break one condition and the last breaks none, which shows that a
    // resend was due.
    for (const Case& c : {Case{"the link down", false, 7}, Case{"another player id", true, 9}, Case{"as built", true, 7}}) {
        SCOPED_TRACE(c.what);
        VekTest::Link link;
        ServerSession& session = link.session;
        ASSERT_TRUE(build_consumable_intent(session, 0x55934d78u, 1, 40, 40, 100, 3));
        link.received();
        session.connected = c.connected;
        session.player_id = c.player_id;
        // 800 ms is past the 750 ms delay, and the single step below can make one attempt, sent or
        // failed.
        link.services.tick += 800;
        step_consumable_intents(session, world.pawn());
        const bool sent = c.connected && c.player_id == 7;
        EXPECT_EQ(session.consumables.retriesSent, sent ? 1u : 0u);
        EXPECT_EQ(session.consumables.retryFailures, sent ? 0u : 1u);
        if (sent) EXPECT_EQ(session.local_cast.magic_stage, u"consumable-intent-retried");
        session.connected = true;
        EXPECT_EQ(link.received().size(), sent ? 1u : 0u);
    }
}

}  // namespace
