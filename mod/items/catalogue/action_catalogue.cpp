/*
 * Finds rows in the fixed animation, action, spell and preset tables and turns elapsed time into a
 * montage position. Searches are linear and take the first match; a miss comes back as null,
 * false, an empty name or, for pickups, the table size. For scripted actions, a row of section
 * timing takes precedence over the plain clip arithmetic, which loops or clamps by itself.
 */
#include "mod/items/catalogue/action_catalogue.hpp"

#include <algorithm>
#include <cmath>

namespace VekMP {

const AttackMontageEntry* find_attack_montage_entry(std::uint8_t action, std::uint8_t weapon_kind, std::uint32_t attack_id) {
    if (action != 3 || weapon_kind < 1 || weapon_kind > 6) return nullptr;
    // Even kinds are two-handed: 2, 4 and 6 give 1, while 1, 3 and 5 give 0. An id whose row has
    // the other handedness ends the search with null.
    const std::uint8_t two_handed = weapon_kind % 2 == 0 ? 1 : 0;
    for (const auto& row : kAttackMontages)
        if (row.id == attack_id) return row.two_handed == two_handed ? &row : nullptr;
    return nullptr;
}

std::uint32_t find_pickup_montage_index(std::uint32_t hash) {
    for (std::uint32_t i = 0; i < kPickupMontages.size(); ++i)
        if (kPickupMontages[i].hash == hash) return i;
    return static_cast<std::uint32_t>(kPickupMontages.size());
}

const AmbientActionEntry* find_ambient_action(std::uint16_t id) {
    for (const auto& row : kAmbientActions)
        if (row.id == id) return &row;
    return nullptr;
}

const ActionSectionTiming* find_action_section_timing(std::uint16_t id) {
    for (const auto& row : kActionSectionTimings)
        if (row.id == id) return &row;
    return nullptr;
}

// Plays entry, then loop, then exit, subtracting each span from t as it passes. With entry 0-1,
// loop 1-3 and exit 3-4, t = 5.5 leaves 4.5 after the entry: looping gives 1 + fmod(4.5, 2) = 1.5,
// otherwise 2.5 remains for the exit and is clamped to its end, 4.
float action_section_time(const ActionSectionTiming& row, double t, bool looping) {
    if (!std::isfinite(t) || t < 0.0) t = 0.0;
    const double entry_span = static_cast<double>(row.entry_end) - row.entry_start;
    if (t < entry_span) return static_cast<float>(row.entry_start + t);
    t -= entry_span;
    const double loop_span = static_cast<double>(row.loop_end) - row.loop_start;
    if (loop_span > 0.0) {
        if (looping) return static_cast<float>(row.loop_start + std::fmod(t, loop_span));
        if (t < loop_span) return static_cast<float>(row.loop_start + t);
        t -= loop_span;
    }
    const double exit_span = static_cast<double>(row.exit_end) - row.exit_start;
    // The inner max keeps the upper bound from going below the lower one, which std::clamp does
    // not allow; a reversed exit section holds at its start.
    return static_cast<float>(row.exit_start + std::clamp(t, 0.0, std::max(exit_span, 0.0)));
}

float scripted_action_position(std::uint64_t elapsed_ms, std::uint64_t duration_ms, float loop_start_s, bool looping,
                               std::uint16_t action_id) {
    if (const ActionSectionTiming* row = find_action_section_timing(action_id))
        return action_section_time(*row, static_cast<double>(elapsed_ms) / 1000.0, looping);
    const float length = std::max(static_cast<float>(duration_ms) / 1000.0f, 0.1f);
    const float t = static_cast<float>(elapsed_ms) / 1000.0f;
    if (!looping || t < length) return std::clamp(t, 0.0f, length);
    float loop_start = 0.0f;
    // Keeps the loop start at least 0.05 s before the end, so the fmod divisor below stays above
    // zero. For a 2 s clip looping from 0.5, 3.8 s elapsed gives 0.5 + fmod(1.8, 1.5) = 0.8.
    if (loop_start_s > 0.0f && length - 0.05f > 0.0f) loop_start = std::min(loop_start_s, length - 0.05f);
    if (length - loop_start <= 0.05f) return loop_start;
    return loop_start + std::fmod(t - length, length - loop_start);
}

const SpellEntry* find_spell_by_id(std::uint16_t id) {
    for (const auto& row : kSpells)
        if (row.id == id) return &row;
    return nullptr;
}

bool spell_has_flag(const SpellEntry& row, std::uint16_t mask) { return (row.flags & mask) != 0; }

bool spell_tracks_spawned_actors(const SpellEntry& row) {
    return spell_has_flag(row, kSpellLaunchesProjectile) && spell_has_flag(row, kSpellTrackedActors);
}

bool spell_launches_projectile(std::uint16_t id) {
    const SpellEntry* row = find_spell_by_id(id);
    return row != nullptr && spell_has_flag(*row, kSpellLaunchesProjectile);
}

bool is_persistent_light_spell(std::uint16_t id) {
    const SpellEntry* row = find_spell_by_id(id);
    return row != nullptr && spell_has_flag(*row, kSpellPersistentOrb);
}

std::uint8_t clamp_to_optional_limit(const SpellEntry& row, std::uint8_t level) {
    // Zero charge levels count as a limit of 1 and level 0 is raised to 1, so the result is at
    // least 1; level 5 with a limit of 3 gives 3.
    const std::uint8_t limit = row.charge_levels == 0 ? 1 : row.charge_levels;
    return std::min<std::uint8_t>(level == 0 ? 1 : level, limit);
}

std::u16string_view body_preset_name(std::uint8_t index) {
    if (index == 0) return u"NH";
    // Table rows start at index 1, since 0 is the built-in name; an index past the end gives an
    // empty view.
    return index <= kBodyPresets.size() ? kBodyPresets[index - 1].name : std::u16string_view();
}

std::u16string_view head_preset_name(std::uint8_t index) {
    if (index == 0) return u"Head_01";
    return index <= kHeadPresets.size() ? kHeadPresets[index - 1].head : std::u16string_view();
}

bool head_preset_flag(std::uint8_t index) {
    return index >= 1 && index <= kHeadPresets.size() && kHeadPresets[index - 1].body_preset != 0;
}

// Moves a toward b at a rate of 1 per d seconds without overshooting: from 0 to 1 with dt 0.1 and
// d 0.5, the result is 0.2. Capping dt at 0.25 limits the jump after a long frame, and the floor
// on d avoids dividing by zero.
float step_alpha_toward(float a, float b, float dt, float d) {
    if (!std::isfinite(a)) a = 0.0f;
    if (!std::isfinite(dt) || dt <= 0.0f) return a;
    const float step = std::min(dt, 0.25f) / std::max(d, 0.001f);
    return b > a ? std::min(b, a + step) : std::max(b, a - step);
}

}  // namespace VekMP
