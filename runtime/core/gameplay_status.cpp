/*
 * Reads one boolean from a JSON status file, turning each failure into the default, not-valid
 * result.
 */
#include "runtime/core/gameplay_status.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

namespace VekMP::Client {

GameplayStatus read_gameplay_status(const std::filesystem::path& path) {
    if (path.empty()) return {true, true};
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return {};
        // With exceptions off, malformed text parses to a discarded value, which the is_object()
        // test below rejects.
        const nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false,
                                                         /*ignore_comments=*/false);
        if (!doc.is_object()) return {};
        const auto it = doc.find("mainMapLoadedSeen");
        if (it == doc.end() || !it->is_boolean()) return {};
        return {it->get<bool>(), true};
    } catch (...) {
        return {};
    }
}

}  // namespace VekMP::Client
