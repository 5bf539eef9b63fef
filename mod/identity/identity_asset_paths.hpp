// Checks of identity asset paths: a read-back path against the one asked for (same path, or with
// a package match the same package and the object name "0").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

bool readback_path_matches(const std::optional<std::u16string>& readback, std::u16string_view expected, bool allow_package_match);
// True when the object is a customizable object (its name or its class's names it so) whose asset
// path matches `expected` (same package; same object name, or the object name "0"); `out` then
// holds the object's own asset path, else it is empty.
bool find_customizable_object_for_character(RC::Unreal::UObject* object, std::u16string_view expected, std::u16string& out);
// The customizable object of a character's body family by its mesh or face name:
// "MO_CharactersWomen" for a name with "_woc_" or "_wsc_" or beginning with "female" (any letter
// case), else "MO_CharactersMen".
std::u16string gender_mesh_prefixes(std::u16string_view name);
// The object, pinned in the root set, when it is a customizable object at `expected`; else null
// (and left as it was).
RC::Unreal::UObject* object_class_matches(RC::Unreal::UObject* object, std::u16string_view expected);
// The customizable object an object holds for `expected`: its "m_LoadedCustomizableObject", else
// the live object of its "m_CustomizableObject" reference, the first that `object_class_matches`
// keeps; null when neither does.
RC::Unreal::UObject* find_identity_customizable_object(RC::Unreal::UObject* holder, std::u16string_view expected);

// The provenance of a mesh a customizable object instance generated: the instance's customizable
// object is `object`, which matches `expected` (its path into `object_path`), and the mesh's name
// (into `mesh_path`) is not the player object's fallback mesh and names the expected object's
// family. `status` takes "identity-generated-mesh-provenance-ready" or the reason it failed.
bool check_generated_mesh_provenance(RC::Unreal::UObject* instance, RC::Unreal::UObject* mesh, RC::Unreal::UObject* object,
                                     std::u16string_view expected, std::u16string& object_path, std::u16string& mesh_path,
                                     std::u16string& status);

}  // namespace VekMP
