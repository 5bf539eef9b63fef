// Readers of the game's ability system that find the local player's running consumption: the
// active consume abilities, the ability tasks the ability system knows, the montage it plays, and
// the evidence of the consumed item (the item in the hands, the item selected in the inventory
// screen or the quick slots, the inventory slots themselves). Each reader returns one
// `ConsumableObservation` or nothing; the local capture's detection pass chooses among them.
// Game thread only; every engine read is guarded and an exception gives the empty result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mod/engine/engine_objects.hpp"
#include "mod/items/local/consume_tracking.hpp"

namespace RC::Unreal {
class UObject;
class UClass;
class UStruct;
}  // namespace RC::Unreal

namespace VekMP {

// The four engine classes of a consumption (null while unresolved: every instance test on an
// unresolved class is false).
struct ConsumeClasses {
    RC::Unreal::UClass* montage_task = nullptr;  // AbilityTask_PlayMontage_Extended
    RC::Unreal::UClass* consume_task = nullptr;  // AbilityTask_ConsumeItem
    RC::Unreal::UClass* quick = nullptr;         // GameplayAbilityConsumeQuick (from the inventory)
    RC::Unreal::UClass* eat = nullptr;           // GameplayAbilityEatItem (from the world)
};

struct ConsumeReadContext {
    RC::Unreal::UObject* character = nullptr;
    RC::Unreal::UObject* asc = nullptr;
    const ConsumeClasses* classes = nullptr;
    std::string detail;  // overwritten by the ability source
    std::string reason;  // the ability source sets it only while empty; the montage source overwrites
};

// An item found by one of the evidence readers.
struct ConsumableEvidence {
    std::uint32_t item = 0;
    WeakObjectHandle visual = 0;  // the visual that showed it; 0 from an inventory list
    std::uint8_t inventory_type = 0;
    std::string evidence;
};

// Ability source: one instance of an active quick-consume or eat ability entry.
std::optional<ConsumableObservation> resolve_active_consume_ability(ConsumeReadContext& context, RC::Unreal::UObject* instance,
                                                                    std::int32_t spec_index);
// Task source: one task of the ability system's "KnownTasks".
std::optional<ConsumableObservation> inspect_consume_ability_task(RC::Unreal::UObject* character, RC::Unreal::UObject* asc,
                                                                  const ConsumeClasses& classes, RC::Unreal::UObject* task);
// Montage source: the ability system's "LocalAnimMontageInfo".
std::optional<ConsumableObservation> resolve_consume_montage_from_asc(ConsumeReadContext& context);

// 1: the task is in the ability's "ActiveTasks"; 2: it is not (or the list is empty); 0: unknown.
std::uint8_t ability_task_membership(RC::Unreal::UObject* ability, RC::Unreal::UObject* task);
bool is_montage_to_play(RC::Unreal::UObject* montage, RC::Unreal::UObject* task, const ConsumeClasses& classes);
// The world item an eat ability consumes ("m_InteractiveActor"'s "m_WorldItemDefinition"), 0 when none.
std::uint32_t world_item_id_of_ability(RC::Unreal::UObject* ability);
// Identity of a montage-based observation without a task object of its own.
std::uint64_t derived_consume_handle(std::uint64_t instance, std::uint32_t n);

// Evidence readers. `kind` is the expected consumable category (0 finds nothing).
std::optional<ConsumableEvidence> read_attached_item_visuals(RC::Unreal::UObject* carrier, std::uint8_t kind);
std::optional<ConsumableEvidence> read_hud_item_selection(RC::Unreal::UObject* owner, std::uint8_t kind);
// Entry `index` of the inventory widget's "FilteredInventory"; `required_type` 255 takes any type.
std::optional<ConsumableEvidence> read_filtered_inventory(RC::Unreal::UObject* widget, std::int32_t index, std::uint8_t required_type,
                                                          std::uint8_t kind, std::string_view evidence);
// One element of an "ItemVirtualData" array: a held consumable of the expected category, in a
// slot with a count.
std::optional<ConsumableEvidence> find_carried_consumable_slot(const void* element, const RC::Unreal::UStruct* element_type,
                                                               std::uint8_t required_type, std::uint8_t kind, std::string_view evidence);
// One quick slot (an element of "m_SlotsData"): a usable, non-empty slot leads to its position in
// the inventory's filtered list.
std::optional<ConsumableEvidence> read_inventory_slot(const void* slot, const RC::Unreal::UStruct* slot_type,
                                                      RC::Unreal::UObject* inventory, std::uint8_t kind, std::string_view evidence);
// An object member of a montage info value ("AnimMontage", "AnimatingAbility").
RC::Unreal::UObject* read_cached_class_object_property(const void* value, std::u16string_view name);

}  // namespace VekMP
