// Text of engine values for diagnostic logs and dumps: quoted log values, full names with markers,
// optional numbers and vectors ("null" when absent), safe UTF-8 widening, indexed labels and one
// step of the transient-object census.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "modhost/unreal.hpp"

namespace VekMP {

// "..." with CR and LF as blanks and '"' and '\' escaped by a backslash.
std::u16string quote_log_value(std::u16string_view text);
// Full name of a live object, "null" for a dead one, "invalid" when the name cannot be read.
std::u16string object_full_name_or_marker(RC::Unreal::UObject* object);
// Printable UTF-16 of 1..256 bytes of valid UTF-8, empty otherwise.
std::u16string widen_utf8_text(std::string_view text);
std::u16string format_optional_u8(std::optional<std::uint8_t> value);
std::u16string format_slot_for_log(std::optional<std::int32_t> value);
// {"x":X,"y":Y,"z":Z} of an engine vector in the running width, "null" when absent.
std::u16string vector_to_json(const void* vector);

// Struct-array walker callback: labels element i as name[i] and hands it to `describe`.
struct IndexedNameContext {
    std::u16string* text = nullptr;
    const RC::Unreal::UStruct* struct_type = nullptr;
    std::u16string array_name;
    std::function<void(std::u16string& text, const void* element, const RC::Unreal::UStruct* type, std::u16string_view label)> describe;
};
void format_indexed_name(IndexedNameContext& context, const void* element, std::int32_t index);

// One step of the census of transient objects; true asks the iteration to stop.
struct ObjectCensus {
    static constexpr std::int32_t kLimit = 400;
    std::int32_t listed = 0;
    std::map<std::u16string, std::int32_t> class_counts;
    std::vector<std::u16string> filters;
    std::u16string out;
};
bool census_object_for_dump(ObjectCensus& census, RC::Unreal::UObject* object);

}  // namespace VekMP
