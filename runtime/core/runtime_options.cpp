/*
 * Turns the runtime's argument list into checked settings and formats its failure text.
 * check_runtime_command_line walks the arguments strictly and names the option at fault;
 * parse_runtime_options then looks each option up by itself and passes over words it does not
 * know, so those are caught by the check alone. Both read values through find_option_value or
 * text_to_u64, and no state is kept between calls. Parsing consults the environment only when no
 * cache folder was given.
 */
#include "runtime/core/runtime_options.hpp"

#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace VekMP::Client {
namespace {

constexpr std::size_t kRevisionLength = 64;
// The data folder must fit the same buffer the launcher side assumes.
constexpr std::size_t kDataFolderLimit = 260;

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Text to unsigned 64-bit the way the C library's strtoull reads decimal text: leading blanks,
// an optional sign (a minus wraps the value around), digits up to the first non-digit.
std::uint64_t text_to_u64(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The start of the digits tells "no digits" from a real zero: "", "+" and "abc" leave i here
    // and are refused, while "0" moves past it.
    const std::size_t first_digit = i;
    std::uint64_t value = 0;
    bool overflow = false;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before multiplying, because the product itself would wrap. With
        // 1844674407370955161 read so far, a 5 still fits and gives exactly the maximum, while a 6
        // lowers the limit to 1844674407370955160 and sets the flag. The scan goes on, but the
        // flag stays set.
        if (value > (kMax - digit) / 10) overflow = true;
        else value = value * 10 + digit;
    }
    if (i == first_digit) throw std::invalid_argument("invalid stoull argument");
    if (overflow) throw std::out_of_range("stoull argument out of range");
    // Two's complement negation: "-1" becomes 18446744073709551615, which the 32-bit range test on
    // the process id then refuses.
    return negative ? (~value + 1) : value;
}

bool has_flag(int argc, const char* const* argv, std::string_view name) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && name == argv[i]) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> find_option_value(int argc, const char* const* argv, std::string_view name) {
    if (argc < 3 || argv == nullptr) return std::nullopt;
    // Stops one short of the end so that argv[i + 1] exists. The first match decides: a repeated
    // option keeps its earliest value, and a null value there ends the search with nothing.
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] != nullptr && name == argv[i]) {
            if (argv[i + 1] == nullptr) return std::nullopt;
            return std::string(argv[i + 1]);
        }
    }
    return std::nullopt;
}

RuntimeCommand check_runtime_command_line(int argc, const char* const* argv) {
    static constexpr std::string_view kValueOptions[] = {"--game-pid", "--resource-revision", "--resource-url",
                                                         "--cache-dir", "--log", "--gameplay-status"};
    // Help gets a pass of its own so that it wins over errors standing before it: "--bogus --help"
    // returns Help instead of throwing.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] == nullptr ? std::string_view() : std::string_view(argv[i]);
        if (arg == "--help" || arg == "-h") return RuntimeCommand::Help;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] == nullptr ? std::string() : std::string(argv[i]);
        if (arg == "--borderless") continue;
        bool known = false;
        for (const auto name : kValueOptions) known = known || arg == name;
        if (!known) {
            throw std::invalid_argument((arg.rfind('-', 0) == 0 ? "unknown option " : "unexpected argument ") + arg +
                                        " (see --help)");
        }
        if (i + 1 >= argc || argv[i + 1] == nullptr) throw std::invalid_argument("missing value for " + arg);
        // The extra step consumes the value, so the loop does not judge it as an option. A value
        // may therefore begin with a dash.
        const std::string value = argv[++i];
        // Always throws, so the code after a call to it runs only for a value that passed.
        const auto invalid = [&](const std::string& reason) {
            throw std::invalid_argument("invalid value for " + arg + ": " + value + " (" + reason + ")");
        };
        if (arg == "--resource-revision" && value.size() != kRevisionLength) {
            invalid("64 characters expected, " + std::to_string(value.size()) + " given");
        }
        if (arg == "--game-pid") {
            std::uint64_t pid = 0;
            try {
                pid = text_to_u64(value);
            } catch (const std::exception& e) {
                // Rethrows the number reader's text with the option and value around it:
                // "--game-pid abc" ends as "invalid value for --game-pid: abc (invalid stoull
                // argument)".
                invalid(e.what());
            }
            // Process ids are stored in 32 bits, so 1 to 4294967295 pass. Without the upper bound
            // the later narrowing cast would silently pick a different process.
            if (pid == 0 || pid > std::numeric_limits<std::uint32_t>::max()) invalid("Invalid --game-pid");
        }
        if (arg == "--resource-url" && value.rfind("http://", 0) != 0) invalid("an http:// address expected");
        // An empty path (--cache-dir, --log, --gameplay-status) means its default.
    }
    // Every required option that is missing, not only the first.
    std::string missing;
    for (const std::string_view name : {std::string_view("--game-pid"), std::string_view("--resource-revision")}) {
        if (find_option_value(argc, argv, name)) continue;
        if (!missing.empty()) missing += "; ";
        missing += std::string(name) + " is required";
    }
    if (!missing.empty()) throw std::invalid_argument(missing + " (see --help)");
    return RuntimeCommand::Run;
}

std::filesystem::path local_app_data_folder() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored rather than refused, and HOME is tried next.
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') return {};
        base = std::filesystem::path(home) / ".local" / "share";
    }
    // Measures the base before the folder name is joined: 259 characters pass, 260 give an empty
    // path, which the parser reports the same way as a missing HOME.
    if (base.native().size() >= kDataFolderLimit) return {};
    return base / "VekMultiplayer";
}

RuntimeOptions parse_runtime_options(int argc, const char* const* argv) {
    RuntimeOptions options;
    options.borderless = has_flag(argc, argv, "--borderless");

    if (auto revision = find_option_value(argc, argv, "--resource-revision")) {
        options.resource_revision = std::move(*revision);
    }
    // Covers both an absent revision and one of the wrong length. It runs before the process id is
    // looked at, so with both missing this is the text thrown.
    if (options.resource_revision.size() != kRevisionLength) {
        throw std::runtime_error("--resource-revision is required");
    }

    if (auto pid = find_option_value(argc, argv, "--game-pid")) {
        const std::uint64_t value = text_to_u64(*pid);
        if (value == 0 || value > std::numeric_limits<std::uint32_t>::max()) {
            throw std::runtime_error("Invalid --game-pid");
        }
        options.game_pid = static_cast<std::uint32_t>(value);
    }
    // Zero can only mean an absent option here, since a given zero was refused above.
    if (options.game_pid == 0) throw std::runtime_error("--game-pid is required");

    if (auto url = find_option_value(argc, argv, "--resource-url")) options.resource_url = std::move(*url);
    if (auto dir = find_option_value(argc, argv, "--cache-dir")) options.cache_dir = *dir;
    if (auto log = find_option_value(argc, argv, "--log")) options.log = *log;
    if (auto status = find_option_value(argc, argv, "--gameplay-status")) options.gameplay_status = *status;

    // An absent and an empty --cache-dir look alike here. With a folder given, neither HOME nor
    // XDG_DATA_HOME is needed.
    if (options.cache_dir.empty()) {
        const std::filesystem::path data = local_app_data_folder();
        if (data.empty()) throw std::runtime_error("LOCALAPPDATA is unavailable");
        options.cache_dir = data / "resource-cache";
    }
    // Must follow the cache default, because the log is placed from the final cache folder:
    // "/a/b/resource-cache" gives "/a/b/client-runtime.log", and a bare "cache" gives a file in
    // the working directory.
    if (options.log.empty()) options.log = options.cache_dir.parent_path() / "client-runtime.log";
    return options;
}

std::string runtime_failure_message(std::string_view what) {
    std::string text = "Vek client runtime: ";
    text += what;
    return text;
}

int report_runtime_failure(std::ostream& err, const std::exception& failure) {
    err << runtime_failure_message(failure.what()) << '\n';
    err.flush();
    return 1;
}

}  // namespace VekMP::Client
