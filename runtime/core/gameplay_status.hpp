#pragma once
// The gameplay-status file written beside the game: {"mainMapLoadedSeen": true, ...}.

#include <filesystem>

namespace VekMP::Client {

struct GameplayStatus {
    bool main_map_loaded_seen = false;
    bool status_valid = false;
};

// Never throws. An empty path reads as valid and loaded; an absent, unreadable or malformed file,
// or one without a boolean "mainMapLoadedSeen", reads as not valid.
GameplayStatus read_gameplay_status(const std::filesystem::path& path);

}  // namespace VekMP::Client
