// Text of engine values for diagnostic logs and dumps: quoted log values, object names with
// markers, optional numbers and vectors ("null" when absent), safe UTF-8 conversion and indexed
// labels.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mod/engine/engine_properties.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

// "..." with CR and LF as blanks and '"' and '\' escaped by a backslash.
std::u16string quote_log_value(std::u16string_view text);

// The object's full name while it is live; "null" when it is not (or none); "invalid" when reading
// the name fails.
std::u16string object_full_name_or_marker(const RC::Unreal::UObject* object);

// The text as printable UTF-16; empty when it is not valid UTF-8, longer than 256 bytes or holds a
// control character or DEL.
std::u16string widen_utf8_text(std::string_view text);

// Decimal, or "null" when absent.
std::u16string format_optional_u8(std::optional<std::uint8_t> value);
std::u16string format_slot_for_log(std::optional<std::int32_t> value);
// Stream notation (six significant digits), or "null" when absent or not finite.
std::u16string format_optional_double(std::optional<double> value);

// {"x":X,"y":Y,"z":Z} without blanks, each component in stream notation (six significant digits;
// null when not finite), or "null" when absent. The vector is read in the engine's width
// (`read_vector3d_property`).
std::u16string vector_to_json(const std::optional<Vector3d>& vector);

// Struct-array walker callback: labels element i as name[i] and hands it to `describe`.
struct IndexedNameContext {
    std::u16string* text = nullptr;
    const RC::Unreal::UStruct* struct_type = nullptr;
    std::u16string array_name;
    std::function<void(std::u16string& text, const void* element, const RC::Unreal::UStruct* type, std::u16string_view label)> describe;
};
void format_indexed_name(IndexedNameContext& context, const void* element, std::int32_t index);

}  // namespace VekMP
