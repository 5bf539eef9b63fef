#pragma once
// Per-user and per-install folders of the mod on Linux.

#include <filesystem>
#include <optional>

namespace VekMP {

// The per-user application data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share. Absent when neither is known.
std::optional<std::filesystem::path> user_data_home();

// The default runtime folder, fixed for the life of the process: VEK_DEFAULT_RUNTIME_DIR when
// the build defines it, else <data home>/VekMultiplayer/runtime (or /tmp/VekMultiplayer/runtime
// without a data home). It also holds "native-debug.log".
const std::filesystem::path& default_runtime_folder();

// The game's engine configuration folder holding "Engine.ini": VEK_ENGINE_CONFIG_DIR when the
// build defines it, else the folder "Saved/Config/Linux" beside the game executable.
std::filesystem::path engine_config_folder();

}  // namespace VekMP
