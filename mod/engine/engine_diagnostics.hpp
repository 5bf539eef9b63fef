// Text of reflected values for the diagnostic dumps, element describers for the array walkers,
// function parameter listings, trajectory JSON and the escapers for JSON and trace lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modhost/unreal.hpp"

namespace VekMP {

// A float or double as a property value text: "%f", or "NONFINITE".
std::u16string real_value_text(double v);

// "true"/"false", "%f" or "NONFINITE", decimal integers, names, full names of objects, and
// "unavailable" (no property, or one outside the container) or "not-scalar" for everything else.
std::u16string property_value_text(const void* data, const RC::Unreal::FProperty* property, std::int64_t length);

// Two lines: "<label> object=<full name>", then "<label> <name>=<value>..." for a live object.
void format_object_property_dump(std::u16string& text, RC::Unreal::UObject* object, std::u16string_view label,
                                 const std::vector<std::u16string>& names);

// True for a live object (not a class default or archetype) whose class or one of its first 32
// super classes has exactly this path.
bool is_object_of_class_path(RC::Unreal::UObject* object, std::u16string_view class_path);

struct WalkerTextContext {
    std::u16string* text = nullptr;
    std::u16string label;
};
void dump_locomotion_data_module(WalkerTextContext& context, RC::Unreal::UObject* object, std::int32_t index);
void describe_camera_modifiers(WalkerTextContext& context, RC::Unreal::UObject* modifier, std::int32_t index);

struct ActiveEffectContext {
    const RC::Unreal::UStruct* element_struct = nullptr;
    const RC::Unreal::UStruct* spec_struct = nullptr;
    std::u16string* text = nullptr;
    std::u16string label;
    // Describes one gameplay effect spec (null when the element has none) under a label.
    std::function<void(const void* spec, const RC::Unreal::UStruct* spec_struct, std::u16string_view label)> describe_spec;
};
void describe_active_gameplay_effect(ActiveEffectContext& context, void* element, std::int32_t index);

// Lists a script function's parameters to the mount diagnostics log.
void describe_function_entry_parameters(RC::Unreal::UObject* object, std::u16string_view function_name);

std::optional<std::u16string> format_trajectory_points_json(RC::Unreal::UObject* object, std::u16string_view name);

std::u16string escape_trace_text(const char16_t* text, std::size_t length);

}  // namespace VekMP
