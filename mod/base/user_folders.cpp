/*
 * Locates the user data, runtime and engine configuration folders from build-time settings, the
 * environment or the running program's path.
 */
#include "mod/base/user_folders.hpp"

#include <cstdlib>
#include <system_error>

namespace VekMP {

std::optional<std::filesystem::path> user_data_home() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // An empty or relative value is passed over, and HOME is tried next.
    if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

const std::filesystem::path& default_runtime_folder() {
    // Worked out once, so later changes to the environment have no effect and the returned
    // reference stays valid.
    static const std::filesystem::path folder = [] {
#ifdef VEK_DEFAULT_RUNTIME_DIR
        return std::filesystem::path(VEK_DEFAULT_RUNTIME_DIR);
#else
        const auto home = user_data_home();
        return (home ? *home : std::filesystem::path("/tmp")) / "VekMultiplayer" / "runtime";
#endif
    }();
    return folder;
}

std::filesystem::path engine_config_folder() {
#ifdef VEK_ENGINE_CONFIG_DIR
    return std::filesystem::path(VEK_ENGINE_CONFIG_DIR);
#else
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the current directory is used; should that fail too, the base is
    // empty and the result is relative.
    const std::filesystem::path base = ec ? std::filesystem::current_path(ec) : exe.parent_path();
    return base / "Saved" / "Config" / "Linux";
#endif
}

}  // namespace VekMP
