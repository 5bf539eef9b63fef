// Walks of engine arrays known only by name, for diagnostic dumps. Each walk writes one status
// line (label + suffix) to the diagnostic text and visits at most `limit` elements: the count is
// read again before every element and the walk stops at the limit even if the count grows.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "mod/base/text.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"

namespace VekMP {

namespace engine_detail {

inline std::u16string decimal(std::int64_t value) {
    std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

struct ArrayHeader {
    std::uint8_t* data;
    std::int32_t count;
};
inline ArrayHeader read_array_header(const void* value) {
    ArrayHeader h{};
    std::memcpy(&h.data, value, sizeof(h.data));
    std::memcpy(&h.count, static_cast<const std::uint8_t*>(value) + 8, sizeof(h.count));
    return h;
}

}  // namespace engine_detail

// Visits the live objects of an array-of-objects property; the visitor is called as
// visit(context, object, index). Returns the count read after the walk, 0 when it did not run.
template <class Context, class Visitor>
std::int32_t walk_object_array(std::u16string& text, RC::Unreal::UObject* container, std::u16string_view property_name,
                               std::u16string_view label, std::int32_t limit, Context& context, Visitor&& visit) {
    using namespace RC::Unreal;
    using engine_detail::decimal;
    FProperty* property = find_class_property_checked(container, property_name);
    auto* array = CastField<FArrayProperty>(property);
    if (array == nullptr) {
        append_capped_line(text, std::u16string(label) + u" array-unavailable");
        return 0;
    }
    auto* inner = CastField<FObjectPropertyBase>(array->GetInner());
    if (inner == nullptr) {
        append_capped_line(text, std::u16string(label) + u" inner-rejected");
        return 0;
    }
    const void* value = array->ContainerPtrToValuePtr<void>(container);
    std::int32_t count = engine_detail::read_array_header(value).count;
    if (count < 0 || count > limit) {
        append_capped_line(text, std::u16string(label) + u" count-rejected=" + decimal(count));
        return 0;
    }
    append_capped_line(text, std::u16string(label) + u" count=" + decimal(count));
    std::int32_t stride = inner->GetElementSize() * inner->GetArrayDim();
    for (std::int32_t index = 0; index < limit; ++index) {
        if (!is_live_object(container)) break;
        auto header = engine_detail::read_array_header(value);
        count = header.count;
        if (index >= count) break;
        if (header.data == nullptr) continue;
        UObject* element = inner->GetObjectPropertyValue(header.data + static_cast<std::size_t>(index) * stride);
        if (is_live_object(element)) visit(context, element, index);
    }
    return is_live_object(container) ? engine_detail::read_array_header(value).count : 0;
}

// Visits the elements of an array-of-structs property inside container bytes; the visitor is
// called as visit(context, element_address, index).
template <class Context, class Visitor>
void walk_struct_array(std::u16string& text, void* container, const RC::Unreal::FProperty* property, std::int64_t container_length,
                       const RC::Unreal::UStruct* expected_struct, std::u16string_view label, std::int32_t limit, Context& context,
                       Visitor&& visit) {
    using namespace RC::Unreal;
    using engine_detail::decimal;
    const auto* array = CastField<FArrayProperty>(property);
    if (container == nullptr || expected_struct == nullptr || !property_fits_in_buffer(property, container_length) || array == nullptr) {
        append_capped_line(text, std::u16string(label) + u" struct-array-unavailable");
        return;
    }
    const FProperty* inner = array->GetInner();
    if (inner == nullptr || !inner->IsA<FStructProperty>() || inner->GetElementSize() * inner->GetArrayDim() != expected_struct->GetPropertiesSize()) {
        append_capped_line(text, std::u16string(label) + u" stride-rejected");
        return;
    }
    const void* value = static_cast<std::uint8_t*>(container) + property->GetOffset_Internal();
    std::int32_t count = engine_detail::read_array_header(value).count;
    if (count < 0 || count > limit) {
        append_capped_line(text, std::u16string(label) + u" count-rejected=" + decimal(count));
        return;
    }
    append_capped_line(text, std::u16string(label) + u" count=" + decimal(count));
    std::int32_t stride = inner->GetElementSize() * inner->GetArrayDim();
    for (std::int32_t index = 0; index < limit; ++index) {
        auto header = engine_detail::read_array_header(value);
        if (index >= header.count) break;
        if (header.data == nullptr) continue;
        visit(context, static_cast<void*>(header.data + static_cast<std::size_t>(index) * stride), index);
    }
}

// The named instances of the dumps, each with its array and limit:
// "m_DataModules" of a character's data module component (128, the locomotion module's values),
std::int32_t visit_data_modules_array(std::u16string& text, RC::Unreal::UObject* component, std::u16string_view label);
// "ModifierList" of a camera manager (64, each modifier's state and scalar properties),
std::int32_t visit_camera_modifier_list(std::u16string& text, RC::Unreal::UObject* camera_manager, std::u16string_view label);
// a gameplay effect spec array of a mount component (64, each element described as label[i]).
using StructElementDescriber =
    std::function<void(std::u16string& text, const void* element, const RC::Unreal::UStruct* type, std::u16string_view label)>;
void visit_mount_struct_array(std::u16string& text, void* container, const RC::Unreal::FProperty* property, std::int64_t container_length,
                              const RC::Unreal::UStruct* element_struct, std::u16string_view label, const StructElementDescriber& describe);

}  // namespace VekMP
