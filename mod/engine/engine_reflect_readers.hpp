// Small guarded readers in front of raw engine memory: vector components in the engine's width,
// struct members of parameter blocks, byte and 32-bit getters, bool properties and bool setters,
// live lookups by handle and name, event arguments and colour decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mod/engine/engine_objects.hpp"
#include "modhost/unreal.hpp"
#include "protocol/script_value.hpp"

namespace VekMP {

// Component 0, 1 or 2 of an engine vector in memory: float below 5.0, double from 5.0.
double read_vector_x(const void* vector);
double read_vector_y(const void* vector);
double read_vector_z(const void* vector);

// The byte property `name` of a struct instance of `struct_type`; 0 when absent, not a byte
// property or outside the struct.
std::uint8_t read_montage_info_byte(const RC::Unreal::UStruct* struct_type, const void* instance, std::u16string_view name);

struct Int32GetterCall {
    RC::Unreal::UObject* target = nullptr;
    RC::Unreal::UFunction* function = nullptr;
    std::int32_t block_size = 0;
    const RC::Unreal::FProperty* input = nullptr;
    std::int32_t input_size = 0;
    const RC::Unreal::FProperty* return_value = nullptr;
};
// Runs a one-argument getter and reads its non-negative 32-bit return value. Absent when the
// call fails, a property does not lie inside the block or the return value is not 4 bytes.
std::optional<std::int32_t> call_int32_getter(const Int32GetterCall& call, const void* input);

// A one-byte getter's "ReturnValue" when it is 0..4.
std::optional<std::uint8_t> read_enum_function_result(RC::Unreal::UObject* object, std::u16string_view function_name);

// The live object stored in the object property `name` of a live object, or null.
RC::Unreal::UObject* find_object_property_live(RC::Unreal::UObject* object, std::u16string_view name);

// Each component finite and within +-1,000,000.
bool is_finite_bounded_vector(double x, double y, double z);

// The remembered object is still this object: the handle resolves to it, it is live and its full
// name is the expected (non-empty) one.
bool object_handle_matches_name(RC::Unreal::UObject* object, WeakObjectHandle handle, std::u16string_view full_name);
// The object the handle resolves to when it matches the name and lies in the world; else null.
RC::Unreal::UObject* resolve_live_object_in_world(RC::Unreal::UObject* world, WeakObjectHandle handle,
                                                  std::u16string_view full_name);
// As above, and an actor; the world test is skipped without a world.
RC::Unreal::UObject* resolve_live_actor_in_world(RC::Unreal::UObject* world, WeakObjectHandle handle,
                                                 std::u16string_view full_name);
// Loads (and roots) the asset at a path whose bytes are taken one to one as characters.
RC::Unreal::UObject* load_object_by_narrow_path(std::string_view path);

// Event arguments of a server script event.
std::optional<std::int64_t> event_arg_integer(const ScriptValueList& arguments, std::size_t index);
std::optional<bool> event_arg_bool(const ScriptValueList& arguments, std::size_t index);

// sRGB decoding of the low 8 bits of `value`.
float srgb_byte_to_linear(std::uint32_t value);

// A bool property of the object's class: present and true when any bit of its field mask is set.
std::optional<bool> read_bool_property(RC::Unreal::UObject* object, std::u16string_view name);
// Calls a script function whose parameter `parameter` is a single bool.
bool call_bool_setter_ufunction(RC::Unreal::UObject* object, std::u16string_view function_name,
                                std::u16string_view parameter, bool value);

}  // namespace VekMP
