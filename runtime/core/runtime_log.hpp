#pragma once
// The client runtime's log file: one line "[<ms>] <level>: <message>\n" per write, appended with
// one write of a freshly opened file, so other programs may read, move or delete it meanwhile.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace VekMP::Client {

// Milliseconds of the monotonic high-resolution counter the runtime uses for its timers and log
// stamps (platform/time, so tests can install a fake clock).
std::uint64_t runtime_clock_ms();

// Size at which the log file is rotated to "<name>.1" (the older "<name>.1" is replaced).
inline constexpr std::uint64_t kRuntimeLogRotateAbove = 10 * 1024 * 1024;

class RuntimeLog {
public:
    using Clock = std::function<std::uint64_t()>;

    // Creates the parent folder and its missing ancestors; throws std::filesystem::filesystem_error
    // ("create_directories") when that fails. `clock` defaults to runtime_clock_ms.
    explicit RuntimeLog(std::filesystem::path path, Clock clock = {},
                        std::uint64_t rotate_above = kRuntimeLogRotateAbove);

    // Appends one line; a line that cannot be written is dropped silently. A line that would take
    // the file past the bound first moves it to "<name>.1". Processes sharing the file rotate it
    // once: whoever finds it already moved writes to the new file.
    void write(std::string_view level, std::string_view message) const;

    // Sends the process's standard error (what audio and window libraries print) to the log file
    // from now on, following the file the lines go to after a rotation or when it is made anew.
    // Returns a descriptor of the former standard error, or -1 when the log cannot be opened
    // (standard error is then left as it was).
    int send_standard_error_here();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    Clock clock_;
    std::uint64_t rotate_above_;
    bool standard_error_follows_ = false;
};

}  // namespace VekMP::Client
