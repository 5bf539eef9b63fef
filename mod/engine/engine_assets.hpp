// Game asset paths ("/Game/Folder/Package.Object"): the safety gate, normalisation, the path of an
// object, and loading by soft object path or through the asset registry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "modhost/unreal.hpp"

namespace VekMP {

bool is_safe_game_asset_path(std::u16string_view path);
// The canonical object path inside a reference text (class prefix, quotes, sub-object and
// package-only forms accepted); empty when the text holds no "/Game/" path.
std::u16string normalize_game_object_path(std::u16string text);
std::optional<std::u16string> asset_path_of_object(RC::Unreal::UObject* object);
bool object_has_asset_path(RC::Unreal::UObject* object, std::u16string_view path);
std::u16string make_asset_object_path(std::u16string_view folder, std::u16string_view asset_name);

// Loads without pinning (for assets the game keeps referenced itself); host exceptions pass.
RC::Unreal::UObject* try_load_soft_object_path(std::u16string_view path);
// Loads and pins the live result in the root set.
RC::Unreal::UObject* load_soft_object_path(std::u16string_view path);
RC::Unreal::UObject* load_registry_asset(std::u16string_view package_name, std::u16string_view asset_name);

std::u16string lowercase_wide(std::u16string text);

}  // namespace VekMP
