// Writing engine objects by property name. Each writer finds the property in the object's class
// chain, checks that the object is live and that the property has the kind and size of the value,
// and reports with true that it wrote.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"

namespace VekMP {

bool set_byte_property_by_name(RC::Unreal::UObject* object, std::u16string_view name, std::uint8_t value);
bool set_bool_property_by_name(RC::Unreal::UObject* object, std::u16string_view name, bool value);
bool set_int_property_by_name(RC::Unreal::UObject* object, std::u16string_view name, std::int32_t value);
bool set_float_property_by_name(RC::Unreal::UObject* object, std::u16string_view name, double value);
// A vector or rotator struct in the running engine's width (floats before 5.0, doubles from 5.0).
bool set_vector_property_by_name(RC::Unreal::UObject* object, std::u16string_view name, const Vector3d& value);
bool set_pointer_property_by_name(RC::Unreal::UObject* object, std::u16string_view name, RC::Unreal::UObject* pointer);
// The engine's 8-bit colour (bytes blue, green, red, alpha); each component taken modulo 256.
bool set_color_property_by_name(RC::Unreal::UObject* object, std::u16string_view name, int red, int green, int blue, int alpha);
bool set_numeric_property_by_name(RC::Unreal::UObject* object, std::u16string_view name, double value);
bool set_text_property_by_name(RC::Unreal::UObject* object, std::u16string_view name, std::u16string_view text);
// An engine string (FString) property, written whole and read back.
bool set_string_property(RC::Unreal::UObject* object, std::u16string_view name, std::u16string_view text);
// A soft object reference: its weak pointer to the live `value` and its path text.
bool set_soft_object_property(RC::Unreal::UObject* object, std::u16string_view name, RC::Unreal::UObject* value,
                              std::u16string_view path);
// Stores key -> value in a map of engine strings (at most 256 pairs before the write).
bool set_string_map_entry(RC::Unreal::UObject* object, std::u16string_view property_name, std::u16string_view key,
                          std::u16string_view value);

// Properties of one class found by name once, for writes on many objects of that class each
// tick. The table is bound to the class of a live object; it is searched again when the object's
// class is another one or no longer the same object (its slot and serial are kept). A name the
// class lacks stays null, and a write through null fails like the write by name.
struct ClassPropertyTable {
    const RC::Unreal::UClass* cls = nullptr;
    WeakObjectHandle class_handle = 0;
    std::vector<RC::Unreal::FProperty*> properties;
};
// False when the object is not live (the table is then left as it was).
bool bind_class_properties(ClassPropertyTable& table, RC::Unreal::UObject* object, std::span<const char16_t* const> names);
// Writes through a property of a bound table on a live object of its class, with the checks of the
// writers by name.
bool write_float_property(RC::Unreal::UObject* object, RC::Unreal::FProperty* property, double value);
bool write_byte_property(RC::Unreal::UObject* object, RC::Unreal::FProperty* property, std::uint8_t value);
bool write_pointer_property(RC::Unreal::UObject* object, RC::Unreal::FProperty* property, RC::Unreal::UObject* pointer);

}  // namespace VekMP
