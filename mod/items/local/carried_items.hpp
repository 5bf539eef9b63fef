// The two carry-component pieces of the weapon clear: the capture of exactly what the character
// visibly carries as weapons (inventory types 3 and 4, carry slot 3), so a later step can check
// nothing changed and release precisely those items, and the release of one captured item through
// the carry component's own multicast function, whose parameters are checked first.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "mod/engine/engine_objects.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct CapturedCarrySlot {
    bool present = false;
    std::int32_t slot_id = 0;
    std::uint8_t carry_slot = 0;  // 3 when present
};

// The clear-capture fields of a weapon control operation.
struct CarryClearCapture {
    std::uint64_t operation_id = 0;               // read for the log
    std::array<std::string, 2> expected_keys;     // item keys expected in inventory types 3 and 4
    std::array<CapturedCarrySlot, 2> slots;       // inventory types 3 and 4
    bool captured = false;
    WeakObjectHandle carry_handle = 0;
    std::u16string carry_name;
};

// What the log line shows of each inventory type's current visual: whether it was readable, the
// visual's and its "Item"'s full names (empty: none).
struct CarryVisualReport {
    bool readable = false;
    std::u16string visual, item;
};
using CarryVisualReader = CarryVisualReport (*)(RC::Unreal::UObject* character, std::uint8_t inventory_type);

// Fills the capture from the character's carry component; false on any unexpected layout, a
// conflict between attached weapons or more than 64 attached items. `log` gets the
// "event=clear-capture" line on success.
bool capture_carried_item(RC::Unreal::UObject* character, CarryClearCapture& capture, const std::string& key_type3,
                          const std::string& key_type4, std::string& log, CarryVisualReader visual_reader = nullptr);
// Calls the carry component's "Multicast_UnAttachVisual" for one captured item (forced, not
// locally predicted); false without calling when anything does not fit.
bool call_unattach_visual(RC::Unreal::UObject* carry, std::uint8_t inventory_type, const CapturedCarrySlot& slot);

}  // namespace VekMP
