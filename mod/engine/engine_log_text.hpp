// Text of engine values for diagnostic logs and dumps: quoted log values and indexed labels.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "modhost/unreal.hpp"

namespace VekMP {

// "..." with CR and LF as blanks and '"' and '\' escaped by a backslash.
std::u16string quote_log_value(std::u16string_view text);

// Struct-array walker callback: labels element i as name[i] and hands it to `describe`.
struct IndexedNameContext {
    std::u16string* text = nullptr;
    const RC::Unreal::UStruct* struct_type = nullptr;
    std::u16string array_name;
    std::function<void(std::u16string& text, const void* element, const RC::Unreal::UStruct* type, std::u16string_view label)> describe;
};
void format_indexed_name(IndexedNameContext& context, const void* element, std::int32_t index);

}  // namespace VekMP
