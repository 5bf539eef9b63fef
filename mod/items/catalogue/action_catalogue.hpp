// Lookups of the animation, action, spell and preset tables, replicated montage timing, looped
// action sections and the remote gait helpers.
#pragma once

#include <cstdint>
#include <string_view>

#include "mod/items/catalogue/action_tables.hpp"

namespace VekMP {

const AttackMontageEntry* find_attack_montage_entry(std::uint8_t action, std::uint8_t weapon_kind, std::uint32_t attack_id);
bool montage_sync_is_valid(const AttackMontageEntry& row, float position, float rate);
float montage_position_at(const AttackMontageEntry& row, float start_position, float rate, std::uint64_t start_ms,
                          std::uint64_t now_ms);

// Row index 0..13, 14 when no row has the hash.
std::uint32_t find_pickup_montage_index(std::uint32_t hash);
const AmbientActionEntry* find_ambient_action(std::uint16_t id);
const ActionSectionTiming* find_action_section_timing(std::uint16_t id);
float action_section_time(const ActionSectionTiming& row, double elapsed_seconds, bool looping);
// Montage time in seconds of a scripted action from its elapsed time: the action's entry, loop
// and exit sections when it has them, else the clip looping after the loop start.
float scripted_action_position(std::uint64_t elapsed_ms, std::uint64_t duration_ms, float loop_start_s, bool looping,
                               std::uint16_t action_id);

const SpellEntry* find_spell_by_id(std::uint16_t id);
bool spell_has_flag(const SpellEntry& row, std::uint16_t mask);
bool spell_launches_projectile(std::uint16_t id);
std::uint8_t clamp_to_optional_limit(const SpellEntry& row, std::uint8_t level);

std::u16string_view body_preset_name(std::uint8_t index);
std::u16string_view head_preset_name(std::uint8_t index);
bool head_preset_flag(std::uint8_t index);

float step_alpha_toward(float current, float target, float dt, float duration);

}  // namespace VekMP
