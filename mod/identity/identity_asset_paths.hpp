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

// The provenance of a mesh a customizable object instance generated: the instance's customizable
// object is `object`, which matches `expected` (its path into `object_path`), and the mesh's name
// (into `mesh_path`) is not the player object's fallback mesh and names the expected object's
// family. `status` takes "identity-generated-mesh-provenance-ready" or the reason it failed.
bool check_generated_mesh_provenance(RC::Unreal::UObject* instance, RC::Unreal::UObject* mesh, RC::Unreal::UObject* object,
                                     std::u16string_view expected, std::u16string& object_path, std::u16string& mesh_path,
                                     std::u16string& status);

}  // namespace VekMP
