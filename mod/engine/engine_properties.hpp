// Reading engine objects by property name. Every reader checks that the object is live and that
// the property found has the kind and size of the value it reads before touching memory; a
// missing or mismatched property, a dead object and a host exception all read as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "modhost/unreal.hpp"

namespace VekMP {

struct Vector3d {
    double x = 0, y = 0, z = 0;
};

// True when the property is a single element of 1..length bytes lying wholly inside a buffer of
// `length` (1..65536) bytes.
bool property_fits_in_buffer(const RC::Unreal::FProperty* property, std::int64_t length);

// Bytes of a soft object value: FSoftObjectPath::StaticSize() + 8; throws
// "Unsupported soft object path layout" for a StaticSize outside 1..40.
std::int32_t soft_object_path_slot_size();
// Value address of a soft object property of that name whose size matches the slot size, or null.
void* soft_object_property_value_ptr(RC::Unreal::UObject* object, std::u16string_view name);

// A bool property of that name by its field mask; absent when there is none or it is not a bool.
std::optional<bool> read_bool_property_value(RC::Unreal::UObject* object, std::u16string_view name);
std::optional<std::uint8_t> read_byte_property(RC::Unreal::UObject* object, std::u16string_view name);
std::optional<std::int32_t> read_int_property(RC::Unreal::UObject* object, std::u16string_view name);
std::optional<double> read_float_property(RC::Unreal::UObject* object, std::u16string_view name);
// A vector or rotator struct: three doubles from engine 5.0, three floats (widened) before.
std::optional<Vector3d> read_vector3d_property(RC::Unreal::UObject* object, std::u16string_view name);
// The same read of a property already found on the object's class.
std::optional<Vector3d> read_vector3d_value(RC::Unreal::FProperty* property, RC::Unreal::UObject* object);
std::optional<std::u16string> read_string_property(RC::Unreal::UObject* object, std::u16string_view name);
std::optional<std::int32_t> read_array_property_count(RC::Unreal::UObject* object, std::u16string_view name);
bool has_property_value(RC::Unreal::UObject* object, std::u16string_view name);

// The stored object pointer of an object (or class) property, unproved.
RC::Unreal::UObject* read_object_property(RC::Unreal::UObject* object, std::u16string_view name);
RC::Unreal::UObject* get_object_property_by_name(RC::Unreal::UObject* object, std::u16string_view name);
RC::Unreal::UClass* get_class_property_by_name(RC::Unreal::UObject* object, std::u16string_view name);
RC::Unreal::UObject* resolve_weak_object_property(RC::Unreal::UObject* object, std::u16string_view name);
std::optional<std::u16string> read_soft_object_path_property(RC::Unreal::UObject* object, std::u16string_view name);

RC::Unreal::FProperty* find_class_property_checked(RC::Unreal::UObject* object, std::u16string_view name);
void* struct_property_data(void* container, const RC::Unreal::FProperty* property, std::int64_t container_length,
                           const RC::Unreal::UStruct* expected_struct);
bool property_values_identical(RC::Unreal::UObject* a, RC::Unreal::UObject* b, std::u16string_view name);

// Destroys a temporary struct value on scope exit once `initialised` is set.
class StructBufferGuard {
public:
    StructBufferGuard(bool& initialised, const RC::Unreal::UStruct*& type, void*& buffer)
        : initialised_(initialised), type_(type), buffer_(buffer) {}
    StructBufferGuard(const StructBufferGuard&) = delete;
    StructBufferGuard& operator=(const StructBufferGuard&) = delete;
    ~StructBufferGuard() { destroy_struct_buffer(*this); }
    friend void destroy_struct_buffer(StructBufferGuard& guard);

private:
    bool& initialised_;
    const RC::Unreal::UStruct*& type_;
    void*& buffer_;
};

// Property lookup by name in the object's class chain (null for a null object or empty name).
RC::Unreal::FProperty* find_property_in_chain(RC::Unreal::UObject* object, std::u16string_view name);

}  // namespace VekMP
