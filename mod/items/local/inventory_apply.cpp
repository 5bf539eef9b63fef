/*
 * Works on two separate sides of the player's inventory. apply_inventory_operation changes the
 * authoritative counts or hands a job to the port, while adjust_inventory_item_count, grant_item
 * and apply_equipment_slot call functions of the game's inventory component and leave the counts
 * alone. The component functions look up the component and the loaded class first and return false
 * when either is not ready. Armor is equipped here and read back through the port, but a weapon is
 * only queued. The port's callbacks may be unset, so each is tested before its first use, and both
 * sides report through the one stage text.
 */
#include "mod/items/local/inventory_apply.hpp"

#include <algorithm>
#include <cstdlib>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

std::u16string with_class(std::u16string_view word, std::u16string_view class_name) {
    return std::u16string(word) + std::u16string(class_name);
}

// An unset resolver, an unknown name and a class that is no longer live all end as null, so
// callers have one case to test.
UClass* live_class(const InventoryAuthorityPort& port, std::u16string_view class_name) {
    UClass* cls = port.resolve_class ? port.resolve_class(class_name) : nullptr;
    return is_live_object(cls) ? cls : nullptr;
}

// The armor index of a key: its row + 1; 0 for a key that is not an armor.
std::uint8_t armor_index_of_key(std::string_view key) {
    // The + 1 keeps 0 free for "no armor": the first row gives 1, and apply_equipment_slot takes
    // the 1 off again when it reads the row. The index has to fit in 8 bits, which limits the
    // table to 255 rows.
    for (std::size_t i = 0; i < kArmorItems.size(); ++i)
        if (kArmorItems[i].key == key) return static_cast<std::uint8_t>(i + 1);
    return 0;
}

}  // namespace

void apply_inventory_operation(InventoryAuthority& authority, const InventoryAuthorityPort& port,
                               const InventoryOperation& operation) {
    switch (operation.kind) {
    case 0: reset_inventory_sync_state(authority, port); return;
    case 3:
        // Only the "weapon" slot is acted on; any other slot of an equip operation passes without
        // effect.
        if (operation.slot == "weapon" && port.queue_weapon_control) {
            port.queue_weapon_control(operation.weapon_control_id, operation.item_key);
        }
        return;
    case 2:
        // A set count is stored as it comes (0 removes the key).
        if (operation.count == 0) {
            authority.counts.erase(operation.item_key);
        } else {
            authority.counts[operation.item_key] = operation.count;
        }
        return;
    default: {  // 1, add
        const auto at = authority.counts.find(operation.item_key);
        const std::int64_t current = at == authority.counts.end() ? 0 : at->second;
        // The sum is made in 64 bits, so a large delta cannot overflow before the clamp. 99990
        // plus 20 stops at 100000, and 3 minus 5 stops at 0.
        const std::int64_t next = std::clamp<std::int64_t>(current + operation.count, 0, kInventoryCountLimit);
        // A count of zero is kept as a missing key, as in the set case, so readers never meet a
        // stored 0 from an add.
        if (next == 0) {
            authority.counts.erase(operation.item_key);
        } else {
            authority.counts[operation.item_key] = static_cast<std::int32_t>(next);
        }
        return;
    }
    }
}

void reset_inventory_sync_state(InventoryAuthority& authority, const InventoryAuthorityPort& port) {
    authority.counts.clear();
    if (port.reset_barrier) port.reset_barrier();
    authority.stage = u"inventory-reconcile-sweep";
}

// Each candidate is tested for being live before it is returned, and a failed step falls through
// to the next source. Callers therefore only compare the result with null.
UObject* find_inventory_component(const InventoryAuthorityPort& port, UObject* character) {
    if (!is_live_object(character)) return nullptr;
    UObject* inventory = call_ufunction_returning_object(character, u"GetInventory");
    if (is_live_object(inventory)) return inventory;
    UObject* state = port.character_state ? port.character_state(character) : nullptr;
    if (!is_live_object(state)) return nullptr;
    inventory = call_ufunction_returning_object(state, u"GetInventory");
    if (is_live_object(inventory)) return inventory;
    inventory = read_object_property(state, u"InventoryComponent");
    return is_live_object(inventory) ? inventory : nullptr;
}

bool adjust_inventory_item_count(InventoryAuthority& authority, const InventoryAuthorityPort& port, UObject* character,
                                 std::string_view key, std::int32_t delta) {
    // The delta is widened before std::abs because the smallest 32-bit value has no positive
    // counterpart in 32 bits.
    if (!is_live_object(character) || key.empty() || delta == 0 || std::abs(static_cast<std::int64_t>(delta)) > kInventoryCountLimit) {
        return false;
    }
    const std::u16string_view class_name = resolve_item_class_name(key);
    if (class_name.empty()) {
        authority.stage = u"inventory-adjust-unknown-item";
        return false;
    }
    // The last argument skips the "already present" test. Without it, adding to an item the player
    // already holds would report success and add nothing.
    if (delta > 0) return grant_item(authority, port, character, class_name, delta, true);
    UObject* inventory = find_inventory_component(port, character);
    UClass* cls = live_class(port, class_name);
    if (inventory == nullptr || cls == nullptr) {
        authority.stage = u"inventory-remove-inventory-or-class-not-ready";
        return false;
    }
    // The delta is negative here and within the limit, so the negation cannot overflow: -3 removes
    // a Count of 3.
    if (!call_ufunction_object_int_params(inventory, u"RemoveItemOfClass", u"ItemClass", cls, u"Count", -delta)) {
        authority.stage = u"inventory-remove-call-failed";
        return false;
    }
    // The word tells that the call went through; the number actually removed is not read back.
    authority.stage = with_class(u"inventory-remove-ok:", class_name);
    return true;
}

bool grant_item(InventoryAuthority& authority, const InventoryAuthorityPort& port, UObject* character,
                std::u16string_view class_name, std::int32_t count, bool always) {
    if (!is_live_object(character) || class_name.empty() || count < 1 || count > kInventoryCountLimit) {
        authority.stage = u"grant-item-invalid-input";
        return false;
    }
    UObject* inventory = find_inventory_component(port, character);
    UClass* cls = live_class(port, class_name);
    if (inventory == nullptr || cls == nullptr) {
        authority.stage = u"grant-item-inventory-or-class-not-ready";
        return false;
    }
    bool has = false;
    // The test asks for one item at least and does not compare amounts: with one held, a grant of
    // 5 returns true and adds none. When the query itself cannot be made, the grant goes on to
    // add.
    if (!always && call_ufunction_object_arg_bool_result(inventory, u"HasItemOfClass", u"ItemClass", cls, has) && has) {
        authority.stage = with_class(u"grant-item-already-present:", class_name);
        return true;
    }
    if (!call_ufunction_object_int_params(inventory, u"AddItemOfClass", u"ItemClass", cls, u"Count", count)) {
        authority.stage = u"grant-item-call-failed";
        return false;
    }
    authority.stage = with_class(u"grant-item-ok:", class_name);
    return true;
}

bool apply_equipment_slot(InventoryAuthority& authority, const InventoryAuthorityPort& port, UObject* character,
                          std::string_view slot, std::string_view key) {
    if (!is_live_object(character) || (slot != "armor" && slot != "weapon")) return false;
    // The weapon leaves through the queue with control id 0, before any inventory lookup. True
    // means that the slot was accepted, not that the weapon is in the hand.
    if (slot == "weapon") {
        if (port.queue_weapon_control) port.queue_weapon_control(0, std::string(key));
        return true;
    }
    UObject* inventory = find_inventory_component(port, character);
    if (inventory == nullptr) {
        authority.stage = u"equipment-inventory-not-ready";
        return false;
    }
    // An empty key and an unknown key would both give 0, and 0 asks for the armor to be taken off.
    // The next test rejects the unknown key so that it cannot strip the player.
    const std::uint8_t wanted = key.empty() ? 0 : armor_index_of_key(key);
    if (!key.empty() && wanted == 0) return false;
    std::uint8_t worn = 0;
    // The worn armor must be readable before anything is changed, because both the early match and
    // the later confirmation depend on it.
    if (!port.equipped_armor || !port.equipped_armor(character, worn)) return false;
    if (worn == wanted) {
        authority.stage = u"armor-slot-already-matched";
        return true;
    }
    if (wanted == 0) {
        bool result = false;
        if (!call_bool_getter(inventory, u"UnequipArmor", result) || !result) return false;
        // The game's own success result is not enough: the armor is read again, and only an empty
        // slot counts as done.
        const bool confirmed = port.equipped_armor(character, worn) && worn == 0;
        authority.stage = confirmed ? u"armor-slot-confirmed-empty" : u"armor-unequip-unconfirmed";
        return confirmed;
    }
    // wanted is at least 1 here, since 0 returned above, so the index cannot go below the first
    // row.
    const std::u16string_view class_name = kArmorItems[wanted - 1].class_name;
    if (class_name.empty()) {
        authority.stage = u"equipment-unknown-item";
        return false;
    }
    UClass* cls = live_class(port, class_name);
    if (cls == nullptr) {
        authority.stage = u"equipment-class-not-ready";
        return false;
    }
    bool result = false;
    // The order of the conditions matters: the armor is read again only after the equip call
    // reported success, and worn then holds the new value instead of the one read before.
    const bool ok = call_ufunction_object_arg_bool_result(inventory, u"EquipArmorOfClass", u"Armor", cls, result) && result &&
                    port.equipped_armor(character, worn) && worn == wanted;
    authority.stage = ok ? u"equipment-equip-ok" : u"equipment-equip-failed";
    return ok;
}

}  // namespace VekMP
