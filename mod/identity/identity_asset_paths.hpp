// Checks of identity asset paths: the customizable object at an expected path, a read-back path
// against the one asked for, and the gendered customizable object of a character's mesh name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// True when the object is a customizable object whose asset path matches `expected` (same
// package, same object name or the object name "0"); `out` then holds its path in its own case.
bool find_customizable_object_for_character(RC::Unreal::UObject* object, std::u16string_view expected, std::u16string& out);
bool readback_path_matches(const std::optional<std::u16string>& readback, std::u16string_view expected, bool allow_package_match);
// "MO_CharactersWomen" or "MO_CharactersMen".
std::u16string_view gender_mesh_prefixes(std::u16string_view mesh_name);

}  // namespace VekMP
