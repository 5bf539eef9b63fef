// Item identity and the lookups of the item tables: key to class, rows by key or id, the weapon
// kind of an item, and recognition of live engine item objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mod/engine/engine_containers.hpp"
#include "mod/items/catalogue/item_tables.hpp"

namespace RC::Unreal {
class UObject;
class UFunction;
}  // namespace RC::Unreal

namespace VekMP {

inline constexpr ItemId kTorchItemId = 0xc57e7325u;
inline constexpr ItemId kPickaxeItemId = 0xd0924f80u;

constexpr ItemId item_id_of_key(std::string_view key) { return hash_item_key_bytes(key); }

// The id of the first kind-table row (runes, armors, melee, torch, ammunition, ranged) whose
// lower-cased class name equals `lower_class_name`; 0 when none.
ItemId classify_item_id_family(std::u16string_view lower_class_name);

// Item class, item instance or weapon visual actor to its id; 0 when not recognised.
ItemId item_id_of_class(RC::Unreal::UObject* object);
// item_id_of_class when the catalogue has that id, else 0; cached per object (2048 entries).
ItemId catalog_item_id_of_object(RC::Unreal::UObject* object);
// Entries the per-object cache holds now.
std::size_t catalog_item_cache_size();

// Class name of a key; empty when unknown.
std::u16string_view resolve_item_class_name(std::string_view key);

const ItemKeyClassEntry* find_armor_by_key(std::string_view key);
const ItemKeyClassEntry* find_melee_weapon_by_id(ItemId id);
const RangedWeaponEntry* find_ranged_weapon_by_key(std::string_view key);
const RangedWeaponEntry* find_ranged_weapon_by_id(ItemId id);
const ItemCatalogEntry* find_catalog_entry_by_id(ItemId id);
bool is_weapon_item_key(std::string_view key);
// 0 for the empty key, 2 for a ranged key, 1 for any other key.
std::uint8_t ranged_weapon_key_kind(std::string_view key);
const ConsumableEntry* find_consumable_entry(ItemId id);
const HeldItemVisualEntry* find_held_item_visual(ItemId id);

std::uint8_t weapon_kind_of_item_key(std::string_view key);
std::uint8_t weapon_kind_of_item_id(ItemId id);

// Calls the function with a block that is exactly its parameter size; false otherwise.
bool process_event_with_param_block(RC::Unreal::UObject* object, RC::Unreal::UFunction* function, void* block_begin,
                                    void* block_end);

}  // namespace VekMP
