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

inline constexpr std::string_view kRuntimeUsage =
    "usage: vek_client_runtime --game-pid PID --resource-revision REV [options]\n"
    "  --game-pid PID            the game process to serve; the runtime ends with it\n"
    "  --resource-revision REV   the 64-character catalog revision the server lists\n"
    "  --resource-url URL        the resource server (default http://127.0.0.1:7780)\n"
    "  --cache-dir DIR           the resource cache folder\n"
    "                            (default $XDG_DATA_HOME/VekMultiplayer/resource-cache)\n"
    "  --log FILE                the log file (default client-runtime.log beside the cache)\n"
    "  --gameplay-status FILE    the game's status file; chat waits for its world to load\n"
    "  --borderless              an overlay window without decorations\n"
    "  --help                    this text\n";

// What the command line asks before it is parsed: to run, or to show the usage.
enum class RuntimeCommand { Run, Help };

// Walks the whole command line: known options with their values, `--borderless`, `--help`.
// Throws std::invalid_argument naming the first unknown option ("unknown option X (see --help)"),
// a value option standing last ("missing value for X"), a value that cannot be used ("invalid
// value for X: V (reason)") or every required option that is missing ("--game-pid is required;
// --resource-revision is required (see --help)"). An empty --cache-dir, --log or --gameplay-status
// passes: it means the default (no status file: the world is ready at once). The parse below keeps its own rules and texts
// for what passes here.
RuntimeCommand check_runtime_command_line(int argc, const char* const* argv);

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
