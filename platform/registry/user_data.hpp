#pragma once
// The per-user data folder of the system: $XDG_DATA_HOME/VekMultiplayer, or
// ~/.local/share/VekMultiplayer when XDG_DATA_HOME is unset or not absolute.

#include <filesystem>

namespace VekMP::Platform {

// Empty when neither XDG_DATA_HOME nor HOME gives an absolute folder.
std::filesystem::path user_data_folder();

// Creates the folder and its parents with mode 0700 where missing. Returns false on failure.
bool ensure_private_folder(const std::filesystem::path& folder);

}  // namespace VekMP::Platform
