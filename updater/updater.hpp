#pragma once
// The launcher updater: waits for the launcher to exit, verifies a staged launcher (SHA-256
// digest, Authenticode signature, signer pinned to the approved publisher and equal to the
// installed launcher's), swaps it in with a backup and rollback, and starts the launcher again.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace VekMP::Updater {

// Every failure of the updater: a fixed English message, shown to the user and logged. A refused
// command line word is kept beside it (`argument`), so the message shown can name it.
class UpdaterFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    UpdaterFailure(const char* message, std::string argument) : std::runtime_error(message), argument_(std::move(argument)) {}
    const std::string& argument() const { return argument_; }

private:
    std::string argument_;
};

struct UpdaterOptions {
    std::uint32_t waitPid = 0;
    std::filesystem::path target;
    std::filesystem::path staged;
    std::string sha256;
    std::string version;
    bool allowUnsignedDevelopment = false;
};

struct FileSigner {
    bool signed_ = false;   // verified, or failed only because the root is not trusted
    bool trusted = false;   // verified completely
    std::int32_t result = 0;
    std::string thumbprint;  // 64 lowercase hex characters, or empty
};

// Renames `from` over `to` writing through; returns 0 or the errno value of the failure.
using FileMover = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

// What a build (or a test) fixes about the updater.
struct UpdaterSettings {
    // Approved publishers: SHA-256 thumbprints of their code-signing certificates, lowercase hex.
    std::vector<std::string> approved_publishers;
    // Folder of trusted root certificates for the signature check.
    std::filesystem::path trust_folder = "/etc/ssl/certs";
    // Program that opens a launcher executable, given the launcher's path as its first argument;
    // empty runs the launcher itself.
    std::filesystem::path launch_with;
    std::chrono::milliseconds launcher_exit_timeout{120000};
    FileMover move_file;  // empty: the platform's write-through move
    // Runs after the staged file's digest was checked and before it is copied (tests change the
    // file there).
    std::function<void()> after_staged_hashed;
    std::FILE* message_sink = stderr;
};

inline constexpr const char* kUpdaterLogName = "updater.log";
inline constexpr const char* kFailureTitle = "Vek:MP Update Failed";

// `arguments` is the whole argument vector, the program name first.
UpdaterOptions parse_updater_options(const std::vector<std::string>& arguments);
std::string require_ascii_argument(std::string_view text);

void install_staged_launcher(const std::filesystem::path& target, const std::filesystem::path& staged,
                             std::string_view expected_sha256, bool allow_unsigned,
                             const UpdaterSettings& settings);
void check_update_publisher(const std::filesystem::path& target, const std::filesystem::path& staged,
                            bool allow_unsigned, const UpdaterSettings& settings);
FileSigner read_file_signer(const std::filesystem::path& path, const UpdaterSettings& settings);
std::string bytes_to_hex(const std::vector<std::uint8_t>& bytes);
// The failure's message followed by " (Win32 <code>)"; the code is the errno value here.
UpdaterFailure win32_error(std::string_view message, int code);
void relaunch_launcher(const std::filesystem::path& target, std::string_view version,
                       const UpdaterSettings& settings);
void append_updater_log_line(const std::filesystem::path& log_path, std::string_view text);

// The whole run: parse, log, wait for the launcher, install, relaunch. Returns the exit code:
// 0 after a successful update and relaunch, 1 after any failure (shown in a message box).
int run_updater(const std::vector<std::string>& arguments, const UpdaterSettings& settings);

}  // namespace VekMP::Updater
