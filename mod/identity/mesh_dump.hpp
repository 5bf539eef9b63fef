// Diagnostics of character meshes: the mesh audit of a body mesh component as one JSON object,
// and the once-per-situation report of a layered head that could not be published.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// Full name cut to 512 characters; "<unavailable>" for a dead object, "<unreadable>" on error.
std::u16string object_name_or_unavailable(RC::Unreal::UObject* object);

// The mesh audit of the component as compact JSON ({"mesh":null} for none). An engine error
// while reading leaves what was read and adds "exception":true; the text is always valid JSON.
std::string dump_character_mesh_json(RC::Unreal::UObject* component);

// Writes the head mask report through `log` unless the same situation was reported among the
// last 128.
void log_identity_head_mask_diagnostic(RC::Unreal::UObject* body, RC::Unreal::UObject* head, std::uint8_t head_index,
                                       std::uint32_t generation, std::u16string_view stage,
                                       const std::function<void(std::u16string_view)>& log);

}  // namespace VekMP
