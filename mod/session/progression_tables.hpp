/*
 * Maps numeric ids to text keys by position alone, so the order of the entries is the data.
 * Inserting, removing or reordering an entry renumbers those after it. Indexing with [] is
 * unchecked, so a number from outside must first be compared with the table's size.
 */
#pragma once
// The fixed progression tables: stat keys by stat id, skill keys by skill bit, guild keys by id.

#include <array>
#include <string_view>

namespace VekMP {

// Valid ids are 0 to 58; for example, 20 is "health" and 21 "max_health". The declared size
// catches a surplus entry at compile time, but a missing one would just leave an empty key at the
// end.
inline constexpr std::array<std::string_view, 59> kStatKeys = {
    "alcohol", "max_alcohol", "alcohol_depletion_rate", "super_armor", "max_super_armor", "resistance_blunt",
    "resistance_edge", "resistance_point", "resistance_fire", "resistance_energy", "resistance_ice", "resistance_wind",
    "resistance_falling", "dexterity", "fatigue", "max_fatigue", "fatigue_fill_ratio", "fatigue_fill_ratio_period",
    "fatigue_max_threshold_index", "fatigue_recovery_per_sleep_hour", "health", "max_health", "damage_multiplier",
    "health_recovery_per_sleep_hour", "level", "experience", "skill_points", "xp_executed_bounty",
    "xp_kill_or_defeat_bounty", "toughness", "toughness_a", "toughness_b", "toughness_c", "lockpick_durability",
    "lockpick_precision", "mana", "max_mana", "magician_level", "mana_recovery_per_sleep_hour", "speed_modifier",
    "oxygen", "max_oxygen", "oxygen_depletion_rate", "oxygen_recovery_rate", "oxygen_critical_level_percent",
    "pickpocketing", "sleep_time", "max_sleep_time", "sleep_recovery_amount", "sleep_recovery_period", "max_rest_time",
    "strength", "critical_fists", "critical_one_hand", "critical_two_hand", "critical_orc", "swampweed",
    "max_swampweed", "swampweed_depletion_rate"};

// With 71 entries the bits run from 0 to 70, more than one 64-bit word can hold: "bloodflysting"
// is bit 63 and "sting" is bit 64.
inline constexpr std::array<std::string_view, 71> kSkillKeys = {
    "acrobatics", "diving", "sneak", "climbing", "riding", "c0", "camateur", "c1", "c2", "c3", "c4", "c5", "c6",
    "1h0", "1h1", "1h2", "2h0", "2h1", "2h2", "f0", "f1", "f2", "orc0", "orc1", "orc2", "bow0", "bow1", "bow2", "cb0",
    "cb1", "cb2", "pl0", "pl1", "pl2", "pp0", "pp1", "pp2", "alchemy", "smith0", "smith1", "smith2", "runes",
    "mining0", "mining1", "mining2", "orcish0", "orcish1", "orcish2", "claws", "fins", "fur", "minecrawlerplates",
    "minecrawlermandibles", "organs", "reptileskin", "plates1", "plates2", "secretion", "shadowbeasthorn",
    "swampsharkskin", "skin", "skullarmor", "spines", "bloodflysting", "sting", "swampsharkteeth", "teeth",
    "firetongue", "trollhorn", "ulumulu", "scavenging"};

// Id 0 has a real entry, "none", so a zero id still yields a key; the last valid id is 13, "guru".
inline constexpr std::array<std::string_view, 14> kGuildKeys = {
    "none", "necro", "digger", "shadow", "guard", "firemage", "peasant", "scraper", "rogue", "mercenary",
    "watermage", "novice", "templar", "guru"};

}  // namespace VekMP
