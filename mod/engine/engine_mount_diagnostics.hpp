// Diagnostic writers of the mount logs that the riding and ability diagnostics share: the riding
// keyword test, a class's riding-related function signatures and properties, and the tags of a
// gameplay tag container. Every line goes to the mount diagnostics log; nothing here throws.
#pragma once

#include <cstdint>
#include <string_view>

#include "modhost/unreal.hpp"

namespace VekMP {

// The name, lower-cased, contains "mount", "riding", "ride", "saddle" or "possess".
bool is_mount_keyword(std::u16string_view name);

// "stage=class path=", then the functions of the class chain (all, or only those with a riding
// keyword; at most 512) with their parameters, then the riding-keyword properties (at most 512).
void log_ufunction_signatures(RC::Unreal::UObject* cls, bool all_functions);

// "tags=<label> count=N" and one " tag=<name>" line per tag of the container property inside the
// block; "tag-count-rejected=<label>" for a count outside 0..256; nothing when the layout is off.
void log_gameplay_tags(const void* block, const RC::Unreal::FProperty* property, std::int64_t block_size, std::u16string_view label);

// The live script struct with this path, else null.
RC::Unreal::UScriptStruct* find_script_struct(std::u16string_view path);

}  // namespace VekMP
