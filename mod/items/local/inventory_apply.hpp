// Applying the server's inventory and equipment decisions: the authoritative item counts, the
// reset barrier, count changes and grants in the game's inventory component, and the armor and
// weapon slots. Every outcome leaves a status word in the authority stage text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace RC::Unreal {
class UObject;
class UClass;
}  // namespace RC::Unreal

namespace VekMP {

inline constexpr std::int32_t kInventoryCountLimit = 100000;

// One operation of the server (kinds: 0 reset, 1 add, 2 set, 3 equip).
struct InventoryOperation {
    std::uint8_t kind = 0;
    std::string item_key;
    std::string slot;
    std::int32_t count = 0;
    std::uint64_t weapon_control_id = 0;
};

// What the apply needs of the local authority: the weapon control queue, the re-base of the armor
// authority and the start of a full sweep, the loaded class of a name, the equipped armor read.
struct InventoryAuthorityPort {
    std::function<void(std::uint64_t id, const std::string& key)> queue_weapon_control;
    std::function<void()> reset_barrier;  // armor re-base, reconciliation sweep start
    std::function<RC::Unreal::UClass*(std::u16string_view class_name)> resolve_class;
    // Armor index (0 none, row + 1) and whether it could be read.
    std::function<bool(RC::Unreal::UObject* character, std::uint8_t& armor)> equipped_armor;
    std::function<RC::Unreal::UObject*(RC::Unreal::UObject* character)> character_state;
};

struct InventoryAuthority {
    std::unordered_map<std::string, std::int32_t> counts;  // the authoritative item counts
    std::u16string stage;                                   // the authority stage text
};

// Applies one operation to the counts: 0 reset, 1 (and any kind above 3) add a delta within
// 0..100000, 2 set a count as given, 3 a "weapon" slot queues its weapon control.
void apply_inventory_operation(InventoryAuthority& authority, const InventoryAuthorityPort& port,
                               const InventoryOperation& operation);
void reset_inventory_sync_state(InventoryAuthority& authority, const InventoryAuthorityPort& port);

// "GetInventory" of the character, else of its character state, else the state's "InventoryComponent".
RC::Unreal::UObject* find_inventory_component(const InventoryAuthorityPort& port, RC::Unreal::UObject* character);
bool adjust_inventory_item_count(InventoryAuthority& authority, const InventoryAuthorityPort& port,
                                 RC::Unreal::UObject* character, std::string_view key, std::int32_t delta);
bool grant_item(InventoryAuthority& authority, const InventoryAuthorityPort& port, RC::Unreal::UObject* character,
                std::u16string_view class_name, std::int32_t count, bool always);
bool apply_equipment_slot(InventoryAuthority& authority, const InventoryAuthorityPort& port,
                          RC::Unreal::UObject* character, std::string_view slot, std::string_view key);

}  // namespace VekMP
