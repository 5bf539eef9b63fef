/*
 * Chooses which montage stands for an attack or a dodge and returns its object, id, duration and
 * name together. An attack first tries the montage the game is playing, then the caller's cache,
 * and last loads the untrained asset; a dodge starts at the cache. Loaded montages are written
 * back through the cache pointers, so a later call can skip the load. The cache tables belong to
 * the caller, and each pointer may be null.
 */
#include "mod/items/combat/action_montages.hpp"

#include <optional>

#include "mod/engine/engine_objects.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/engine/engine_anim_calls.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

bool two_handed(std::uint8_t kind) { return kind == 2 || kind == 4 || kind == 6; }

// A cached entry with its full name and the given duration; none when the entry is empty or its
// name cannot be read (the caller loads it again).
std::optional<AnimAssetRecord> from_cache(const AnimAssetEntry* entry, std::int32_t duration_ms) {
    if (entry == nullptr || !entry_loaded(*entry)) return std::nullopt;
    AnimAssetRecord record;
    // Reading the name from the engine object can throw; that counts as a cache miss, not as an
    // error of the action.
    try {
        record.full_name = entry->object->GetFullName();
    } catch (...) {
        return std::nullopt;
    }
    record.montage = entry->object;
    record.montage_id = entry->id;
    record.duration_ms = static_cast<std::uint32_t>(duration_ms);
    return record;
}

// Loads a montage; an empty record when nothing with an id loads.
AnimAssetRecord load_record(const AnimAssetPath& path) {
    const ResolvedAnimAsset asset = resolve_anim_asset(path.path, path.default_ms);
    // Both a live object and an id are required, so callers need only test the montage pointer to
    // know that the record is complete.
    if (!is_live_object(asset.object) || asset.path_id == 0) return AnimAssetRecord{};
    AnimAssetRecord record;
    record.montage = asset.object;
    record.montage_id = asset.path_id;
    record.duration_ms = static_cast<std::uint32_t>(asset.duration_ms);
    record.full_name = asset.full_name;
    return record;
}

void store(const ActionMontageCaches& caches, bool two, int direction, const AnimAssetRecord& record) {
    AnimAssetEntry* table = two ? caches.attacks_2h : caches.attacks_1h;
    const AnimAssetEntry entry{record.montage, record.montage_id, static_cast<std::int32_t>(record.duration_ms)};
    if (table != nullptr) table[direction] = entry;
    // The one-handed attack of direction 0 is also the default, so both places are written
    // together and stay in step.
    if (!two && direction == 0 && caches.default_1h != nullptr) *caches.default_1h = entry;
}

}  // namespace

std::int32_t untrained_attack_default_ms(bool two, int direction) { return untrained_attack_path(two, direction).default_ms; }

AnimAssetRecord resolve_attack_montage(std::uint32_t attack_number, std::uint8_t kind, UObject* anim_instance, UObject* combat_module,
                                       const ActionMontageCaches& caches) {
    // Fists are described by constants alone: nothing is loaded, so the record has an id, duration
    // and name but no montage object.
    if (kind == 0) {
        AnimAssetRecord fists;
        fists.montage_id = hash_object_path_id(kFistAttackMontagePath);
        fists.duration_ms = kFistAttackMs;
        fists.full_name = std::u16string(kFistAttackMontagePath);
        return fists;
    }
    // Kinds above 6 have no untrained fallback here; the result is whatever the game reports.
    if (kind > 6) return read_current_attack_montage(anim_instance, combat_module);

    const bool two = two_handed(kind);
    // Attack 3 gives 0 and attack 4 gives 1. Directions 2 and 3 are never loaded here; they can
    // enter the cache only through the current attack.
    const int d = attack_number % 2 == 1 ? 0 : 1;
    // The game's own attack, when the catalogue knows it for this hand count or it is untrained.
    AnimAssetRecord current = read_current_attack_montage(anim_instance, combat_module);
    if (is_live_object(current.montage) && current.montage_id != 0) {
        // A catalogue attack is returned without being cached, because the tables hold untrained
        // attacks only.
        if (find_attack_montage_entry(3, kind, current.montage_id) != nullptr) return current;
        const int direction = untrained_attack_index_in(current.full_name, two);
        if (direction >= 0) {
            store(caches, two, direction, current);
            return current;
        }
    }
    const AnimAssetEntry* table = two ? caches.attacks_2h : caches.attacks_1h;
    if (auto cached = from_cache(table != nullptr ? &table[d] : nullptr, untrained_attack_default_ms(two, d))) return *cached;
    AnimAssetRecord loaded = load_record(untrained_attack_path(two, d));
    // A failed load is not stored, so the next call tries again.
    if (loaded.montage != nullptr) store(caches, two, d, loaded);
    return loaded;
}

AnimAssetRecord resolve_dodge_montage(std::uint8_t kind, const ActionMontageCaches& caches) {
    if (kind < 1 || kind > 6) return AnimAssetRecord{};
    // Index 0 is the one-handed dodge and 1 the two-handed one.
    const int t = two_handed(kind) ? 1 : 0;
    AnimAssetEntry* entry = caches.dodges != nullptr ? &caches.dodges->entries[t] : nullptr;
    if (auto cached = from_cache(entry, kDodgeMs)) return *cached;
    AnimAssetRecord loaded = load_record(dodge_path(t == 1));
    if (loaded.montage != nullptr && entry != nullptr)
        *entry = AnimAssetEntry{loaded.montage, loaded.montage_id, static_cast<std::int32_t>(loaded.duration_ms)};
    return loaded;
}

}  // namespace VekMP
