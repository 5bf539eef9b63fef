// Attack, pickup, ambient, section, spell and preset tables and their timing arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/catalogue/table_checks.hpp"

using namespace VekMP;

namespace {

// Checks the table against itself: a row's id must be the hash of its montage path, and its
// duration must follow from its segments. A wrongly copied row shows up in one of the two.
TEST(AttackMontages, RowsAndLookup) {
    std::set<std::uint32_t> ids;
    int unknown = 0;
    for (std::size_t i = 0; i < kAttackMontages.size(); ++i) {
        const auto& row = kAttackMontages[i];
        ids.insert(row.id);
        // The one-handed rows come first and the two-handed ones start at index 58, so a row put
        // in the wrong part fails.
        EXPECT_EQ(row.two_handed, i >= 58 ? 1 : 0);
        ASSERT_GE(row.segment_count, 1u);
        ASSERT_LE(row.segment_count, 3u);
        double sum = 0;
        // A segment lasts its length divided by its rate, so one from 0 to 2 s at rate 0.5 takes 4
        // s.
        for (std::uint32_t s = 0; s < row.segment_count; ++s)
            sum += (row.segments[s].end - row.segments[s].start) / row.segments[s].rate;
        EXPECT_NEAR(row.duration, sum, 0.002) << std::hex << row.id;
        std::u16string_view path(row.montage);
        // A row without a path has only its id, so the hash cannot be checked and the row is
        // counted instead.
        if (path.empty()) {
            ++unknown;
        } else {
            EXPECT_EQ(hash_lower_wide_path(path), row.id);
        }
    }
    EXPECT_EQ(ids.size(), 104u);
    EXPECT_EQ(unknown, 20);

    const AttackMontageEntry* row0 = find_attack_montage_entry(3, 1, 0x6bf76424u);
    ASSERT_EQ(row0, &kAttackMontages[0]);
    EXPECT_EQ(std::u16string_view(row0->montage),
              u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Master/A_01/A_Man_S1H_Ma_A_B01_Montage.A_Man_S1H_Ma_A_B01_Montage");
    // The hash alone does not find a row: the first two arguments must fit as well, and changing
    // either one gives null.
    EXPECT_EQ(find_attack_montage_entry(3, 2, 0x6bf76424u), nullptr);
    EXPECT_EQ(find_attack_montage_entry(4, 1, 0x6bf76424u), nullptr);
    EXPECT_EQ(find_attack_montage_entry(3, 7, 0x6bf76424u), nullptr);
    EXPECT_NE(find_attack_montage_entry(3, 6, 0x7424cf8au), nullptr);
}

TEST(AttackMontages, SyncAndPosition) {
    const AttackMontageEntry& row = kAttackMontages[0];  // 2.8 s
    // A position may lie slightly past the 2.8 s end: 2.82 is accepted and 2.83 is not.
    EXPECT_TRUE(montage_sync_is_valid(row, 2.82f, 1.0f));
    EXPECT_FALSE(montage_sync_is_valid(row, 2.83f, 1.0f));
    EXPECT_FALSE(montage_sync_is_valid(row, -0.01f, 1.0f));
    EXPECT_TRUE(montage_sync_is_valid(row, 0, 3.0f));
    EXPECT_FALSE(montage_sync_is_valid(row, 0, 3.01f));
    // The rate is also limited by the playing time: 2.8 s at 0.28 takes 10 s, while at 0.27 it
    // would take about 10.4 s.
    EXPECT_TRUE(montage_sync_is_valid(row, 0, 0.28f));
    EXPECT_FALSE(montage_sync_is_valid(row, 0, 0.27f));
    EXPECT_FALSE(montage_sync_is_valid(row, NAN, 1.0f));
    // A 2.4 s montage plays under 10 s down to rate 0.24: the lowest rate decides there.
    const AttackMontageEntry& short_row = kAttackMontages[1];
    ASSERT_FLOAT_EQ(short_row.duration, 2.4f);
    EXPECT_TRUE(montage_sync_is_valid(short_row, 0, 0.25f));
    EXPECT_FALSE(montage_sync_is_valid(short_row, 0, 0.2499f));
    // 2.4 s at 0.245 would take only about 9.8 s, so it is the lowest rate of 0.25 that refuses
    // it.
    EXPECT_FALSE(montage_sync_is_valid(short_row, 0, 0.245f));
    // 1000 ms at rate 1 are added to the start at 0.5 s, giving 1.5 s.
    EXPECT_FLOAT_EQ(montage_position_at(row, 0.5f, 1.0f, 1000, 2000), 1.5f);
    // A present time before the start counts as no time elapsed.
    EXPECT_FLOAT_EQ(montage_position_at(row, 0.5f, 1.0f, 1000, 500), 0.5f);
    EXPECT_FLOAT_EQ(montage_position_at(row, 0.0f, 0.28f, 0, 20000), 2.8f);  // 10 s used, then clamped
    EXPECT_FLOAT_EQ(montage_position_at(row, 0.0f, 0.5f, 0, 5000), 2.5f);
    // The start at 3.0 s fails the sync check for this 2.8 s row, and the position falls back to
    // zero.
    EXPECT_FLOAT_EQ(montage_position_at(row, 3.0f, 1.0f, 0, 0), 0.0f);
    EXPECT_FLOAT_EQ(montage_position_at(row, 2.0f, 1.0f, 0, 2000), 2.8f) << "clamped to the montage";
}

TEST(ActionTables, PickupsAmbientAndSections) {
    EXPECT_EQ(find_pickup_montage_index(0xe42d63bdu), 0u);
    // A miss gives 14, one past the index 13 looked up below, and not a negative number.
    EXPECT_EQ(find_pickup_montage_index(0), 14u);
    EXPECT_EQ(find_pickup_montage_index(kPickupMontages[13].hash), 13u);
    EXPECT_EQ(find_ambient_action(0), nullptr);
    EXPECT_EQ(find_ambient_action(119), nullptr);
    ASSERT_NE(find_ambient_action(1), nullptr);
    EXPECT_EQ(find_ambient_action(1)->key, "crossarms");
    EXPECT_FLOAT_EQ(find_ambient_action(1)->duration, 3.47f);
    EXPECT_EQ(find_ambient_action(118)->key, "train1h");
    EXPECT_EQ(find_ambient_action(27)->flag, 0);  // pickup
    // Action 27 exists in the ambient table but has no section timing, so callers have to expect
    // null here.
    EXPECT_EQ(find_action_section_timing(27), nullptr);
    EXPECT_EQ(find_action_section_timing(71)->loop_section, "LoopSleepLeft");
    EXPECT_EQ(find_action_section_timing(103)->entry_section, "Default");
    EXPECT_EQ(find_action_section_timing(113)->category, "work");

    // The numbers are start and end of entry, loop and exit. The loop and the exit are 1.5 s long
    // here.
    const ActionSectionTiming& row = *find_action_section_timing(28);  // 0, 3.667, 3.667, 5.167, 18, 19.5
    EXPECT_FLOAT_EQ(action_section_time(row, 2.0, true), 2.0f);
    EXPECT_NEAR(action_section_time(row, 4.0, true), 4.0f, 1e-4);
    // After the entry and one loop, the exit would be 4.833 s in, so it stops at its end, 19.5.
    EXPECT_FLOAT_EQ(action_section_time(row, 10.0, false), 19.5f);
    // 6.0 less the entry is 2.333 s, and taking off one loop of 1.5 s leaves 0.833 s into the
    // loop.
    EXPECT_NEAR(action_section_time(row, 6.0, true), 3.667f + 0.833f, 1e-4) << "the loop wraps";
    // 5.5 less 3.667 and 1.5 leaves 0.333 s, counted from the exit's start at 18.
    EXPECT_NEAR(action_section_time(row, 5.5, false), 18.333f, 1e-4) << "the loop's time is taken off the exit";
    EXPECT_FLOAT_EQ(action_section_time(row, -1.0, false), 0.0f);
    EXPECT_FLOAT_EQ(action_section_time(row, NAN, false), 0.0f);
    const ActionSectionTiming& entry_only = *find_action_section_timing(51);  // no loop span
    // With no loop to wrap in, the time stays at the end of the entry.
    EXPECT_FLOAT_EQ(action_section_time(entry_only, 7.0, true), 6.433f);
}

TEST(ActionTables, SpellsAndPresets) {
    EXPECT_EQ(find_spell_by_id(0), nullptr);
    EXPECT_EQ(find_spell_by_id(28), nullptr);
    EXPECT_EQ(find_spell_by_id(4)->flags, 0x0407);
    EXPECT_TRUE(spell_has_flag(*find_spell_by_id(1), 0x0003)) << "one shared bit is enough";
    // Together with the line above, this shows that spell 1 has bit 0x0001 but neither 0x0002 nor
    // 0x0004.
    EXPECT_FALSE(spell_has_flag(*find_spell_by_id(1), 0x0006));
    EXPECT_TRUE(spell_launches_projectile(2));
    EXPECT_FALSE(spell_launches_projectile(13));  // storm fist: 0x0006
    // Followed actors need both the projectile and the tracked flag: not the storm fist (0x0006) nor
    // the death to the undead (0x0022), which launch nothing the server follows.
    for (std::uint16_t id : {2, 4, 5, 6, 7, 11, 12}) EXPECT_TRUE(spell_tracks_spawned_actors(*find_spell_by_id(id))) << id;
    for (std::uint16_t id : {1, 3, 13, 19}) EXPECT_FALSE(spell_tracks_spawned_actors(*find_spell_by_id(id))) << id;
    EXPECT_TRUE(is_persistent_light_spell(1));
    for (std::uint16_t id : {0, 2, 5, 27, 28}) EXPECT_FALSE(is_persistent_light_spell(id)) << id;
    // The result is kept between 1 and the spell's own charge levels, so for spell 5 a request of
    // 0 becomes 1 and 5 becomes 3.
    EXPECT_EQ(clamp_to_optional_limit(*find_spell_by_id(5), 0), 1);
    EXPECT_EQ(clamp_to_optional_limit(*find_spell_by_id(5), 2), 2);
    EXPECT_EQ(clamp_to_optional_limit(*find_spell_by_id(5), 5), 3);
    EXPECT_EQ(clamp_to_optional_limit(*find_spell_by_id(2), 3), 1);
    // A copy is changed, so the shared table keeps its row.
    SpellEntry no_levels = *find_spell_by_id(2);
    no_levels.charge_levels = 0;
    EXPECT_EQ(clamp_to_optional_limit(no_levels, 3), 1) << "no charge levels counts as one";
    EXPECT_EQ(body_preset_name(0), u"NH");
    EXPECT_EQ(body_preset_name(1), u"FM_SLD_Baloro_753");
    EXPECT_EQ(body_preset_name(75), u"Male01");
    EXPECT_EQ(body_preset_name(148), u"Male74");
    // The names skip Male75, so an index cannot be worked out from the number in a name.
    EXPECT_EQ(body_preset_name(149), u"Male76");
    EXPECT_EQ(body_preset_name(154), u"Male102");
    EXPECT_EQ(body_preset_name(155), u"");
    EXPECT_EQ(head_preset_name(0), u"Head_01");
    EXPECT_EQ(head_preset_name(2), u"Head_02");
    EXPECT_EQ(head_preset_name(77), u"");
    EXPECT_FALSE(head_preset_flag(1));
    EXPECT_FALSE(head_preset_flag(2));
    EXPECT_TRUE(head_preset_flag(3));
    // Index 0 has this name too, so a head name does not identify a single preset.
    EXPECT_EQ(head_preset_name(76), u"Head_01") << "the last preset";
    EXPECT_TRUE(head_preset_flag(76));
    EXPECT_FALSE(head_preset_flag(77));
    EXPECT_EQ(kHeadPresets[75].key, "xardas");
    EXPECT_EQ(kHeadPresets[75].body_preset, 74);
}

TEST(Gait, StepAlphaToward) {
    // 1 s over a 0.5 s blend would be a step of 2, yet only 0.5 is moved: a long frame is capped.
    EXPECT_FLOAT_EQ(step_alpha_toward(0.0f, 1.0f, 1.0f, 0.5f), 0.5f);
    // 0.1 s of a 0.5 s blend is a step of 0.2, taken down from 1.0.
    EXPECT_FLOAT_EQ(step_alpha_toward(1.0f, 0.0f, 0.1f, 0.5f), 0.8f);
    // A value that is not a number restarts from zero and does not spread into later steps.
    EXPECT_FLOAT_EQ(step_alpha_toward(NAN, 1.0f, 0.0f, 0.5f), 0.0f);
    EXPECT_FLOAT_EQ(step_alpha_toward(0.9f, 1.0f, 0.1f, 0.05f), 1.0f) << "stops at the target";
    EXPECT_FLOAT_EQ(step_alpha_toward(0.1f, 0.0f, 0.1f, 0.05f), 0.0f);
    EXPECT_FLOAT_EQ(step_alpha_toward(0.5f, 1.0f, -0.1f, 0.5f), 0.5f) << "a step back in time moves nothing";
}

}  // namespace
