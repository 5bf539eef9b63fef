#pragma once
// Defensive engine access of the world policy: liveness tests, names, slot references and
// property reads, writes and calls by name. Every engine exception becomes a plain failure.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mod/world/world_policy.hpp"

namespace VekMP::Policy {

using RC::Unreal::UClass;
using RC::Unreal::UObject;

// Live, and neither a class default object nor an archetype.
bool is_live_instance(const UObject* object);
bool is_live_instance_of(const UObject* object, const UClass* cls);
UClass* find_live_class(std::u16string_view path);

// "Class /Path"; "<invalid>" for a dead object, "<name-error>" when the query throws.
std::u16string object_full_name(const UObject* object);
// The full name after its first blank, lower-cased.
std::u16string lowercase_object_path(const UObject* object);
std::string to_utf8(std::u16string_view text);

// Slot references.
struct ObjectSlot {
    UObject* object = nullptr;
    std::int32_t serial = -1;
    bool valid = false;
};
ObjectSlot read_object_slot(std::int32_t index);
// A held object with the slot's serial (allocated when the slot had none); empty when not live.
HeldObject hold_object(UObject* object);
// The object while the same object still holds the slot with that serial and is live.
UObject* resolve_held(const HeldObject& held);

// Property access by name.
std::optional<bool> policy_read_bool(UObject* object, std::u16string_view name);
std::optional<std::uint8_t> policy_read_byte(UObject* object, std::u16string_view name);
std::optional<double> policy_read_real(UObject* object, std::u16string_view name);
std::optional<std::uint64_t> policy_read_uint64(UObject* object, std::u16string_view name);
UObject* policy_read_object(UObject* object, std::u16string_view name);
std::vector<UObject*> policy_read_object_array(UObject* object, std::u16string_view name, std::int32_t limit);
bool policy_write_bool(UObject* object, std::u16string_view name, bool value);
bool policy_write_byte(UObject* object, std::u16string_view name, std::uint8_t value);
bool policy_clear_pointer(UObject* object, std::u16string_view name);
bool policy_write_uint64(UObject* object, std::u16string_view name, std::uint64_t value);
std::int32_t policy_truncate_array(UObject* object, std::u16string_view name);
bool policy_empty_array(UObject* object, std::u16string_view name);
bool policy_empty_name_array(UObject* object, std::u16string_view name);
// policy_read_bool with the property found once per class (for reads repeated on many objects).
std::optional<bool> policy_read_kept_bool(UObject* object, std::u16string_view name);
std::optional<bool> policy_call_bool_getter(UObject* object, std::u16string_view function);
bool policy_call_with_bools(UObject* object, std::u16string_view function,
                            std::initializer_list<std::pair<std::u16string_view, bool>> parameters);

// Actor operations.
bool destroy_actor(UObject* actor);
bool quarantine_actor(UObject* actor);

}  // namespace VekMP::Policy
