/*
 * Records which weapons a character has attached and detaches one of them through a reflected
 * engine call. The capture walks from the character to its carry component, checks the layout of
 * the attached-item array before reading raw bytes, then fills the capture and a log line. The
 * release takes one captured slot and fills the parameter block by parameter name. Both refuse on
 * the first thing that does not fit and turn exceptions into false, so the capture has to succeed
 * before its slots are of use to the release.
 */
#include "mod/items/local/carried_items.hpp"

#include <cstring>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_mount_diagnostics.hpp"
#include "mod/engine/engine_properties.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

std::string narrow(std::u16string_view text) {
    std::string out;
    // Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair becomes two.
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

bool one_byte_enum_or_byte(const FProperty* p) {
    // The size check matters because callers read or write the value as one raw byte.
    return p != nullptr && p->GetElementSize() == 1 && (CastField<FByteProperty>(const_cast<FProperty*>(p)) != nullptr ||
                                                       CastField<FEnumProperty>(const_cast<FProperty*>(p)) != nullptr);
}

// A member inside an element of `element_size` bytes, single, at a non-negative offset.
bool member_fits(const FProperty* p, std::int32_t element_size) {
    if (p == nullptr || p->GetArrayDim() != 1) return false;
    const std::int32_t offset = p->GetOffset_Internal();
    return offset >= 0 && offset + p->GetElementSize() <= element_size;
}

}  // namespace

bool capture_carried_item(UObject* character, CarryClearCapture& capture, const std::string& key3, const std::string& key4,
                          std::string& log, CarryVisualReader visual_reader) {
    try {
        if (!is_live_object(character)) return false;
        UObject* carry = read_object_property(character, u"m_CarryComponent");
        if (!is_live_object(carry)) return false;
        auto* array = CastField<FArrayProperty>(find_property_in_chain(carry, u"m_MapOfAttachedItems"));
        auto* inner = array != nullptr ? CastField<FStructProperty>(array->GetInner()) : nullptr;
        if (inner == nullptr || inner->GetElementSize() <= 0 || array->GetArrayDim() != 1) return false;
        UScriptStruct* attached = find_script_struct(u"/Script/Vek.AttachedItem");
        // Member offsets are looked up on this struct but applied to the array's elements, so the
        // two must be the same type.
        if (attached == nullptr || inner->GetStruct() != attached) return false;
        const std::int32_t element_size = inner->GetElementSize();
        const FProperty* inv_type = attached->FindPropertyByName(FName(u"m_ItemInvType", FNAME_Add));
        const FProperty* inv_slot = attached->FindPropertyByName(FName(u"m_ItemInvSlot", FNAME_Add));
        const FProperty* carry_slot = attached->FindPropertyByName(FName(u"m_ItemCarrySlot", FNAME_Add));
        if (!member_fits(inv_type, element_size) || !member_fits(inv_slot, element_size) || !member_fits(carry_slot, element_size)) {
            return false;
        }
        if (!one_byte_enum_or_byte(inv_type) || !one_byte_enum_or_byte(carry_slot)) return false;
        // The slot id is copied as four raw bytes below, so any other width or kind is refused.
        if (CastField<FIntProperty>(const_cast<FProperty*>(inv_slot)) == nullptr || inv_slot->GetElementSize() != 4) return false;

        const auto* value = reinterpret_cast<const std::uint8_t*>(carry) + array->GetOffset_Internal();
        const std::uint8_t* data = nullptr;
        std::int32_t count = 0;
        // The engine array starts with its data pointer, followed by the element count at byte 8.
        std::memcpy(&data, value, sizeof data);
        std::memcpy(&count, value + 8, sizeof count);
        // An empty array passes and yields a capture with both slots absent; a negative or
        // oversized count is taken as a wrong layout.
        if (count < 0 || count > 64) return false;
        if (count > 0 && data == nullptr) return false;
        std::array<CapturedCarrySlot, 2> slots{};
        for (std::int32_t i = 0; i < count; ++i) {
            const std::uint8_t* element = data + static_cast<std::size_t>(i) * element_size;
            const std::uint8_t type = element[inv_type->GetOffset_Internal()];
            if (type != 3 && type != 4) continue;
            const std::uint8_t cslot = element[carry_slot->GetOffset_Internal()];
            std::int32_t slot_id = 0;
            std::memcpy(&slot_id, element + inv_slot->GetOffset_Internal(), 4);
            // A weapon attached anywhere but carry slot 3 fails the whole capture, since leaving
            // it out would make the record incomplete.
            if (cslot != 3 || slot_id < 0) return false;
            // Type 3 goes to slots[0] and type 4 to slots[1]. Repeats of one weapon are accepted:
            // ids 5 and 5 for type 3 pass, 5 and 6 return false.
            CapturedCarrySlot& s = slots[type - 3];
            if (s.present && (s.slot_id != slot_id || s.carry_slot != cslot)) return false;
            s = {true, slot_id, cslot};
        }
        const WeakObjectHandle handle = make_weak_object_handle(carry);
        if (handle == 0) return false;
        // The capture is written from here on, so a check that failed above has left it as it was.
        // The expected keys are stored without being compared.
        capture.carry_handle = handle;
        capture.carry_name = carry->GetFullName();
        capture.slots = slots;
        capture.expected_keys = {key3, key4};
        capture.captured = true;

        log = "event=clear-capture id=" + std::to_string(capture.operation_id) + " carry=\"" + narrow(capture.carry_name) + "\"";
        for (std::uint8_t type : {std::uint8_t{3}, std::uint8_t{4}}) {
            const CapturedCarrySlot& s = slots[type - 3];
            // Without a reader the report stays at its defaults, and the log shows readable=0 and
            // "null" for both names.
            const CarryVisualReport visual = visual_reader != nullptr ? visual_reader(character, type) : CarryVisualReport{};
            log += " inv=" + std::to_string(type) + " captured=" + (s.present ? "1" : "0") + " slotId=" + std::to_string(s.slot_id) +
                   " carrySlot=" + std::to_string(s.carry_slot) + " readable=" + (visual.readable ? "1" : "0") + " visual=\"" +
                   (visual.visual.empty() ? std::string("null") : narrow(visual.visual)) + "\" Item=\"" +
                   (visual.item.empty() ? std::string("null") : narrow(visual.item)) + "\"";
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool call_unattach_visual(UObject* carry, std::uint8_t inventory_type, const CapturedCarrySlot& slot) {
    try {
        if (!is_live_object(carry) || (inventory_type != 3 && inventory_type != 4) || !slot.present || slot.carry_slot != 3 ||
            slot.slot_id < 0) {
            return false;
        }
        UFunction* function = carry->GetFunctionByNameInChain(u"Multicast_UnAttachVisual");
        if (function == nullptr || !is_live_object(function)) return false;
        const std::int32_t size = function->GetParmsSize();
        if (size < 1 || size > 64) return false;
        std::vector<std::uint8_t> block(static_cast<std::size_t>(size), 0);
        bool filled[5] = {false, false, false, false, false};
        for (FProperty* p = first_function_property(function); p != nullptr; p = next_function_property(p)) {
            // A function's local variables are in the same property list but are not parameters
            // for the caller to fill.
            if (!p->HasAnyPropertyFlags(CPF_Parm)) continue;
            if (p->HasAnyPropertyFlags(CPF_OutParm | CPF_ReturnParm | CPF_ReferenceParm) || p->GetArrayDim() != 1) return false;
            const std::int32_t offset = p->GetOffset_Internal();
            if (offset < 0 || offset + p->GetElementSize() > size) return false;
            const std::u16string name = p->GetName();
            std::uint8_t* at = block.data() + offset;
            int index = -1;
            if (name == u"carrySlot" && one_byte_enum_or_byte(p)) {
                index = 0;
                *at = slot.carry_slot;
            } else if (name == u"invType" && one_byte_enum_or_byte(p)) {
                index = 1;
                *at = inventory_type;
            } else if (name == u"SlotId" && CastField<FIntProperty>(p) != nullptr && p->GetElementSize() == 4) {
                index = 2;
                std::memcpy(at, &slot.slot_id, 4);
            } else if (name == u"locallyPredicted" || name == u"forced") {
                auto* flag = CastField<FBoolProperty>(p);
                if (flag == nullptr) return false;
                index = name == u"forced" ? 4 : 3;
                // Set through the property because a bool may occupy a single bit; index 4 is
                // forced and gets true, index 3 gets false.
                flag->SetPropertyValue(at, index == 4);
            } else {
                return false;
            }
            if (filled[index]) return false;
            filled[index] = true;
        }
        // The parameters must be exactly these five, each once: an unknown name, a repeat or a gap
        // ends the attempt before the engine is called.
        for (bool f : filled)
            if (!f) return false;
        return try_process_event(carry, function, block.data());
    } catch (...) {
        return false;
    }
}

}  // namespace VekMP
