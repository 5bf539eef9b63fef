// Combat vocabulary: names, hand classes, transition durations and the name classifiers.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "mod/items/catalogue/weapon_kinds.hpp"

using namespace VekMP;

namespace {

// Pins the code tables and name classifiers of the combat and item vocabulary. Names and montages
// are turned into small codes, and other lookups turn such codes into durations, compatibility
// answers and hit reaction indexes. Several words may match one name, and the rows then fix which
// of them wins, so reordering the rules inside a classifier can change results. Codes outside a
// table fall back to a default value.
TEST(CombatVocabulary, NamesAndDurations) {
    EXPECT_EQ(combat_phase_name(0), u"None");
    EXPECT_EQ(combat_phase_name(1), u"EquipStart");
    EXPECT_EQ(combat_phase_name(22), u"Cancelled");
    // 22 is the last named phase; the code after it falls back to the name of code 0 instead of
    // reading past the table.
    EXPECT_EQ(combat_phase_name(23), u"None");
    EXPECT_EQ(combat_action_name(9), u"Interact");
    EXPECT_EQ(combat_action_name(10), u"None");
    EXPECT_EQ(equip_transition_duration_ms(5, true), 1233u);
    EXPECT_EQ(equip_transition_duration_ms(0, false), 2000u);
    EXPECT_EQ(equip_transition_duration_ms(6, false), 2367u);
    EXPECT_EQ(equip_transition_duration_ms(7, true), 0u);
    // Zero differs between the two duration lookups: here it gives 0 with either flag, while
    // equip_transition_duration_ms(0, false) gives 2000.
    EXPECT_EQ(weapon_transition_duration_ms(0, true), 0u) << "no weapon";
    EXPECT_EQ(weapon_transition_duration_ms(0, false), 0u);
    EXPECT_EQ(weapon_transition_duration_ms(3, true), 1233u);
    EXPECT_EQ(weapon_transition_duration_ms(2, false), 2367u);
    // The census filters: an empty word matches every text, no words none.
    EXPECT_TRUE(wide_contains_any(u"Widget /Engine/Transient.W", {u""}));
    const std::vector<std::u16string_view> none;
    EXPECT_FALSE(wide_contains_any(u"Widget", none));
    EXPECT_FALSE(wide_contains_any(u"Widget", {u"widget"})) << "case-sensitive";
    EXPECT_EQ(equipment_presentation_class(1, true, true, false, 0), 4);
    EXPECT_EQ(equipment_presentation_class(1, false, false, true, 8), 3);
    EXPECT_EQ(equipment_presentation_class(3, false, false, false, 0), 0);
    // This row and the next differ only in the first argument: 3 gives class 2 and 12 gives class
    // 1.
    EXPECT_EQ(equipment_presentation_class(3, true, false, false, 0), 2);
    EXPECT_EQ(equipment_presentation_class(12, true, false, false, 0), 1);
    // The ranged flag needs a nonzero ranged kind to count. With kind 8 above the result is 3;
    // with kind 0 the second argument decides and gives 2.
    EXPECT_EQ(equipment_presentation_class(1, true, false, true, 0), 2) << "ranged without a ranged kind";
}

// A draw matches when the hand kind equals the transition kind and the weapon is drawn. The
// opposite transition matches when that same kind is stowed and present. Kind 7 fails both ways
// even though its kinds agree, and an active ranged weapon spoils a match only if its kind is set.
TEST(CombatVocabulary, MeleePresentationMatches) {
    // draw, transition, hand kind, drawn, stowed kind, stowed present, casting, ranged active, ranged kind
    EXPECT_FALSE(melee_presentation_matches(true, 7, 7, true, 0, false, false, false, 0));
    EXPECT_TRUE(melee_presentation_matches(true, 3, 3, true, 0, false, false, false, 0));
    EXPECT_FALSE(melee_presentation_matches(true, 3, 3, false, 0, false, false, false, 0));
    // Differs from the next row only in the casting flag, so casting alone turns a finished stow
    // into a mismatch.
    EXPECT_FALSE(melee_presentation_matches(false, 3, 0, false, 3, true, true, false, 0));
    EXPECT_TRUE(melee_presentation_matches(false, 3, 0, false, 3, true, false, false, 0));
    EXPECT_FALSE(melee_presentation_matches(false, 3, 0, false, 3, false, false, false, 0));
    EXPECT_FALSE(melee_presentation_matches(false, 7, 0, false, 7, true, false, false, 0)) << "a bow is no melee transition";
    EXPECT_FALSE(melee_presentation_matches(true, 3, 3, true, 0, false, false, true, 7)) << "the bow in the hands";
    EXPECT_TRUE(melee_presentation_matches(true, 3, 3, true, 0, false, false, true, 0)) << "ranged without a ranged kind";
    EXPECT_FALSE(melee_presentation_matches(false, 3, 0, false, 4, true, false, false, 0)) << "another weapon stowed";
    EXPECT_TRUE(melee_presentation_matches(false, 3, 0, true, 3, true, false, false, 0)) << "fists drawn";
}

// One row for the classifiers that take a single name. The view does not own its text, which is
// fine here because string literals live for the whole program.
struct NameCase {
    std::u16string_view name;
    int expected;
};

TEST(NameClassifiers, WeaponConsumableAndInteraction) {
    // Only the first element names its type, because the list's type cannot be deduced from bare
    // nested braces. The rows also fix precedence: "Crossbow" contains "bow" yet gives 8, and
    // "Spell_Elbow" gives 9 although "Elbow_Thing" gives 7 on the same three letters.
    for (auto c : {NameCase{u"ItRw_Crossbow_01", 8}, {u"ItMw_1H_Torch", 5}, {u"ItMw_2H_Axe_Pickaxe", 4},
                   {u"ItAr_Scroll_FireBall", 9}, {u"ItRw_Bow_Long_01", 7}, {u"Elbow_Thing", 7}, {u"", 0},
                   {u"ItMw_1H_Mace_01", 5}, {u"ItMw_2H_Sword_01", 2}, {u"Spell_Elbow", 9}})
        EXPECT_EQ(classify_weapon_kind_by_name(c.name), c.expected) << std::string(c.name.begin(), c.name.end());
    // Beer and water give 4 despite "Potion" in their names, and the health potion gives 3 despite
    // the ItFo_ prefix it shares with the apple, which gives 1. The narrower word must therefore
    // win over the wider one.
    for (auto c : {NameCase{u"ItFo_Potion_Strongbeer", 4}, {u"ItFo_Potion_Water_01", 4}, {u"ItMi_Plants_Swampherb_01", 2},
                   {u"ItFo_Apple", 1}, {u"ItFo_Potion_Health_01", 3}, {u"ItMi_Joint_01", 5}, {u"Rock", 0}})
        EXPECT_EQ(classify_consumable_name(c.name), c.expected) << std::string(c.name.begin(), c.name.end());
    // Full asset paths and bare names are both accepted, and the lower-case door path shows that
    // case does not matter there. An unmatched name gives 1, not 0.
    for (auto c : {NameCase{u"/Game/Anim/Actions/Door/Man_OpenDoor_Montage.Man_OpenDoor_Montage", 7},
                   {u"/game/anim/actions/door/man_closedoor_left_montage.x", 8},
                   {u"/Game/A/Actions/Triggers/NH_Trigger_Winch_Montage.NH", 9},
                   {u"ConsumePotions_Montage", 5}, {u"A_Sit_Bench", 3}, {u"Pickaxe_Loop", 2}, {u"Wave", 1},
                   {u"Mine_ConsumeFood", 4}})
        EXPECT_EQ(classify_interaction_montage(c.name), c.expected) << std::string(c.name.begin(), c.name.end());
    // montage, seat a, seat b, mining, category, tool a, tool b, weapon kind, item a, item b
    EXPECT_EQ(classify_local_action_kind(u"ConsumeFood", 0, 0, false, 5, false, false, 0, 0, 0), 4);
    // "Idle" says nothing about the action, so from here the other arguments decide: category 2
    // gives 4, the same kind a food montage gives.
    EXPECT_EQ(classify_local_action_kind(u"Idle", 0, 0, false, 2, false, false, 0, 0, 0), 4);
    EXPECT_EQ(classify_local_action_kind(u"Idle", 0, 2, false, 0, false, false, 0, 0, 0), 3);
    EXPECT_EQ(classify_local_action_kind(u"Idle", 0, 0, true, 0, false, false, 0, 0, 0), 2);
    // The tool flag, weapon kind 4 and the item id give 2 together. The next row changes only the
    // kind to 3 and falls back to 1.
    EXPECT_EQ(classify_local_action_kind(u"Idle", 0, 0, false, 0, false, true, 4, 0, 0xd0924f80u), 2);
    EXPECT_EQ(classify_local_action_kind(u"Idle", 0, 0, false, 0, false, true, 3, 0, 0xd0924f80u), 1);
    EXPECT_EQ(classify_local_action_kind(u"Idle", 0, 0, false, 0, false, false, 4, 0xd0924f80u, 0), 1) << "no tool flag";
    // Category 5 gives 6 here, but gave 4 with the ConsumeFood montage above, because the montage
    // is asked first.
    EXPECT_EQ(classify_local_action_kind(u"Idle", 0, 0, false, 5, false, false, 0, 0, 0), 6);
    EXPECT_EQ(classify_local_action_kind(u"/Game/A/Actions/Door/Man_OpenDoor_Montage.M", 0, 0, false, 1, false, false, 0, 0, 0), 7)
        << "the montage decides before the category";
}

TEST(NameClassifiers, SpellActorsAndRunes) {
    EXPECT_EQ(spell_projectile_class_kind(u"BP_FireBolt_C /Game/Maps/M.M:PersistentLevel.BP_FireBolt_C_1"), 2);
    // A Default__ object is the template Unreal keeps for a class, not a spawned projectile, so it
    // gives 0 although the class name matches.
    EXPECT_EQ(spell_projectile_class_kind(u"BP_FireBolt_C /Game/Magic/BP_FireBolt.Default__BP_FireBolt_C"), 0);
    EXPECT_EQ(spell_projectile_class_kind(u"BP_Fireball_Lvl3_C /Game/M.M:P.BP_Fireball_Lvl3_C_0"), 5);
    EXPECT_EQ(spell_projectile_class_kind(u"BP_IceBlock_C /Game/M.M:P.X"), 11);
    // The class, the word before the space, has to match. BP_IceBlock_C appears here only in the
    // object name and gives 0.
    EXPECT_EQ(spell_projectile_class_kind(u"BP_IceBlockPiece_C /Game/M.M:P.BP_IceBlock_C_Part"), 0);
    EXPECT_EQ(spell_projectile_class_kind(u"BP_IceBlock_Invocation_C /Game/M.M:P.BP_IceBlock_C_2"), 0);
    EXPECT_EQ(spell_projectile_class_kind(u"BP_FistOfWindActor_C /Game/M.M:P.X"), 4);
    EXPECT_EQ(spell_projectile_class_kind(u"BP_BallLightning_C /Game/M.M:P.X"), 12);
    EXPECT_EQ(spell_projectile_class_kind(u"BP_IceBolt_C /Game/M.M:P.X"), 7);
    EXPECT_EQ(classify_rune_visual(u"ItAr_Rune_FireBall_MiltenSleeper_Player"), 6);
    EXPECT_EQ(classify_rune_visual(u"ItAr_Rune_FireBall"), 5);
    EXPECT_EQ(classify_rune_visual(u"BP_LightSpellVisual_C_2"), 1);
    EXPECT_EQ(classify_rune_visual(u"Torch"), 0);
    EXPECT_EQ(classify_rune_visual(u"BP_FireBall_Milten_Visual_C"), 6) << "the Milten fireball before the fireball";
    EXPECT_EQ(classify_rune_visual(u"BP_IceBlockVisual_Ice_Bolt"), 11) << "the ice block before the ice bolt";
    // Of two rune classes in one name the longer wins, and of two as long the earlier spell.
    EXPECT_EQ(classify_rune_visual(u"ItAr_Rune_FireBall_MiltenSleeper_Player ItAr_Rune_IceBolt"), 6);
    // Both names are 15 characters long, so length cannot decide and the lower code 1 wins, even
    // though the other name comes first in the text.
    EXPECT_EQ(classify_rune_visual(u"ItAr_Rune_Sleep ItAr_Rune_Light"), 1);
    // The level is read only for the two fireball codes, 5 and 6. Code 7 gives 0 even though the
    // text names a level.
    EXPECT_EQ(fireball_level_of_class(u"x BP_Fireball_Lvl3_C", 7), 0);
    EXPECT_EQ(fireball_level_of_class(u"x BP_Fireball_Lvl3_C", 6), 3);
    EXPECT_EQ(fireball_level_of_class(u"x BP_Fireball_Lvl4_C", 5), 4);
    EXPECT_EQ(fireball_level_of_class(u"BP_Fireball_Lvl3_C x BP_Fireball_Lvl4_C", 5), 4) << "the highest level first";
}

TEST(SmallCodes, WindowsAndCategories) {
    // A first number of 0 is refused even though the gap of 5 fits the window of 10.
    EXPECT_FALSE(sequence_within_window(0, 5, 10));
    // The second number may lead by exactly the window: 1400 - 1000 = 400 passes and 401 fails.
    EXPECT_TRUE(sequence_within_window(1000, 1400, 400));
    EXPECT_FALSE(sequence_within_window(1000, 1401, 400));
    // The first number may lead by up to 32 even with a window of 0: 1032 - 1000 = 32 passes and
    // 33 fails.
    EXPECT_TRUE(sequence_within_window(1032, 1000, 0));
    EXPECT_FALSE(sequence_within_window(1033, 1000, 0));
    // Equal codes are not enough, as 0 never pairs with itself. Codes 1 and 2 pair up, as do 3 and
    // 4, but 2 and 3 do not.
    EXPECT_FALSE(item_kind_codes_compatible(0, 0));
    EXPECT_TRUE(item_kind_codes_compatible(2, 1));
    EXPECT_TRUE(item_kind_codes_compatible(3, 4));
    EXPECT_FALSE(item_kind_codes_compatible(2, 3));
    EXPECT_TRUE(item_kind_codes_compatible(5, 5));
    // Indexed by category, while the durations below are looked up by interaction kind. The same 5
    // therefore means 3124 here and 2167 there.
    const std::uint32_t minimum[] = {0, 1335, 1259, 1001, 1004, 3124};
    for (std::uint8_t category = 0; category < 6; ++category) EXPECT_EQ(minimum_consume_time_ms(category), minimum[category]);
    EXPECT_EQ(minimum_consume_time_ms(9), 0u);
    EXPECT_EQ(consume_interaction_duration_ms(4), 3033u);
    EXPECT_EQ(consume_interaction_duration_ms(5), 2167u);
    EXPECT_EQ(consume_interaction_duration_ms(6), 4333u);
    EXPECT_EQ(consume_interaction_duration_ms(7), 0u);
    EXPECT_TRUE(is_consume_interaction_kind(6));
    EXPECT_FALSE(is_consume_interaction_kind(3));
    EXPECT_TRUE(is_consume_interaction_kind(4));
    EXPECT_FALSE(is_consume_interaction_kind(7)) << "opening a door";
    EXPECT_TRUE(is_kind_code_6_or_7(6));
    EXPECT_TRUE(is_kind_code_6_or_7(7));
    EXPECT_FALSE(is_kind_code_6_or_7(5));
    EXPECT_FALSE(is_kind_code_6_or_7(8));
}

TEST(SmallCodes, ConsumableCodesAndHitReactionIndexes) {
    struct Coerce {
        std::uint8_t kind, code, expected;
    };
    // Hand state 4 yields 1 or 2 and state 5 yields 3 or 4; a code outside the pair falls back to
    // the lower one, so 4/3 gives 1 and 5/1 gives 3. State 6 gives 5 whatever the code, and the
    // other states here give 0.
    for (const Coerce& c : {Coerce{4, 2, 2}, Coerce{4, 3, 1}, Coerce{5, 4, 4}, Coerce{5, 1, 3}, Coerce{6, 0, 5},
                            Coerce{6, 9, 5}, Coerce{3, 2, 0}, Coerce{7, 5, 0}}) {
        // The int casts matter in the message, since a stream prints a uint8_t as a character.
        EXPECT_EQ(coerce_hand_state_to_weapon_kind(c.kind, c.code), c.expected) << int(c.kind) << "/" << int(c.code);
    }
    struct Index {
        std::uint8_t weapon, direction, variant, light, knockback;
    };
    // Weapons fall into groups of 8 light and 4 knockback entries: 3 and 5 use the second group, 4
    // and 6 the third, and 0, 7 and 9 the first. Weapon 4, direction 2, variant 1 gives 16 + 4 + 2
    // = 22 and 8 + 2 = 10. Directions 4 and 5 count as 0, and variant 3 adds the same 4 as variant
    // 1, so weapon 0 with direction 3 gives 7.
    for (const Index& c : {Index{4, 2, 1, 22, 10}, Index{7, 5, 0, 0, 0}, Index{3, 1, 0, 9, 5}, Index{0, 3, 3, 7, 3},
                           Index{9, 1, 1, 5, 1}, Index{6, 4, 0, 16, 8}, Index{5, 0, 0, 8, 4}}) {
        EXPECT_EQ(hit_react_variant_index(c.weapon, c.direction, c.variant), c.light) << int(c.weapon);
        EXPECT_EQ(hit_react_index(c.weapon, c.direction), c.knockback) << int(c.weapon);
    }
}

}  // namespace
