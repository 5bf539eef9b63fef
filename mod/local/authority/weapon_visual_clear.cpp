/*
 * Takes a weapon's attached visual off the character in small steps, one per call, with the
 * request's clearStage as the record of progress. step_weapon_visual_clear first makes sure that
 * the carry component is still the captured one, then detaches type 3 and type 4, issues the two
 * refresh calls, and from stage 4 on polls get_inventory_item_visual until both slots are empty.
 * The caller has to keep calling while the result is false, and tells a failure from mere progress
 * by the `failure` text.
 */
#include "mod/local/authority/weapon_visual_clear.hpp"

#include <cstring>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/local/authority/weapon_control.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Accepts a byte or enum passed by value. Output and reference parameters are ruled out because
// the caller writes the inventory type as a plain input byte.
bool one_byte_input(const FProperty* p) {
    if (p->GetElementSize() != 1 || p->HasAnyPropertyFlags(CPF_OutParm | CPF_ReferenceParm)) return false;
    auto* property = const_cast<FProperty*>(p);
    return CastField<FByteProperty>(property) != nullptr || CastField<FEnumProperty>(property) != nullptr;
}

}  // namespace

bool get_inventory_item_visual(UObject* carry, std::uint8_t inventory_type, UObject*& visual) {
    visual = nullptr;
    if (inventory_type != 3 && inventory_type != 4) return false;
    try {
        if (!is_live_object(carry)) return false;
        UFunction* function = carry->GetFunctionByNameInChain(u"GetInventoryItemVisual");
        if (function == nullptr || !is_live_object(function)) return false;
        const std::int32_t size = function->GetParmsSize();
        if (size < 1 || size > 64) return false;
        const FProperty* input = nullptr;
        const FProperty* ret = nullptr;
        for (FProperty* p = first_function_property(function); p != nullptr; p = next_function_property(p)) {
            if (!p->HasAnyPropertyFlags(CPF_Parm)) continue;
            const std::int32_t offset = p->GetOffset_Internal();
            // Each parameter must be a single element inside the block, since the input byte and
            // the returned pointer are accessed by raw offset.
            if (p->GetArrayDim() != 1 || offset < 0 || offset + p->GetElementSize() > size) return false;
            if (p->HasAnyPropertyFlags(CPF_ReturnParm)) {
                if (ret != nullptr || p->GetElementSize() != 8 || CastField<FObjectProperty>(p) == nullptr) return false;
                ret = p;
            } else {
                if (input != nullptr || !one_byte_input(p)) return false;
                input = p;
            }
        }
        if (input == nullptr || ret == nullptr) return false;
        std::vector<std::uint8_t> block(static_cast<std::size_t>(size), 0);
        block[static_cast<std::size_t>(input->GetOffset_Internal())] = inventory_type;
        if (!try_process_event(carry, function, block.data())) return false;
        UObject* object = nullptr;
        std::memcpy(&object, block.data() + ret->GetOffset_Internal(), sizeof object);
        // Null passes as an empty slot, while a stale object fails, so that the clear does not
        // take a dying visual for a finished one.
        if (object != nullptr && !is_live_object(object)) return false;
        visual = object;
        return true;
    } catch (...) {
        visual = nullptr;
        return false;
    }
}

bool step_weapon_visual_clear(UObject* pawn, UObject* inventory, WeaponControlRequest& r, std::string& failure) {
    UObject* carry = read_object_property(pawn, u"m_CarryComponent");
    if (!is_live_object(carry)) {
        failure = "weapon-carry-unavailable";
        return false;
    }
    const CarryClearCapture& capture = r.capture;
    // The captured attachments belong to one component, so they must not be applied to another.
    // Both the handle and the full name are compared on each call, because the component can be
    // replaced between steps.
    if (!capture.captured || resolve_weak_object_handle(capture.carry_handle) != carry || carry->GetFullName() != capture.carry_name) {
        failure = "weapon-carry-changed";
        return false;
    }
    if (r.clearStage <= 1) {
        // Stage 0 handles type 3 with slots[0] and expected_keys[0]; stage 1 handles type 4 with
        // index 1.
        const std::uint8_t type = static_cast<std::uint8_t>(3 + r.clearStage);
        UObject* visual = nullptr;
        if (!get_inventory_item_visual(carry, type, visual)) {
            failure = "weapon-visual-readback-unavailable";
            return false;
        }
        // Advanced after the read-back but before the detach: an unreadable slot leaves the stage
        // as it was, while a detach that fails is not issued again by the next call.
        ++r.clearStage;
        const CapturedCarrySlot& slot = capture.slots[type - 3];
        const std::string& key = capture.expected_keys[type - 3];
        // The captured attachment is preferred. Without one, the expected key names the item class
        // to detach through the inventory. With neither, a visual that is still there cannot be
        // addressed and is a failure, and an empty slot needs no work.
        if (slot.present) {
            if (!call_unattach_visual(carry, type, slot)) failure = "weapon-attachment-detach-unavailable";
        } else if (!key.empty()) {
            UClass* cls = resolve_prefixed_class(resolve_item_class_name(key), true);
            if (!is_live_object(cls) ||
                !call_ufunction_with_object_param(inventory, u"DetachVisualItemOfKindWithoutAnimation", u"ItemKind", cls))
                failure = "weapon-visual-detach-unavailable";
        } else if (visual != nullptr) {
            failure = "weapon-attachment-address-unavailable";
        }
        return false;
    }
    if (r.clearStage <= 3) {
        const char16_t* function = r.clearStage == 2 ? u"Multicast_DetachAmmo" : u"ReAttachIfNeeded";
        ++r.clearStage;
        if (!call_with_locally_predicted_false(carry, function)) failure = "weapon-visual-refresh-unavailable";
        return false;
    }
    for (std::uint8_t type : {std::uint8_t{3}, std::uint8_t{4}}) {
        UObject* visual = nullptr;
        if (!get_inventory_item_visual(carry, type, visual)) {
            failure = "weapon-visual-readback-unavailable";
            return false;
        }
        // A slot that is still occupied is not a failure: the stage stays at 4 and the next call
        // looks again.
        if (visual != nullptr) return false;
    }
    return true;
}

}  // namespace VekMP
