#pragma once
// JSON text built from reflected engine objects, and the string escaper every JSON text of the
// world policy uses.

#include <optional>
#include <string>
#include <string_view>

namespace RC::Unreal {
class FProperty;
class UObject;
class UClass;
}  // namespace RC::Unreal

namespace VekMP {

// The content of a JSON string: tab, line feed, carriage return, quote and backslash escaped,
// other characters below 32 dropped, everything else copied.
std::u16string escape_json_text(std::u16string_view text);

// The JSON value of one property inside the block that holds it (object or struct memory).
std::optional<std::u16string> format_scalar_property_json(const RC::Unreal::FProperty* property, const void* block);
const char* property_type_label(const RC::Unreal::FProperty* property);
std::u16string dump_object_state_json(RC::Unreal::UObject* object);
std::u16string dump_name_int_map_json(RC::Unreal::UObject* object, const RC::Unreal::FProperty* map_property);
bool is_map_layout_consistent(const RC::Unreal::FProperty* map_property);
std::u16string dump_class_schema_json(RC::Unreal::UClass* cls);
std::u16string dump_struct_fields_json(RC::Unreal::UObject* object, const RC::Unreal::FProperty* struct_property);

}  // namespace VekMP
