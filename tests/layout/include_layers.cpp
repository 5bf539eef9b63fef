/*
 * Places repository paths on one of two include chains and finds the quoted includes that climb
 * their chain. The scan goes file by file and line by line, and passes the file's path and the
 * quoted target to the upward check, which places both paths and compares ranks, then subsystem
 * positions. It matches text and runs no preprocessor, so an include inside a disabled branch
 * counts as well. Nothing is kept between calls.
 */
#include "tests/layout/include_layers.hpp"

#include <fstream>
#include <iterator>

namespace VekTest {

namespace {

bool starts_with_folder(std::string_view path, std::string_view folder) {
    // The strict size test keeps the index in range, and the slash stops "mod/corex/a.cpp" from
    // matching "mod/core".
    return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

}  // namespace

std::optional<Layer> layer_of(std::string_view path) {
    if (starts_with_folder(path, "platform")) return Layer{0, 0, {}};
    if (starts_with_folder(path, "modhost")) return Layer{0, 1, {}};
    if (starts_with_folder(path, "protocol") || starts_with_folder(path, "common")) return Layer{0, 2, {}};
    if (starts_with_folder(path, "mod/base")) return Layer{0, 3, {}};
    if (starts_with_folder(path, "mod/engine")) return Layer{0, 4, {}};
    if (starts_with_folder(path, "mod/core")) return Layer{0, 6, {}};
    // This must come after the three fixed mod folders, which it would otherwise take for
    // subsystems.
    if (starts_with_folder(path, "mod")) {
        // mod/<subsystem>/... or a file of mod/ itself (the library's exports).
        const std::string_view rest = path.substr(4);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return Layer{0, 7, {}};
        // "mod/remote/action/a.cpp" yields "remote". The view points into the caller's path, so
        // the layer must not outlive that text.
        return Layer{0, 5, rest.substr(0, slash)};
    }
    if (starts_with_folder(path, "ui")) return Layer{1, 0, {}};
    if (starts_with_folder(path, "runtime")) return Layer{1, 1, {}};
    return std::nullopt;
}

namespace {

int subsystem_position(std::string_view subsystem) {
    for (std::size_t i = 0; i < std::size(kSubsystemOrder); ++i)
        if (kSubsystemOrder[i] == subsystem) return static_cast<int>(i);
    return -1;
}

}  // namespace

bool includes_upwards(std::string_view from, std::string_view target) {
    const std::optional<Layer> a = layer_of(from), b = layer_of(target);
    // A target without a layer, such as a bare file name, is not counted as upwards.
    if (!a || !b || a->chain != b->chain) return false;
    if (a->rank != b->rank || a->subsystem.empty() || a->subsystem == b->subsystem) return b->rank > a->rank;
    const int from_position = subsystem_position(a->subsystem), target_position = subsystem_position(b->subsystem);
    // From items (2) to remote (6) is upwards, the reverse is not. A position of -1 on either side
    // counts as upwards.
    return from_position < 0 || target_position < 0 || target_position > from_position;
}

std::vector<LayerViolation> find_layer_violations(const std::filesystem::path& root, const std::vector<std::string>& folders) {
    std::vector<LayerViolation> found;
    for (const std::string& folder : folders) {
        // A missing folder makes the iterator throw, so a wrong name cannot pass as a folder
        // without violations.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
            if (!entry.is_regular_file()) continue;
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".cc") continue;
            // The generic form has forward slashes on any platform, which the prefix tests in
            // layer_of need.
            const std::string relative = entry.path().lexically_relative(root).generic_string();
            std::ifstream in(entry.path());
            std::string line;
            int number = 0;
            while (std::getline(in, line)) {
                ++number;
                const std::size_t start = line.find_first_not_of(" \t");
                if (start == std::string::npos || line.compare(start, 8, "#include") != 0) continue;
                const std::size_t open = line.find('"', start + 8);
                if (open == std::string::npos) continue;
                const std::size_t close = line.find('"', open + 1);
                if (close == std::string::npos) continue;
                const std::string target = line.substr(open + 1, close - open - 1);
                if (includes_upwards(relative, target)) found.push_back({relative, number, target});
            }
        }
    }
    return found;
}

}  // namespace VekTest
