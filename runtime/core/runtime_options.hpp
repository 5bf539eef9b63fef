#pragma once
// The client runtime's command line: `--name value` pairs and the `--borderless` flag.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace VekMP::Client {

struct RuntimeOptions {
    std::uint32_t game_pid = 0;
    bool borderless = false;
    std::string resource_url = "http://127.0.0.1:7780";
    std::string resource_revision;
    std::filesystem::path cache_dir;
    std::filesystem::path log;
    std::filesystem::path gameplay_status;
};

// The argument after the first argument equal to `name` (argv[1] .. argv[argc - 2]).
std::optional<std::string> find_option_value(int argc, const char* const* argv, std::string_view name);

// Throws std::exception with one of the fixed texts ("--resource-revision is required",
// "invalid stoull argument", "stoull argument out of range", "Invalid --game-pid",
// "--game-pid is required", "LOCALAPPDATA is unavailable").
RuntimeOptions parse_runtime_options(int argc, const char* const* argv);

// The per-user application data folder: $XDG_DATA_HOME (absolute) or $HOME/.local/share, joined
// with "VekMultiplayer". Empty when neither is usable.
std::filesystem::path local_app_data_folder();

// "Vek client runtime: " followed by the failure text.
std::string runtime_failure_message(std::string_view what);

// Writes runtime_failure_message and a line feed to `err`; returns the exit code 1.
int report_runtime_failure(std::ostream& err, const std::exception& failure);

}  // namespace VekMP::Client
