/*
 * Finds the per-user data folder from the environment and creates folders on demand; finding the
 * path creates nothing, so a caller must ensure the folder before writing to it.
 */
#include "platform/registry/user_data.hpp"

#include <cstdlib>
#include <system_error>

#include <sys/stat.h>

namespace VekMP::Platform {

std::filesystem::path user_data_folder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "VekMultiplayer";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::filesystem::path(home) / ".local" / "share" / "VekMultiplayer";
    return {};
}

bool ensure_private_folder(const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return true;
    if (!folder.parent_path().empty() && folder.parent_path() != folder) {
        std::filesystem::create_directories(folder.parent_path(), ec);
    }
    // EEXIST is let through because another process may have made the folder since the first test;
    // the last test then tells a folder from a plain file.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return std::filesystem::is_directory(folder, ec);
}

}  // namespace VekMP::Platform
