/*
 * Reads item slots straight from the memory of live engine objects, taking the member offsets from
 * reflection. find_inventory_data_module goes from a pawn to its container module, and walk_slots
 * goes from that module through its containers to the slots, handing a SlotView to the caller's
 * visitor. The count reader and both item lookups are visitors over that one walk and turn a
 * slot's definition class into a catalogue item id. A layout that does not match ends the read,
 * and the exported functions catch exceptions and return their empty result.
 */
#include "mod/local/replicated_inventory.hpp"

#include <cstring>
#include <functional>

#include "mod/engine/engine_array_walkers.hpp"
#include "mod/engine/engine_mount_diagnostics.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

constexpr std::int32_t kMaxContainers = 64;
constexpr std::int32_t kMaxSlots = 8192;

// The five struct types of the inventory, looked up once each (kept while found).
struct InventoryTypes {
    UScriptStruct* map = nullptr;        // ReplicatedInventoryMap
    UScriptStruct* values = nullptr;     // ContainerVirtualDataArray
    UScriptStruct* container = nullptr;  // ContainerVirtualData
    UScriptStruct* item = nullptr;       // ItemVirtualData
    UScriptStruct* slot = nullptr;       // ItemSlot
};

// The pointers persist between calls, but each is tested for liveness and looked up again once its
// object is gone. The result is null unless all five are there, so callers can use the members
// unchecked.
const InventoryTypes* inventory_types() {
    static InventoryTypes types;
    auto find = [](UScriptStruct*& slot, std::u16string_view path) {
        if (slot == nullptr || !is_live_object(slot)) slot = find_script_struct(path);
        return slot != nullptr;
    };
    // Every slot is looked up, also after a miss.
    const bool found[] = {find(types.map, u"/Script/Vek.ReplicatedInventoryMap"),
                          find(types.values, u"/Script/Vek.ContainerVirtualDataArray"),
                          find(types.container, u"/Script/Vek.ContainerVirtualData"),
                          find(types.item, u"/Script/Vek.ItemVirtualData"), find(types.slot, u"/Script/Vek.ItemSlot")};
    for (bool f : found)
        if (!f) return nullptr;
    return &types;
}

const FProperty* replicated_inventory_member(const UStruct* type, std::u16string_view name) {
    if (type == nullptr) return nullptr;
    // FNAME_Find only looks the name up and does not add it to the name table, so asking for a
    // member that does not exist leaves nothing behind.
    const FProperty* p = type->FindPropertyByName(FName(std::u16string(name).c_str(), FNAME_Find));
    return p != nullptr && property_fits_in_buffer(p, type->GetPropertiesSize()) ? p : nullptr;
}

// A struct member of the given type (its whole size).
const FProperty* struct_member(const UStruct* owner, std::u16string_view name, const UStruct* type) {
    const FProperty* p = replicated_inventory_member(owner, name);
    // Element size times array dimension is the full extent of the member. It has to equal the
    // size of the expected struct, since the walk then applies that struct's offsets to it.
    return p != nullptr && p->IsA<FStructProperty>() && p->GetElementSize() * p->GetArrayDim() == type->GetPropertiesSize() ? p : nullptr;
}

// An array member whose elements are structs of the given type.
const FArrayProperty* struct_array_member(const UStruct* owner, std::u16string_view name, const UStruct* element) {
    const auto* array = CastField<FArrayProperty>(replicated_inventory_member(owner, name));
    if (array == nullptr) return nullptr;
    const FProperty* inner = array->GetInner();
    // The walk steps through the array by this struct's size, so an inner element of another size
    // would put each later element at a wrong address.
    if (inner == nullptr || !inner->IsA<FStructProperty>() || inner->GetElementSize() * inner->GetArrayDim() != element->GetPropertiesSize())
        return nullptr;
    return array;
}

struct SlotView {
    std::int32_t entry_id = 0;
    std::uint8_t container_type = 0;
    std::int32_t slot_index = 0;
    UClass* definition = nullptr;
    // Empty when the count could not be read, which is not the same as a stored 0.
    std::optional<std::int32_t> count;
};

// What the walk does with a container, asked before its slots: walk them, skip it, or stop.
enum class ContainerStep { walk, skip, stop };
using ContainerVisitor = std::function<ContainerStep(std::uint8_t inventory_type, std::int32_t slot_count)>;

// Walks every slot of every container (of those `enter` lets in); the visitor returns false to
// stop. False when the layout does not match or a bound is exceeded.
bool walk_slots(UObject* container, const std::function<bool(const SlotView&)>& visit, const ContainerVisitor& enter = {}) {
    if (!is_live_object(container)) return false;
    const InventoryTypes* t = inventory_types();
    if (t == nullptr) return false;
    const FProperty* inventory = find_property_in_chain(container, u"m_Inventory");
    if (inventory == nullptr || !inventory->IsA<FStructProperty>() ||
        !property_fits_in_buffer(inventory, container->GetClassPrivate()->GetPropertiesSize()) ||
        inventory->GetElementSize() * inventory->GetArrayDim() != t->map->GetPropertiesSize()) {
        return false;
    }
    const FProperty* values = struct_member(t->map, u"m_Values", t->values);
    const FArrayProperty* items = struct_array_member(t->values, u"Items", t->container);
    const FArrayProperty* slots = struct_array_member(t->container, u"m_Slots", t->item);
    const FProperty* type = replicated_inventory_member(t->container, u"m_InventoryType");
    const FProperty* id = replicated_inventory_member(t->item, u"m_Id");
    const FProperty* slot_data = struct_member(t->item, u"m_SlotData", t->slot);
    // The inventory type is the one member that may be absent: containers then report type 0,
    // which find_replicated_item_by_slot never asks for, while counting and the entry id search go
    // on working.
    if (values == nullptr || items == nullptr || slots == nullptr || id == nullptr || id->GetSize() != 4 || slot_data == nullptr)
        return false;
    const auto* base = reinterpret_cast<const std::uint8_t*>(container) + inventory->GetOffset_Internal() + values->GetOffset_Internal();
    const auto list = engine_detail::read_array_header(base + items->GetOffset_Internal());
    // An empty container list counts as a failed read, not as an empty inventory.
    if (list.count < 1 || list.count > kMaxContainers || list.data == nullptr) return false;
    std::int32_t total = 0;
    for (std::int32_t c = 0; c < list.count; ++c) {
        const std::uint8_t* entry = list.data + static_cast<std::size_t>(c) * t->container->GetPropertiesSize();
        const auto row = engine_detail::read_array_header(entry + slots->GetOffset_Internal());
        // Both terms are at most 8192 when added, so the sum cannot overflow. With 8000 slots
        // passed, a container of 200 makes 8200 and fails the walk. Containers that enter skips
        // count towards the total as well.
        if (row.count < 0 || row.count > kMaxSlots || total + row.count > kMaxSlots) return false;
        total += row.count;
        std::uint8_t container_type = 0;
        if (type != nullptr && type->GetSize() == 1) container_type = entry[type->GetOffset_Internal()];
        if (enter) {
            const ContainerStep step = enter(container_type, row.count);
            if (step == ContainerStep::stop) return true;
            if (step == ContainerStep::skip) continue;
        }
        // A container with a positive count but no data is passed over like an empty one.
        for (std::int32_t s = 0; s < row.count && row.data != nullptr; ++s) {
            const std::uint8_t* element = row.data + static_cast<std::size_t>(s) * t->item->GetPropertiesSize();
            SlotView view;
            std::memcpy(&view.entry_id, element + id->GetOffset_Internal(), 4);
            view.container_type = container_type;
            view.slot_index = s;
            const std::uint8_t* data = element + slot_data->GetOffset_Internal();
            view.definition = read_struct_class_property(data, t->slot, u"m_ItemDefinition");
            view.count = read_struct_int32_property(data, t->slot, u"m_ItemCount");
            // A visitor's stop also returns true, so a caller that stops because of an error has
            // to remember that itself.
            if (!visit(view)) return true;
        }
    }
    return true;
}

}  // namespace

UObject* find_inventory_data_module(UObject* pawn) {
    try {
        if (!is_live_object(pawn)) return nullptr;
        UObject* state = read_object_property(pawn, u"PlayerState");
        // The second property is a fallback, read only when PlayerState gives no live object.
        if (!is_live_object(state)) state = read_object_property(pawn, u"m_CharacterState");
        UObject* modules = is_live_object(state) ? read_object_property(state, u"DataModuleComponent") : nullptr;
        if (!is_live_object(modules)) return nullptr;
        static UClass* container_class = nullptr;
        // The class pointer is kept between calls and looked up again when it is no longer live.
        if (container_class == nullptr || !is_live_object(container_class)) {
            UObject* found = UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, u"/Script/Vek.DataModule_Container");
            container_class = is_live_object(found) ? static_cast<UClass*>(found) : nullptr;
        }
        if (container_class == nullptr) return nullptr;
        const auto* array = CastField<FArrayProperty>(find_property_in_chain(modules, u"m_DataModules"));
        if (array == nullptr || array->GetInner() == nullptr || !array->GetInner()->IsA<FObjectProperty>() ||
            !property_fits_in_buffer(array, modules->GetClassPrivate()->GetPropertiesSize())) {
            return nullptr;
        }
        const auto list = engine_detail::read_array_header(reinterpret_cast<const std::uint8_t*>(modules) + array->GetOffset_Internal());
        // The header comes from raw memory, so its count is held to 1 through 128 before any
        // element is read.
        if (list.count < 1 || list.count > 128 || list.data == nullptr) return nullptr;
        for (std::int32_t i = 0; i < list.count; ++i) {
            UObject* module = nullptr;
            std::memcpy(&module, list.data + static_cast<std::size_t>(i) * sizeof(UObject*), sizeof module);
            // IsA also accepts classes derived from the container class, and the first match in
            // array order is returned.
            if (is_live_object(module) && module->IsA(container_class)) return module;
        }
    } catch (...) {
    }
    return nullptr;
}

// Sums the slot counts by item id. One unreadable or excessive count spoils the whole result,
// since a partial total would look like missing items. Slots with a count of 0 or less, or whose
// definition gives item id 0, are left out.
InventoryCounts read_replicated_inventory_counts(UObject* pawn) {
    InventoryCounts out;
    try {
        UObject* container = find_inventory_data_module(pawn);
        if (container == nullptr) return out;
        out.counts.reserve(64);
        bool failed = false;
        const bool walked = walk_slots(container, [&](const SlotView& slot) {
            if (!slot.count) {
                failed = true;
                return false;
            }
            const std::int32_t count = *slot.count;
            if (count <= 0) return true;
            if (count > 100000) {
                failed = true;
                return false;
            }
            const std::uint32_t id = catalog_item_id_of_object(slot.definition);
            if (id == 0) return true;
            std::int32_t& sum = out.counts[id];
            // Both numbers are at most 100000 here, so the addition stays within int32. Two stacks
            // of 60000 and 50000 of one item come to 110000 and fail the read.
            if (sum + count > 100000) {
                failed = true;
                return false;
            }
            sum += count;
            return true;
        });
        // walked is true after an early stop too, so failed is needed beside it; totals gathered
        // up to that point are thrown away.
        out.ok = walked && !failed;
        if (!out.ok) out.counts.clear();
    } catch (...) {
        out = {};
    }
    return out;
}

std::uint32_t find_replicated_item_by_entry_id(UObject* container, std::int32_t entry_id) {
    std::uint32_t found = 0;
    try {
        // The walk's own result is ignored: no match, a layout mismatch and a definition with item
        // id 0 all give 0.
        walk_slots(container, [&](const SlotView& slot) {
            if (slot.entry_id != entry_id) return true;
            found = catalog_item_id_of_object(slot.definition);
            return false;
        });
    } catch (...) {
        found = 0;
    }
    return found;
}

std::uint32_t find_replicated_item_by_slot(UObject* container, std::uint8_t inventory_type, std::int32_t slot_index) {
    if (inventory_type < 1 || inventory_type > 14 || slot_index < 0) return 0;
    std::uint32_t found = 0;
    try {
        // Only the first container of that inventory type counts, whether or not it holds the slot.
        bool entered = false;
        walk_slots(
            container,
            [&](const SlotView& slot) {
                if (slot.slot_index != slot_index) return true;
                found = catalog_item_id_of_object(slot.definition);
                return false;
            },
            [&](std::uint8_t type, std::int32_t slot_count) {
                if (entered) return ContainerStep::stop;
                if (type != inventory_type) return ContainerStep::skip;
                entered = true;
                // A slot index past the end stops the walk here. For index 5 a container of 6
                // slots is walked and one of 5 is not.
                return slot_count > slot_index ? ContainerStep::walk : ContainerStep::stop;
            });
    } catch (...) {
        found = 0;
    }
    return found;
}

UClass* read_struct_class_property(const void* value, const UStruct* type, std::u16string_view name) {
    try {
        if (value == nullptr || type == nullptr || !is_live_object(type)) return nullptr;
        const FProperty* p = replicated_inventory_member(type, name);
        if (p == nullptr || !p->IsA<FClassProperty>() || p->GetSize() != sizeof(UObject*)) return nullptr;
        UObject* cls = nullptr;
        std::memcpy(&cls, static_cast<const std::uint8_t*>(value) + p->GetOffset_Internal(), sizeof cls);
        // The pointer comes from raw bytes, so liveness is tested before IsA follows it.
        return is_live_object(cls) && cls->IsA(UClass::StaticClass()) ? static_cast<UClass*>(cls) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

std::optional<std::int32_t> read_struct_int32_property(const void* value, const UStruct* type, std::u16string_view name) {
    try {
        if (value == nullptr || type == nullptr || !is_live_object(type)) return std::nullopt;
        const FProperty* p = replicated_inventory_member(type, name);
        // The size has to be exactly four bytes, array dimension included, because four bytes are
        // copied below.
        if (p == nullptr || p->GetElementSize() * p->GetArrayDim() != 4) return std::nullopt;
        std::int32_t v = 0;
        std::memcpy(&v, static_cast<const std::uint8_t*>(value) + p->GetOffset_Internal(), 4);
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace VekMP
