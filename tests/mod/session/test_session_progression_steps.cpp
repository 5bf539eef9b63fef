// Progression deltas and snapshots, step by step: what the local record keeps for the game and
// marks pending, what a remote record stores, and the messages dropped whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "handler_fixture.hpp"

using namespace VekMP;
using namespace handler_test;

namespace {

// Builds a delta for one item. Kind 0 is a stat, 1 a skill and 2 the guild, with the key naming
// the stat, the skill or the guild id. In the default flags 3, bit 1 is the marker that must be
// set and bit 0 means learned for a skill.
Msg progression_delta(std::uint32_t id, std::uint32_t revision, std::uint8_t kind, std::uint16_t key, std::uint8_t flags = 3,
                      float value = 7.0f) {
    Msg m(MessageType::ProgressionDelta, 39);
    return m.put(7, id).put(15, revision).put(27, key).u8(29, kind).u8(30, flags).put(31, value).put(35, 2.0f);
}

Msg progression_snapshot(std::uint32_t id, std::uint32_t revision, std::uint64_t mask, std::uint64_t skills0,
                         std::uint8_t guild) {
    // The size follows from the layout: the second values start at 285 and 59 floats of 4 bytes
    // end at 521. The first values start at 31 and end at 267, where the skill words begin.
    Msg m(MessageType::ProgressionSnapshot, 521);
    m.put(7, id).put(11, revision).put(23, mask).put(267, skills0).put(275, std::uint64_t{1}).u8(283, guild).u8(284, 2);
    // Stat i carries the value i, so a test can tell from the number alone which slot was copied.
    for (std::size_t i = 0; i < 59; ++i) m.put(31 + 4 * i, static_cast<float>(i)).put(285 + 4 * i, 0.5f);
    return m;
}

TEST(ProgressionSteps, ADeltaWithoutItsMarkerBitIsDropped) {
    Fixture f;
    // Flags 1 lack bit 1, the marker. The snapshot below has the same flag byte at offset 284,
    // where the builder had put 2.
    f.feed(progression_delta(kLocal, 3, 0, 13, 1));
    f.feed(progression_snapshot(kLocal, 3, 1, 1, 1).u8(284, 1));
    EXPECT_FALSE(f.session.progression.progression_received);
    EXPECT_EQ(f.session.progression.revision, 0u);
    // A snapshot whose second value of a present stat is not finite is dropped too.
    f.feed(progression_snapshot(kLocal, 3, 1, 1, 1).put(285, kNaN));
    EXPECT_FALSE(f.session.progression.progression_received);
}

TEST(ProgressionSteps, LocalDeltasBecomeTargetsAndPendingMarks) {
    Fixture f;
    LocalProgression& p = f.session.progression;
    // Stats run from 0 to 58, so 59 is the first key outside the tables. The message still counts
    // as received, but no mask or value may change.
    f.feed(progression_delta(kLocal, 1, 0, 59));
    EXPECT_TRUE(p.progression_received) << "stat 59 changes nothing else";
    EXPECT_EQ(p.presentStatMask | p.pendingStatMask | p.secondary_stat_mask, 0u);
    // Revision 1 once more: it is still taken after the ignored stat.
    f.feed(progression_delta(kLocal, 1, 0, 13));
    EXPECT_EQ(p.stats[13], 7.0f);
    EXPECT_EQ(p.stat_targets[13], 7.0f);
    EXPECT_EQ(p.secondary_stats[13], 2.0f);
    // Joining the masks with AND shows that bit 13 is set in all three.
    EXPECT_EQ(p.presentStatMask & p.secondary_stat_mask & p.pendingStatMask, 1ull << 13);
    // Stat 36 asks for the corrections at once. The count of 1 also shows that the deltas for
    // stats 59 and 13 did not ask.
    f.feed(progression_delta(kLocal, 2, 0, 36));
    EXPECT_EQ(f.services.count("apply_pending_progression_corrections progression-delta"), 1u) << "max_mana";
    // Skills: learned (bit 0) and unlearned, each pending with its target.
    f.feed(progression_delta(kLocal, 3, 1, 70, 3));
    EXPECT_EQ(p.skills[1], 1ull << 6);
    EXPECT_EQ(p.skill_targets[1], 1ull << 6);
    EXPECT_EQ(p.pending_skill_mask[1], 1ull << 6);
    // Cleared as if the game had taken the change, so that the next mark can only come from the
    // unlearning.
    p.pending_skill_mask[1] = 0;
    // Flags 2 keep the marker and drop the learned bit. The pending bit says that the skill must
    // change, the target bit says to what.
    f.feed(progression_delta(kLocal, 4, 1, 70, 2));
    EXPECT_EQ(p.skills[1], 0u);
    EXPECT_EQ(p.skill_targets[1], 0u);
    EXPECT_EQ(p.pending_skill_mask[1], 1ull << 6);
    // The guild.
    f.feed(progression_delta(kLocal, 5, 2, 4));
    EXPECT_EQ(p.guildId, 4);
    EXPECT_EQ(p.guild_target, 4);
    EXPECT_TRUE(p.guild_pending);
}

TEST(ProgressionSteps, RemoteDeltasAndSnapshotsOnlyStore) {
    Fixture f;
    RemotePlayerState& b = f.bob();
    f.feed(progression_delta(kBob, 1, 0, 13));
    EXPECT_EQ(b.stats[13], 7.0f);
    EXPECT_EQ(b.presentStatMask, 1ull << 13);
    f.feed(progression_delta(kBob, 2, 2, 5));
    EXPECT_EQ(b.guildId, 5);
    // The mask replaces the one built up by deltas, so bit 13 is gone and stats 1 and 3 are
    // present. The second skill word is the builder's fixed 1.
    f.feed(progression_snapshot(kBob, 3, 0b1010, 0xF0, 6));
    EXPECT_EQ(b.presentStatMask, 0b1010u);
    EXPECT_EQ(b.stats[3], 3.0f);
    EXPECT_EQ(b.skills[0], 0xF0u);
    EXPECT_EQ(b.skills[1], 1u);
    EXPECT_EQ(b.guildId, 6);
    // A remote player's values are for showing only: no correction of the game is asked for and
    // the local record stays untouched.
    EXPECT_EQ(f.services.count("apply_pending_progression_corrections"), 0u);
    EXPECT_FALSE(f.session.progression.progression_received);
}

TEST(ProgressionSteps, SnapshotsMarkWhatChangedAndTheGuildOnlyWhenItChanged) {
    Fixture f;
    LocalProgression& p = f.session.progression;
    // A first snapshot of revision 0 that is not empty: applied, only its changed skills pending.
    f.feed(progression_snapshot(kLocal, 0, 1ull << 24, 0b101, 2));
    EXPECT_TRUE(p.progression_received);
    EXPECT_EQ(p.stat_targets[24], 24.0f);
    EXPECT_EQ(p.stat_targets[30], 30.0f) << "every stat value becomes a target";
    EXPECT_EQ(p.pendingStatMask, 1ull << 24);
    EXPECT_EQ(p.skill_targets[0], 0b101u);
    EXPECT_EQ(p.pending_skill_mask[0], 0b101u);
    EXPECT_EQ(p.pending_skill_mask[1], 1u);
    EXPECT_TRUE(p.guild_pending);
    EXPECT_EQ(f.services.count("apply_pending_progression_corrections progression-snapshot"), 1u);
    // A later one: only the skills that changed, and the same guild is not applied again.
    p.pending_skill_mask[0] = p.pending_skill_mask[1] = 0;
    p.guild_pending = false;
    p.pendingStatMask = 0;
    // The changed skills are the exclusive or of old and new: 0b101 ^ 0b110 = 0b011. Bit 0 was
    // unlearned, bit 1 learned, and bit 2 stays out because it is the same in both.
    f.feed(progression_snapshot(kLocal, 1, 1ull << 25, 0b110, 2));
    EXPECT_EQ(p.pending_skill_mask[0], 0b011u);
    EXPECT_EQ(p.pending_skill_mask[1], 0u);
    EXPECT_EQ(p.skill_targets[0], 0b110u);
    EXPECT_EQ(p.pendingStatMask, 1ull << 25);
    EXPECT_FALSE(p.guild_pending);
    // Only the guild differs from the snapshot before, 3 instead of 2, which is enough to mark it
    // again.
    f.feed(progression_snapshot(kLocal, 2, 1ull << 25, 0b110, 3));
    EXPECT_TRUE(p.guild_pending);
    EXPECT_EQ(p.guild_target, 3);
}

}  // namespace
