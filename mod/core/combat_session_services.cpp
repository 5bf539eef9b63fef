// The session's combat hooks: the catalogue lookups of the message handlers, the weapon kinds a
// hit reaction is chosen with, the reaction montages of the presentation's combat tables and the
// local character's hit reaction.
#include <algorithm>
#include <cmath>
#include <optional>

#include "mod/core/mod_session_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/remote_link.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/local/hit_root_motion.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/action/remote_combat_assets.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_state.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

constexpr std::uint16_t kInHandBit = 1u << 1;  // flags bit 1 of the equipment state: in hand

// Picks which family of untrained attack paths attack_montage_index compares against; every other
// kind counts as one-handed.
bool two_handed(std::uint8_t weapon) { return weapon == kSword2H || weapon == kAxe2H || weapon == kMace2H; }

// The table entry, loaded from its path when the presentation has not loaded it yet.
const AnimAssetEntry& ensure_loaded(AnimAssetEntry& entry, const AnimAssetPath& path) {
    // The entry is a reference into the shared table, so a successful load stays there and later
    // calls skip it. An entry that failed to load is tried again on each call, and an empty path
    // leaves it as it is.
    if (!entry_loaded(entry) && !path.path.empty()) entry = load_anim_entry(path);
    return entry;
}

// The loaded reaction montage with the id, from the tables the choice reads.
UObject* reaction_montage(const CombatAssetTables& tables, std::uint32_t id) {
    // Turned away first, so that a table entry whose id is zero cannot match.
    if (id == 0) return nullptr;
    for (const AnimAssetEntry& e : tables.directional_hits)
        if (e.id == id && entry_loaded(e)) return e.object;
    for (const AnimAssetEntry& e : tables.knockbacks)
        if (e.id == id && entry_loaded(e)) return e.object;
    // The general reaction is looked at last, after the directional hits and the knockbacks; an
    // entry that matches by id but is not loaded does not count.
    return tables.hit_react.id == id && entry_loaded(tables.hit_react) ? tables.hit_react.object : nullptr;
}

}  // namespace

const AttackMontageEntry* ModSessionServices::attack_montage_entry(std::uint8_t action_type, std::uint8_t weapon,
                                                                   std::uint32_t montage) {
    return find_attack_montage_entry(action_type, weapon, montage);
}

int ModSessionServices::attack_montage_index(std::uint8_t weapon, std::uint32_t montage) {
    // The range check relies on the weapon kinds from kSword1H to kMace2H being consecutive; a
    // kind outside it has no untrained attacks here and gives -1.
    if (montage == 0 || weapon < kSword1H || weapon > kMace2H) return -1;
    for (int i = 0; i < 4; ++i) {
        // The montage arrives as the hash of its object path, so each of the four candidate paths
        // is hashed and compared. The position of the match, 0 to 3, is the answer.
        if (hash_object_path_id(untrained_attack_path(two_handed(weapon), i).path) == montage) return i;
    }
    return -1;
}

// A lookup result of 14 or more counts as no pickup montage, and a zero id is rejected before the
// lookup.
bool ModSessionServices::is_pickup_montage(std::uint32_t montage) { return montage != 0 && find_pickup_montage_index(montage) < 14; }

bool ModSessionServices::consumable_visual_changed(std::uint8_t old_interaction, std::uint32_t old_visual,
                                                   std::uint8_t new_interaction, std::uint32_t new_visual) {
    // Clamps instead of truncating: a visual of 300 becomes 255, where a plain cast to a byte
    // would wrap it to 44 and could name another kind.
    const auto code = [](std::uint32_t visual) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(visual, 255)); };
    const std::uint8_t before = coerce_hand_state_to_weapon_kind(old_interaction, code(old_visual));
    const std::uint8_t after = coerce_hand_state_to_weapon_kind(new_interaction, code(new_visual));
    // Two different kinds that are compatible with each other do not count as a change.
    return before != after && !item_kind_codes_compatible(before, after);
}

// Works from the most specific montage to the most general and loads candidates on demand, so a
// call can fill the presentation's tables. The flag beside the id is true only when the general
// hit reaction was taken.
SessionServices::HitReaction ModSessionServices::choose_hit_reaction(std::uint8_t reaction_kind, std::uint8_t weapon_kind,
                                                                     std::uint8_t direction, std::uint8_t variant) {
    CombatAssetTables& tables = remote_presentation_of(mod_).combat_assets;
    if (reaction_kind == 2) {
        const int index = hit_react_index(weapon_kind, direction);
        if (entry_loaded(ensure_loaded(tables.knockbacks[index], knockback_path(index)))) return {tables.knockbacks[index].id, false};
        // Without the weapon's own knockback, the direction alone selects one of the first four
        // entries. Direction 3 uses entry 3, while an out-of-range 7 falls back to entry 0.
        const int plain = direction < 4 ? direction : 0;
        if (entry_loaded(ensure_loaded(tables.knockbacks[plain], knockback_path(plain)))) return {tables.knockbacks[plain].id, false};
        return {};
    }
    const int index = hit_react_variant_index(weapon_kind, direction, variant);
    if (entry_loaded(ensure_loaded(tables.directional_hits[index], directional_hit_path(index)))) {
        return {tables.directional_hits[index].id, false};
    }
    // The general reaction uses the path of directional hit 0 but is kept in an entry of its own.
    // If that fails to load too, the choice is empty.
    if (entry_loaded(ensure_loaded(tables.hit_react, directional_hit_path(0)))) return {tables.hit_react.id, true};
    return {};
}

// The global qualification is needed: inside the class the bare name would find this method and
// not the free function.
std::uint8_t ModSessionServices::current_weapon_kind(const RemotePlayerState& record) { return ::VekMP::current_weapon_kind(record); }

std::uint8_t ModSessionServices::local_hit_weapon_kind() {
    const EquipmentSent& sent = mod_.local.combat.equipmentSent;
    // Goes by the equipment state last sent, not by the pawn. Flags of 3 have bit 1 set and give
    // the active kind; flags of 1, or a state that is not valid, give 0.
    return sent.valid && (sent.flags & kInHandBit) != 0 ? sent.active : 0;
}

// Returns the stage text for the caller and leaves result, timing and length in the session's
// combat state. The hit record must hold at least 50 bytes, because offset 49 is read and no
// length is passed in.
std::u16string ModSessionServices::play_local_hit_reaction(const std::uint8_t* hit, std::uint32_t duration_ms) {
    CombatState& combat = mod_.session.combat;
    // Cleared up front so that a refused or failed reaction does not keep the length of the
    // previous one.
    combat.hitVisualDuration = 0;
    const double started = now_ms();
    // Every exit goes through here, so the result text and the time spent are recorded for
    // failures as well as for a started montage.
    const auto finish = [&](const char16_t* result, const char16_t* stage) {
        combat.hitVisualResult = result;
        combat.hitVisualApplyMs = now_ms() - started;
        return std::u16string(stage);
    };
    UObject* mesh = is_live_object(mod_.local_pawn)
                        ? find_component_with_name_parts(mod_.local_pawn, u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"})
                        : nullptr;
    UObject* instance = is_live_object(mesh) ? get_anim_instance(mesh) : nullptr;
    if (!is_live_object(mesh) || !is_live_object(instance)) {
        return finish(u"local-mesh-or-anim-unavailable", u"hit-result-local-anim-unavailable");
    }
    // A single-node instance plays one asset directly instead of running an animation blueprint,
    // so it is refused before any montage is chosen or root motion touched.
    if (instance->GetFullName().find(u"AnimSingleNodeInstance") != std::u16string::npos) {
        return finish(u"local-single-node-refused", u"hit-result-local-single-node-refused");
    }
    const std::uint8_t kind = hit[46], direction = hit[47], variant = hit[49];
    const HitReaction choice = choose_hit_reaction(kind, local_hit_weapon_kind(), direction, variant);
    // The choice carries only an id; the object comes from the same tables, where
    // choose_hit_reaction has just loaded it.
    UObject* montage = reaction_montage(remote_presentation_of(mod_).combat_assets, choice.montage_id);
    if (!is_live_object(montage)) {
        return finish(u"reaction-asset-unavailable-or-mismatch", u"hit-result-local-reaction-asset-invalid");
    }
    // Root motion is ignored while the reaction plays, and given back by the local capture.
    HitRootMotionOverride& root_motion = mod_.local.combat.hitRootMotion;
    // Must come before the montage starts. The result tells whether this call switched root motion
    // off, and only then does the failure path below switch it back on.
    const bool root_motion_off = suppress_hit_root_motion(root_motion, instance);
    float length = 0.0f;
    if (!montage_play(instance, montage, 1.0f, 0.0f, true, length)) {
        if (root_motion_off) restore_hit_root_motion_now(root_motion, u"local hit failed restore root motion");
        return finish(u"montage-play-failed", u"hit-result-local-montage-failed");
    }
    // A length of 0.05 s or less is treated as unusable, and the hit's own duration is taken: 800
    // ms gives 0.8 s.
    combat.hitVisualDuration = length > 0.05f ? length : static_cast<float>(duration_ms) / 1000.0f;
    ++combat.localHitVisualStarts;
    const std::uint64_t now = Platform::tick_count_ms();
    if (kind == 2) {
        // A knockback: its loop ends 1.8 s before the end of its window.
        const std::uint64_t end = now + std::clamp<std::uint64_t>(duration_ms, 3800, 6800);
        record_local_knockback(remote_presentation_of(mod_).local_defeated, instance, montage, end - 1800, end);
        schedule_hit_root_motion_restore(root_motion, instance, end + 150);
    } else {
        // Root motion returns 100 ms after the montage, within 250 to 5000 ms. A 1.5 s montage
        // gives 1600 ms; a 6 s one is cut to 5000.
        const double played_ms = length > 0.05f ? static_cast<double>(length) * 1000.0 : static_cast<double>(duration_ms);
        schedule_hit_root_motion_restore(root_motion, instance, now + static_cast<std::uint64_t>(std::clamp(played_ms + 100.0, 250.0, 5000.0)));
    }
    return finish(u"montage-started", u"hit-result-local-montage-started");
}

bool ModSessionServices::find_ambient_action(std::uint16_t id, std::string* key) {
    const AmbientActionEntry* entry = ::VekMP::find_ambient_action(id);
    if (entry == nullptr) return false;
    // The key is optional and is written only when the action exists; otherwise the caller's
    // string stays unchanged.
    if (key != nullptr) *key = std::string(entry->key);
    return true;
}

std::uint8_t ModSessionServices::equipment_presentation_class(const RemotePlayerState& record) {
    return remote_equipment_presentation_class(record);
}

bool ModSessionServices::is_catalogue_item(std::uint32_t item_id) { return find_catalog_entry_by_id(item_id) != nullptr; }

std::uint8_t ModSessionServices::spell_projectile_max_level(std::uint16_t spell_id) {
    const SpellEntry* spell = find_spell_by_id(spell_id);
    if (spell == nullptr || !spell_launches_projectile(spell_id)) return 0;
    // A spell listed with zero charge levels still counts as level 1, which leaves 0 to mean an
    // unknown spell or one without a projectile.
    return std::max<std::uint8_t>(spell->charge_levels, 1);
}

bool ModSessionServices::is_persistent_light_spell(std::uint16_t spell_id) { return VekMP::is_persistent_light_spell(spell_id); }

bool ModSessionServices::bind_local_spell_projectile(std::uint16_t spell, std::uint32_t cast_id, std::uint32_t projectile_id) {
    return VekMP::bind_local_spell_projectile(mod_, spell, cast_id, projectile_id);
}

}  // namespace VekMP

namespace VekMP {

// Goes from the pawn to its ability system component and on to the spawned health attribute set.
// Each failure has its own result, so the caller can tell a missing pawn from a missing set or a
// failed read.
SessionServices::HealthRead ModSessionServices::read_local_health(float& health, float& max_health) {
    if (!is_live_object(mod_.local_pawn)) return HealthRead::pawn_unavailable;
    UObject* component = find_ability_system_component(mod_.local_pawn);
    UObject* set = is_live_object(component) ? find_array_object_by_name(component, u"SpawnedAttributes", u"AttributeSet_Health")
                                             : nullptr;
    if (!is_live_object(set)) return HealthRead::set_unavailable;
    const std::optional<float> current = read_attribute_current_value(set, u"Health");
    const std::optional<float> maximum = read_attribute_current_value(set, u"MaxHealth");
    // Both values must be read before either output is written, so the caller never gets a new
    // health beside an old maximum.
    if (!current || !maximum) return HealthRead::read_failed;
    health = *current;
    max_health = *maximum;
    return HealthRead::ok;
}

void ModSessionServices::reset_local_cast_state(std::u16string_view stage) {
    ::VekMP::reset_local_cast_state(mod_.session, mod_.local.magic, mod_.local.spell_cast, stage, false);
}

}  // namespace VekMP
