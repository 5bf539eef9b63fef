/*
 * Maps small numeric codes and engine names to the codes, durations and table indexes that
 * describe weapons, actions, spells and consumables. The name classifiers lower-case their input
 * and then test keyword groups in order, where the first hit wins, so the order of the groups is
 * part of the result. The remaining functions are plain rules over those codes, and apart from
 * constant tables nothing is kept between calls. A code outside the known range gets a default,
 * often 0, instead of an error.
 */
#include "mod/items/catalogue/weapon_kinds.hpp"

#include <array>

#include "mod/engine/engine_assets.hpp"
#include "mod/items/catalogue/action_tables.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"

namespace VekMP {

namespace {

std::u16string lower(std::u16string_view text) { return lowercase_wide(std::u16string(text)); }

// The list only refers to its keywords, so a group is usable just within the call expression that
// builds it.
struct KeywordGroup {
    std::initializer_list<std::u16string_view> keywords;
    std::uint8_t result;
};

// Earlier groups take priority: a specific keyword must stand before a shorter one that it
// contains.
std::uint8_t first_group(std::u16string_view lower_name, std::initializer_list<KeywordGroup> groups, std::uint8_t otherwise) {
    for (const auto& group : groups)
        if (wide_contains_any(lower_name, group.keywords)) return group.result;
    return otherwise;
}

// Kind 0 and kinds above 9 fall through to 1, the fists class.
std::uint8_t hand_class(std::uint8_t kind) {
    if (kind >= 1 && kind <= 6) return 2;
    if (kind == 7 || kind == 8) return 3;
    if (kind == 9) return 4;
    return 1;
}

}  // namespace

// A phase past the table reads as "None", so a code from outside can't index beyond the end.
std::u16string_view combat_phase_name(std::uint8_t phase) {
    static constexpr std::array<std::u16string_view, 23> kNames{
        u"None",          u"EquipStart",   u"CombatStance", u"AttackStart",  u"HitWindow",   u"AttackRecovery",
        u"AttackEnd",     u"Unequip",      u"BlockStart",   u"BlockEnd",     u"DodgeStart",  u"DodgeEnd",
        u"CastStart",     u"CastLoop",     u"CastRelease",  u"CastCancel",   u"HitReactStart", u"HitReactEnd",
        u"DeathStart",    u"DeathEnd",     u"InteractStart", u"InteractEnd", u"Cancelled"};
    return phase < kNames.size() ? kNames[phase] : kNames[0];
}

std::u16string_view combat_action_name(std::uint8_t action) {
    static constexpr std::array<std::u16string_view, 10> kNames{u"None",   u"Equip",    u"CombatStance", u"Attack", u"Block",
                                                                u"Dodge",  u"Cast",     u"HitReact",     u"Death",  u"Interact"};
    return action < kNames.size() ? kNames[action] : kNames[0];
}

// The tests run by priority: casting hides everything else, and an active bow or crossbow counts
// even when drawn is false. With kind 1 and drawn true the answer is 2, but 4 while casting.
std::uint8_t equipment_presentation_class(std::uint8_t kind, bool drawn, bool casting, bool ranged_active, std::uint8_t ranged_kind) {
    if (casting) return 4;
    if (ranged_active && (ranged_kind == 7 || ranged_kind == 8)) return 3;
    if (!drawn) return 0;
    return hand_class(kind);
}

// Odd kinds up to 5 are one-handed and even kinds up to 6 two-handed. Drawing kind 4 takes 1800 ms
// and sheathing it 2367; kinds 7 and above give 0.
std::uint32_t equip_transition_duration_ms(std::uint8_t kind, bool drawing) {
    if (kind == 0) return drawing ? 1300 : 2000;
    if (kind == 1 || kind == 3 || kind == 5) return drawing ? 1233 : 2000;
    if (kind == 2 || kind == 4 || kind == 6) return drawing ? 1800 : 2367;
    return 0;
}

std::uint32_t weapon_transition_duration_ms(std::uint8_t kind, bool drawing) { return kind == 0 ? 0 : equip_transition_duration_ms(kind, drawing); }

// Tells whether the shown equipment is the end state of drawing or sheathing a melee weapon. It
// derives the class by the same priorities as equipment_presentation_class, but also keeps the
// kind that is in effect, so that the exact weapon can be compared.
bool melee_presentation_matches(bool draw_expected, std::uint8_t transition_kind, std::uint8_t hand_kind, bool weapon_drawn,
                                std::uint8_t stowed_kind, bool stowed_present, bool casting, bool ranged_active,
                                std::uint8_t ranged_kind) {
    if (transition_kind < 1 || transition_kind > 6) return false;
    std::uint8_t cls, effective;
    if (casting) {
        cls = 4;
        effective = 9;
    } else if (ranged_active && (ranged_kind == 7 || ranged_kind == 8)) {
        cls = 3;
        effective = ranged_kind;
    } else {
        effective = weapon_drawn ? hand_kind : 0;
        cls = weapon_drawn ? hand_class(hand_kind) : 0;
    }
    // Drawing kind 3 matches only with kind 3 in the hand. Sheathing it needs a hand that is empty
    // or shows fists, and kind 3 present in the stowed place.
    if (draw_expected) return cls == 2 && effective == transition_kind;
    return (cls == 0 || cls == 1) && stowed_present && stowed_kind == transition_kind;
}

bool wide_contains_any(std::u16string_view text, std::span<const std::u16string_view> keywords) {
    for (auto keyword : keywords)
        if (text.find(keyword) != std::u16string_view::npos) return true;
    return false;
}

// "crossbow" contains "bow", so the crossbow group comes first and the bare "bow" last. A torch
// gets 5, the same code as a one-handed mace.
std::uint8_t classify_weapon_kind_by_name(std::u16string_view name) {
    return first_group(lower(name),
                       {{{u"crossbow", u"cross_bow"}, 8},
                        {{u"itmw_1h_torch", u"torch1h", u"t1h_"}, 5},
                        {{u"sword2h", u"s2h", u"2h_sword", u"2handed_sword"}, 2},
                        {{u"sword1h", u"s1h", u"1h_sword", u"1handed_sword", u"itmw_1h_sword"}, 1},
                        {{u"axe2h", u"a2h", u"2h_axe"}, 4},
                        {{u"axe1h", u"a1h", u"1h_axe"}, 3},
                        {{u"mace2h", u"m2h", u"2h_mace"}, 6},
                        {{u"mace1h", u"m1h", u"1h_mace"}, 5},
                        {{u"rune", u"scroll", u"spell", u"magic"}, 9},
                        {{u"bow"}, 7}},
                       0);
}

// Drinks are tested before food because a name can hold keywords of both: "ItFo_Beer" gives 4
// through "beer", not 1 through "itfo_".
std::uint8_t classify_consumable_name(std::u16string_view name) {
    return first_group(lower(name),
                       {{{u"joint", u"specialjoint", u"consumeweed", u"smoke_l"}, 5},
                        {{u"strongbeer", u"beer", u"booze", u"wine", u"water_", u"consume_drink"}, 4},
                        {{u"potion", u"consume_potions", u"consumepotions"}, 3},
                        {{u"plants_", u"plant_", u"herb", u"swampherb", u"consume_herbs"}, 2},
                        {{u"itfo_", u"food", u"apple", u"bread", u"meat", u"cheese", u"stew", u"soup", u"consumefood",
                          u"consume_food", u"consumebowl"},
                         1}},
                       0);
}

// The winch and door keywords end in the dot that parts package and object in an Unreal path, so a
// longer montage name with the same beginning doesn't match.
std::uint8_t classify_interaction_montage(std::u16string_view montage) {
    return first_group(lower(montage),
                       {{{u"/actions/triggers/nh_trigger_winch_montage."}, 9},
                        {{u"/actions/door/man_opendoor_montage."}, 7},
                        {{u"/actions/door/man_closedoor_left_montage."}, 8},
                        {{u"consumeweed", u"smoke_l", u"/smoke/", u"joint"}, 6},
                        {{u"consumepotions", u"consume_potions", u"consume_drink"}, 5},
                        {{u"consumefood", u"consume_food", u"consume_herbs", u"consumebowl"}, 4},
                        {{u"pickaxe", u"mining", u"mine_"}, 2},
                        {{u"_sit_", u"/sit/", u"chair", u"bench", u"stool"}, 3}},
                       1);
}

std::uint8_t classify_local_action_kind(std::u16string_view montage, std::uint8_t seat_a, std::uint8_t seat_b, bool mining,
                                        std::uint8_t category, bool tool_a, bool tool_b, std::uint8_t weapon_kind,
                                        std::uint32_t item_a, std::uint32_t item_b) {
    // The montage name decides first; 1 means that it matched no keyword, and only then do the
    // state arguments count, in the order consumable, seat, mining.
    if (std::uint8_t k = classify_interaction_montage(montage); k != 1) return k;
    if (category == 1 || category == 2) return 4;
    if (category == 3 || category == 4) return 5;
    if (category == 5) return 6;
    if (seat_a == 2 || seat_b == 2) return 3;
    if (mining) return 2;
    // The pickaxe item counts as mining only together with a tool flag and weapon kind 4, the
    // two-handed axe.
    if ((item_a == kPickaxeItemId || item_b == kPickaxeItemId) && (tool_a || tool_b) && weapon_kind == 4) return 2;
    return 1;
}

std::uint16_t spell_projectile_class_kind(std::u16string_view name) {
    const std::u16string n = lower(name);
    // Unreal prefixes class default objects with "Default__"; these are not spawned actors.
    if (n.find(u"default__") != std::u16string::npos) return 0;
    if (wide_contains_any(n, {u"bp_firebolt_c"})) return 2;
    if (wide_contains_any(n, {u"bp_icebolt_c"})) return 7;
    if (wide_contains_any(n, {u"bp_fireball_lvl1_c", u"bp_fireball_lvl2_c", u"bp_fireball_lvl3_c", u"bp_fireball_lvl4_c"})) return 5;
    if (wide_contains_any(n, {u"bp_balllightning_c"})) return 12;
    if (wide_contains_any(n, {u"bp_fistofwindactor_c"})) return 4;
    // A name that also holds the piece or invocation class is not counted as the ice block itself.
    if (wide_contains_any(n, {u"bp_iceblock_c"}))
        return wide_contains_any(n, {u"bp_iceblockpiece_c", u"bp_iceblock_invocation_c"}) ? 0 : 11;
    return 0;
}

std::uint16_t classify_rune_visual(std::u16string_view name) {
    const std::u16string n = lower(name);
    std::size_t best = 0;
    std::uint16_t answer = 0;
    // The longest matching rune class wins, so a class name that is part of a longer one can't
    // take its place. An empty class name has size 0 and is never chosen.
    for (const auto& spell : kSpells) {
        std::u16string c = lower(spell.rune_class);
        if (c.size() > best && n.find(c) != std::u16string::npos) {
            best = c.size();
            answer = spell.id;
        }
    }
    if (answer != 0) return answer;
    // Reached only when no rune class of the spell table gave an id; these keywords recognise
    // visual and actor names instead.
    return first_group(n,
                       {{{u"itar_rune_fireball_miltensleeper_player", u"fireball_milten"}, 6},
                        {{u"bp_balllightning", u"balllightningvisual", u"ball_lightning"}, 12},
                        {{u"bp_fistofwind", u"fistofwindvisual", u"fist_of_wind"}, 4},
                        {{u"bp_iceblock", u"iceblockvisual", u"ice_block"}, 11},
                        {{u"bp_icebolt", u"iceboltvisual", u"ice_bolt"}, 7},
                        {{u"bp_fireball", u"fireballvisual", u"fire_ball"}, 5},
                        {{u"bp_firebolt", u"fireboltvisual", u"fire_bolt"}, 2},
                        {{u"bp_lightspellvisual", u"lightspellvisual", u"rune_light"}, 1}},
                       0);
}

// Only spell ids 5 and 6 have a level; any other id gives 0 whatever the name says.
std::uint8_t fireball_level_of_class(std::u16string_view name, std::uint16_t spell_id) {
    if (spell_id != 5 && spell_id != 6) return 0;
    return first_group(lower(name),
                       {{{u"bp_fireball_lvl4_c"}, 4}, {{u"bp_fireball_lvl3_c"}, 3}, {{u"bp_fireball_lvl2_c"}, 2}, {{u"bp_fireball_lvl1_c"}, 1}},
                       0);
}

// Accepts b up to c ahead of a or up to 32 behind it. With a = 100 and c = 10, 68 to 110 pass. The
// larger value is always the one subtracted from, so the unsigned difference can't wrap.
bool sequence_within_window(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    if (a == 0) return false;
    return b >= a ? b - a <= c : a - b <= 32;
}

// Codes 1 and 2 are interchangeable, as are 3 and 4, while 5 matches only itself. Two zeros don't
// match, since 0 is no known kind.
bool item_kind_codes_compatible(std::uint8_t a, std::uint8_t b) {
    if (a == b) return a != 0;
    auto food = [](std::uint8_t v) { return v == 1 || v == 2; };
    auto liquid = [](std::uint8_t v) { return v == 3 || v == 4; };
    return (food(a) && food(b)) || (liquid(a) && liquid(b));
}

std::uint32_t minimum_consume_time_ms(std::uint8_t category) {
    switch (category) {
        case 1: return 1335;
        case 2: return 1259;
        case 3: return 1001;
        case 4: return 1004;
        case 5: return 3124;
        default: return 0;
    }
}

bool is_consume_interaction_kind(std::uint8_t kind) { return kind >= 4 && kind <= 6; }

// Code 3 with kind 4 becomes 1, and code 1 with kind 5 becomes 3.
std::uint8_t coerce_hand_state_to_weapon_kind(std::uint8_t kind, std::uint8_t code) {
    switch (kind) {
        case 4: return code == 1 || code == 2 ? code : 1;
        case 5: return code == 3 || code == 4 ? code : 3;
        case 6: return 5;
        default: return 0;
    }
}

namespace {
// Bow, crossbow and spell share group 0 with unarmed.
std::uint8_t weapon_group(std::uint8_t kind) {
    if (kind == kSword2H || kind == kAxe2H || kind == kMace2H) return 2;
    if (kind == kSword1H || kind == kAxe1H || kind == kMace1H) return 1;
    return 0;
}
}  // namespace

// A two-handed sword with direction 3 and variant 1 gives 16 + 4 + 3 = 23, the last of the 24
// entries. Masking the variant and resetting large directions keeps the index in range.
std::uint8_t hit_react_variant_index(std::uint8_t weapon_kind, std::uint8_t direction, std::uint8_t variant) {
    return static_cast<std::uint8_t>(8 * weapon_group(weapon_kind) + 4 * (variant & 1) + (direction < 4 ? direction : 0));
}

// The highest result is 4 x 2 + 3 = 11.
std::uint8_t hit_react_index(std::uint8_t weapon_kind, std::uint8_t direction) {
    return static_cast<std::uint8_t>(4 * weapon_group(weapon_kind) + (direction < 4 ? direction : 0));
}

// Non-zero for exactly the kinds that is_consume_interaction_kind accepts.
std::uint32_t consume_interaction_duration_ms(std::uint8_t kind) {
    switch (kind) {
        case 4: return 3033;
        case 5: return 2167;
        case 6: return 4333;
        default: return 0;
    }
}

bool is_kind_code_6_or_7(std::uint8_t value) { return value == 6 || value == 7; }

}  // namespace VekMP
