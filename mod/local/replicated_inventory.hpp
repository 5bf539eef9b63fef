#pragma once
// The local player's replicated inventory as the game keeps it on the character's data module
// container: containers of item slots, each slot an entry id, an item definition class and a count.
// Read in place through the reflected struct layouts, with the walk bounded (64 containers, 8192
// slots in all).

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace RC::Unreal {
class UObject;
class UClass;
class UStruct;
}  // namespace RC::Unreal

namespace VekMP {

// The pawn's "/Script/Vek.DataModule_Container", or null.
RC::Unreal::UObject* find_inventory_data_module(RC::Unreal::UObject* pawn);

// Item counts by item id; `ok` false when any step of the read failed.
struct InventoryCounts {
    std::unordered_map<std::uint32_t, std::int32_t> counts;
    bool ok = false;
};
InventoryCounts read_replicated_inventory_counts(RC::Unreal::UObject* pawn);

std::uint32_t find_replicated_item_by_entry_id(RC::Unreal::UObject* container, std::int32_t entry_id);
std::uint32_t find_replicated_item_by_slot(RC::Unreal::UObject* container, std::uint8_t inventory_type, std::int32_t slot_index);

// A member of a struct value: the live class of a class member, a 4-byte integer member.
RC::Unreal::UClass* read_struct_class_property(const void* value, const RC::Unreal::UStruct* type, std::u16string_view name);
std::optional<std::int32_t> read_struct_int32_property(const void* value, const RC::Unreal::UStruct* type, std::u16string_view name);

}  // namespace VekMP
