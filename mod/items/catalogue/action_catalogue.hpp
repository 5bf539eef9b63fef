// Lookups of the animation, action, spell and preset tables, replicated montage timing, looped
// action sections and the remote gait helpers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "mod/items/catalogue/action_tables.hpp"

namespace VekMP {

const AttackMontageEntry* find_attack_montage_entry(std::uint8_t action, std::uint8_t weapon_kind, std::uint32_t attack_id);

// A sampled play position and rate of the row's montage that can be replayed: rate 0.25..3, the
// position inside the montage (25 ms of slack) and at most 10 s of play.
inline bool montage_sync_is_valid(const AttackMontageEntry& row, float position, float rate) {
    return std::isfinite(position) && std::isfinite(rate) && position >= 0.0f && position <= row.duration + 0.025f &&
           rate >= 0.25f && rate <= 3.0f && row.duration / rate <= 10.0f;
}

// The position a valid sample taken at start_ms has reached at now_ms (at most 10 s carried
// forward, clamped to the montage); 0 for a sample montage_sync_is_valid refuses.
inline float montage_position_at(const AttackMontageEntry& row, float start_position, float rate, std::uint64_t start_ms,
                                 std::uint64_t now_ms) {
    if (!montage_sync_is_valid(row, start_position, rate)) return 0.0f;
    const std::uint64_t elapsed = now_ms < start_ms ? 0 : std::min<std::uint64_t>(now_ms - start_ms, 10000);
    const float q = static_cast<float>(elapsed) * rate / 1000.0f + start_position;
    return std::clamp(q, 0.0f, row.duration);
}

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
// A spell whose spawned actors the local projectile tracker follows: it launches a projectile
// (0x0001) and its actors are tracked (0x0002).
bool spell_tracks_spawned_actors(const SpellEntry& row);
// The light spell's persistent orb (flag 0x0100).
bool is_persistent_light_spell(std::uint16_t id);
std::uint8_t clamp_to_optional_limit(const SpellEntry& row, std::uint8_t level);

std::u16string_view body_preset_name(std::uint8_t index);
std::u16string_view head_preset_name(std::uint8_t index);
bool head_preset_flag(std::uint8_t index);

float step_alpha_toward(float current, float target, float dt, float duration);

}  // namespace VekMP
