// Weapon kinds, combat phases and actions, hand presentation, draw and sheath durations, and the
// name classifiers that answer a code for an item, montage or actor name by keyword.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <span>
#include <string_view>

namespace VekMP {

enum WeaponKind : std::uint8_t {
    kUnarmed = 0,
    kSword1H = 1,
    kSword2H = 2,
    kAxe1H = 3,
    kAxe2H = 4,
    kMace1H = 5,
    kMace2H = 6,
    kBow = 7,
    kCrossbow = 8,
    kSpell = 9,
};

enum CombatAction : std::uint8_t {
    kActionEquip = 1,
    kActionCombatStance = 2,
    kActionAttack = 3,
    kActionBlock = 4,
    kActionDodge = 5,
    kActionCast = 6,
    kActionHitReact = 7,
    kActionDeath = 8,
    kActionInteract = 9,
};

enum InteractionKind : std::uint8_t {
    kInteractOther = 1,
    kInteractMining = 2,
    kInteractSeated = 3,
    kInteractEating = 4,
    kInteractDrinking = 5,
    kInteractSmoking = 6,
    kInteractDoorOpen = 7,
    kInteractDoorClose = 8,
    kInteractWinch = 9,
};

std::u16string_view combat_phase_name(std::uint8_t phase);
std::u16string_view combat_action_name(std::uint8_t action);

// 0 "empty", 1 "fists", 2 "melee", 3 "ranged", 4 "magic".
std::uint8_t equipment_presentation_class(std::uint8_t weapon_kind, bool drawn, bool casting, bool ranged_active,
                                          std::uint8_t ranged_kind);
std::uint32_t equip_transition_duration_ms(std::uint8_t weapon_kind, bool drawing);
// The same durations for a weapon, 0 for fists (kind 0).
std::uint32_t weapon_transition_duration_ms(std::uint8_t weapon_kind, bool drawing);
bool melee_presentation_matches(bool draw_expected, std::uint8_t transition_kind, std::uint8_t hand_kind, bool weapon_drawn,
                                std::uint8_t stowed_kind, bool stowed_present, bool casting, bool ranged_active,
                                std::uint8_t ranged_kind);

// True when any keyword occurs in the text (case-sensitive; an empty keyword always matches, no
// keywords never).
bool wide_contains_any(std::u16string_view text, std::span<const std::u16string_view> keywords);
inline bool wide_contains_any(std::u16string_view text, std::initializer_list<std::u16string_view> keywords) {
    return wide_contains_any(text, std::span<const std::u16string_view>(keywords.begin(), keywords.size()));
}

std::uint8_t classify_weapon_kind_by_name(std::u16string_view name);
std::uint8_t classify_consumable_name(std::u16string_view name);
std::uint8_t classify_interaction_montage(std::u16string_view montage);
std::uint8_t classify_local_action_kind(std::u16string_view montage, std::uint8_t seat_a, std::uint8_t seat_b, bool mining,
                                        std::uint8_t consumable_category, bool tool_a, bool tool_b, std::uint8_t weapon_kind,
                                        std::uint32_t item_a, std::uint32_t item_b);
// Spell id of a spawned spell actor's full name, 0 for others and class defaults.
std::uint16_t spell_projectile_class_kind(std::u16string_view name);
std::uint16_t classify_rune_visual(std::u16string_view name);
std::uint8_t fireball_level_of_class(std::u16string_view name, std::uint16_t spell_id);

bool sequence_within_window(std::uint64_t reference, std::uint64_t current, std::uint64_t forward_limit);
bool item_kind_codes_compatible(std::uint8_t a, std::uint8_t b);
// A consumable visual code made valid for its interaction kind (4: 1-2, 5: 3-4, 6: 5): kept when
// valid, else the kind's first code; 0 for any other kind.
std::uint8_t coerce_hand_state_to_weapon_kind(std::uint8_t kind, std::uint8_t code);
// Indexes of the hit reaction tables by weapon group (0 none, 1 one-handed, 2 two-handed melee):
// 8 x group + 4 x (variant bit 0) + direction into the 24 light reactions, 4 x group + direction
// into the 12 knockbacks. A direction of 4 or more counts as 0.
std::uint8_t hit_react_variant_index(std::uint8_t weapon_kind, std::uint8_t direction, std::uint8_t variant);
std::uint8_t hit_react_index(std::uint8_t weapon_kind, std::uint8_t direction);
std::uint32_t minimum_consume_time_ms(std::uint8_t category);
bool is_consume_interaction_kind(std::uint8_t kind);
std::uint32_t consume_interaction_duration_ms(std::uint8_t kind);
bool is_kind_code_6_or_7(std::uint8_t value);

}  // namespace VekMP
