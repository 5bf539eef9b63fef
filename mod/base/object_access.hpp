#pragma once
// Small liveness, handle and name helpers of the mod object's own code over the host's object
// array. Every one catches what the host throws or faults, and answers "not live", 0 or empty.

#include <cstdint>
#include <string>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP::ObjectAccess {

bool is_live(const RC::Unreal::UObject* object);
// Index in the low half, serial number (allocated when missing) in the high half; 0 on failure.
std::uint64_t make_handle(const RC::Unreal::UObject* object);
// The live object of a handle whose serial still matches (no serial: by index alone), else null.
RC::Unreal::UObject* resolve_handle(std::uint64_t handle);
std::u16string full_name(const RC::Unreal::UObject* object);
bool is_actor(const RC::Unreal::UObject* object);
// The handle resolves to this live object and its full name is still the expected one.
bool handle_matches_name(const RC::Unreal::UObject* object, std::uint64_t handle, std::u16string_view full_name);
std::u16string ascii_lower(std::u16string_view text);

}  // namespace VekMP::ObjectAccess
