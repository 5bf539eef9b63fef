#include "updater/updater.hpp"

#include "common/ascii.hpp"
#include "common/sha256.hpp"
#include "platform/dialog/dialog.hpp"
#include "platform/files/files.hpp"
#include "platform/process/process.hpp"
#include "platform/trust/authenticode.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace VekMP::Updater {
namespace {

constexpr std::string_view kOptionWaitPid = "--wait-pid";
constexpr std::string_view kOptionTarget = "--target";
constexpr std::string_view kOptionStaged = "--staged";
constexpr std::string_view kOptionSha256 = "--sha256";
constexpr std::string_view kOptionVersion = "--version";
constexpr std::size_t kMaxVersionLength = 48;

[[noreturn]] void fail(const char* message) { throw UpdaterFailure(message); }
// A failure caused by one word of the command line.
[[noreturn]] void fail_at(const char* message, const std::string& argument) { throw UpdaterFailure(message, argument); }

// A refused command line word as shown: quoted, printable ASCII only, at most 64 characters.
std::string shown_argument(std::string_view word) {
    constexpr std::size_t kShown = 64;
    std::string out = "\"";
    for (std::size_t i = 0; i < word.size() && i < kShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    out += word.size() > kShown ? "...\"" : "\"";
    return out;
}

std::uint32_t parse_wait_pid(const std::string& text) {
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') fail("The updater process identifier is invalid");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) fail("The updater process identifier is invalid");
    }
    if (value == 0) fail("The updater process identifier is invalid");
    return static_cast<std::uint32_t>(value);
}

fs::path absolute_normal(const std::string& text) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(text), ec);
    if (ec) fail("The updater paths or version are invalid");
    return p.lexically_normal();
}

int move_with(const UpdaterSettings& settings, const fs::path& from, const fs::path& to) {
    return settings.move_file ? settings.move_file(from, to) : Platform::move_file_write_through_errno(from, to);
}

// A copy of the staged launcher that only this process writes: created exclusively beside the
// target (a folder that must be protected anyway), it is the one object that is hashed, checked
// for its signature and moved into place, so a change to the staged file after the checks
// cannot reach the installed launcher.
class PrivateCopy {
public:
    PrivateCopy() = default;
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;
    ~PrivateCopy() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // Copies the opened staged file (from its start) to "<beside>.verify-<random>" and returns the
    // lowercase SHA-256 of the bytes written; errno on failure.
    int create(int in, const struct stat& st, const fs::path& beside, std::string& digest_hex) {
        if (::lseek(in, 0, SEEK_SET) != 0) return errno;
        int out = -1;
        std::random_device random;
        for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".verify-%08x%08x", random(), random());
            fs::path candidate = beside;
            candidate += suffix;
            out = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (out >= 0) path_ = candidate;
            else if (errno != EEXIST) break;
        }
        if (out < 0) return errno;
        Sha256 hash;
        char buf[65536];
        int error = 0;
        for (;;) {
            const ssize_t n = ::read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) { error = errno; break; }
            if (n == 0) break;
            hash.update(buf, static_cast<std::size_t>(n));
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) { error = errno; break; }
                done += w;
            }
            if (error != 0) break;
        }
        if (error == 0 && ::fchmod(out, st.st_mode & 0755) != 0) error = errno;
        if (error == 0 && ::fsync(out) != 0) error = errno;
        if (::close(out) != 0 && error == 0) error = errno;
        if (error == 0) digest_hex = digest_to_hex(hash.finish());
        return error;
    }

    const fs::path& path() const { return path_; }
    // The copy has been moved into place: nothing is left to remove.
    void release() { path_.clear(); }

private:
    fs::path path_;
};

// The staged launcher, opened once. Only a regular file is accepted: a FIFO or a device would
// block the updater or never end. The descriptor is what is hashed and then copied.
class StagedFile {
public:
    explicit StagedFile(const fs::path& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0 || ::fstat(fd_, &stat_) != 0 || !S_ISREG(stat_.st_mode) ||
            ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("Cannot open file for SHA-256: " + path.string());
        }
    }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() { ::close(fd_); }

    std::string sha256_hex() const {
        Sha256 hash;
        char buf[65536];
        if (::lseek(fd_, 0, SEEK_SET) != 0) throw std::runtime_error("Failed while hashing file: " + path_.string());
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error("Failed while hashing file: " + path_.string());
            if (n == 0) break;
            hash.update(buf, static_cast<std::size_t>(n));
        }
        return digest_to_hex(hash.finish());
    }
    int fd() const { return fd_; }
    const struct stat& status() const { return stat_; }

private:
    fs::path path_;
    int fd_ = -1;
    struct stat stat_ {};
};

// Control characters of logged values are written as \xNN, so no value can start a line.
std::string escape_log_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string require_ascii_argument(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 128) fail("An updater argument contains unsupported characters");
    }
    return std::string(text);
}

UpdaterOptions parse_updater_options(const std::vector<std::string>& arguments) {
    if (arguments.empty()) fail("The updater command line could not be parsed");

    std::vector<std::pair<std::string, std::string>> pairs;
    std::set<std::string> seen;
    for (std::size_t i = 1; i < arguments.size(); i += 2) {
        const std::string& name = arguments[i];
        if (name == "--allow-unsigned-development") fail("Unsigned launcher updates are disabled in this build");
        if (name.size() <= 1 || name.rfind("--", 0) != 0 || i + 1 >= arguments.size()) {
            fail_at("The updater command line is invalid", name);
        }
        if (!seen.insert(name).second) fail_at("The updater command line contains duplicates", name);
        pairs.emplace_back(name, arguments[i + 1]);
    }
    const auto value_of = [&](std::string_view name) -> const std::string& {
        const auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
        if (it == pairs.end() || it->second.empty()) fail("The updater command line is incomplete");
        return it->second;
    };
    const std::string& wait_pid = value_of(kOptionWaitPid);
    const std::string& target = value_of(kOptionTarget);
    const std::string& staged = value_of(kOptionStaged);
    const std::string& sha256 = value_of(kOptionSha256);
    const std::string& version = value_of(kOptionVersion);

    UpdaterOptions options;
    const std::string pid_text = require_ascii_argument(wait_pid);
    options.sha256 = require_ascii_argument(sha256);
    options.version = require_ascii_argument(version);
    options.waitPid = parse_wait_pid(pid_text);
    options.target = absolute_normal(target);
    options.staged = absolute_normal(staged);
    if (options.target == options.staged || options.target.extension() != ".exe" ||
        options.staged.extension() != ".exe" || options.version.size() > kMaxVersionLength) {
        fail("The updater paths or version are invalid");
    }
    options.allowUnsignedDevelopment = false;
    return options;
}

std::string bytes_to_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

UpdaterFailure win32_error(std::string_view message, int code) {
    std::string text(message);
    text += " (Win32 " + std::to_string(code) + ")";
    return UpdaterFailure(text);
}

FileSigner read_file_signer(const fs::path& path, const UpdaterSettings& settings) {
    const Platform::AuthenticodeResult verified =
        Platform::verify_authenticode_file(path, Platform::TrustOptions{settings.trust_folder});
    FileSigner signer;
    signer.result = verified.result;
    signer.trusted = verified.result == Platform::kTrustVerified;
    signer.signed_ = signer.trusted || verified.result == Platform::kTrustUntrustedRoot;
    if (signer.signed_ && verified.signer_sha256.size() == 32) signer.thumbprint = bytes_to_hex(verified.signer_sha256);
    return signer;
}

void check_update_publisher(const fs::path& target, const fs::path& staged, bool allow_unsigned,
                            const UpdaterSettings& settings) {
    const FileSigner installed = read_file_signer(target, settings);
    const FileSigner update = read_file_signer(staged, settings);
    if (installed.signed_ && update.signed_) {
        if (installed.thumbprint.empty() || update.thumbprint.empty() || installed.thumbprint != update.thumbprint) {
            fail("The launcher update was not signed by the installed publisher");
        }
        const std::string thumbprint = ascii_lowercase(update.thumbprint);
        const auto& approved = settings.approved_publishers;
        if (std::find(approved.begin(), approved.end(), thumbprint) == approved.end()) {
            fail("The launcher update was not signed by an approved Vek:MP publisher");
        }
        return;
    }
    if (!allow_unsigned) fail("The launcher update does not have a valid Authenticode signature");
}

void install_staged_launcher(const fs::path& target, const fs::path& staged, std::string_view expected_sha256,
                             bool allow_unsigned, const UpdaterSettings& settings) {
    const std::string expected = ascii_lowercase(expected_sha256);
    if (expected.size() != 64 || !is_lower_hex(expected)) fail("The staged launcher update failed verification");
    const StagedFile source(staged);
    if (ascii_lowercase(source.sha256_hex()) != expected) fail("The staged launcher update failed verification");
    if (settings.after_staged_hashed) settings.after_staged_hashed();

    // From here on only the private copy is looked at; its digest is checked again because the
    // staged file may have changed since it was hashed.
    PrivateCopy copy;
    std::string copy_digest;
    if (const int e = copy.create(source.fd(), source.status(), target, copy_digest); e != 0) {
        throw win32_error("The staged launcher update could not be copied for verification", e);
    }
    if (copy_digest != expected) fail("The staged launcher update failed verification");

    check_update_publisher(target, copy.path(), allow_unsigned, settings);

    fs::path backup = target;
    backup += ".previous";
    std::error_code ignored;
    fs::remove(backup, ignored);
    if (const int e = move_with(settings, target, backup); e != 0) {
        throw win32_error("The installed launcher could not be backed up", e);
    }

    if (const int e = move_with(settings, copy.path(), target); e != 0) {
        if (move_with(settings, backup, target) != 0) {
            throw win32_error("The launcher update could not be installed and the previous launcher could not be restored", e);
        }
        throw win32_error("The launcher update could not be installed and was rolled back", e);
    }
    copy.release();
    // The staged file has been installed (as its verified copy); it is consumed like a moved file.
    fs::remove(staged, ignored);
}

void relaunch_launcher(const fs::path& target, std::string_view version, const UpdaterSettings& settings) {
    // The version travels as an argument of its own: no quoting for anyone to break out of.
    std::vector<std::string> args;
    fs::path program = target;
    if (!settings.launch_with.empty()) {
        program = settings.launch_with;
        args.push_back(target.string());
    }
    args.emplace_back("--updated-from");
    args.emplace_back(version);
    if (Platform::start_program(program, args, target.parent_path()) < 0) {
        fail("The updated launcher could not be started");
    }
}

void append_updater_log_line(const fs::path& log_path, std::string_view text) {
    std::string line = escape_log_text(text);
    line.push_back('\n');
    Platform::append_file(log_path, line);  // a line that cannot be written is dropped
}

int run_updater(const std::vector<std::string>& arguments, const UpdaterSettings& settings) {
    fs::path log_path;
    try {
        const UpdaterOptions options = parse_updater_options(arguments);
        log_path = options.staged.parent_path() / kUpdaterLogName;
        append_updater_log_line(log_path, "Starting launcher update to " + options.version);

        Platform::ProcessWatch watch;
        int error = 0;
        switch (Platform::ProcessWatch::open(options.waitPid, watch, &error)) {
            case Platform::ProcessWatch::OpenStatus::Opened:
                if (watch.wait(settings.launcher_exit_timeout) != Platform::ProcessWatch::WaitResult::Exited) {
                    fail("The launcher did not close in time for the update");
                }
                break;
            case Platform::ProcessWatch::OpenStatus::NotFound:
                break;  // the launcher is already gone
            case Platform::ProcessWatch::OpenStatus::Failed:
                fail("The updater could not monitor the launcher process");
        }

        install_staged_launcher(options.target, options.staged, options.sha256, options.allowUnsignedDevelopment,
                                settings);
        append_updater_log_line(log_path, "Launcher update installed successfully");
        relaunch_launcher(options.target, options.version, settings);
        return 0;
    } catch (const std::exception& failure) {
        if (!log_path.empty()) append_updater_log_line(log_path, std::string("Launcher update failed: ") + failure.what());
        // Without a log the command line itself was refused: name the word refused, if one was,
        // and point to its description.
        std::string text = failure.what();
        if (log_path.empty()) {
            const auto* refused = dynamic_cast<const UpdaterFailure*>(&failure);
            if (refused != nullptr && !refused->argument().empty()) text += ": " + shown_argument(refused->argument());
            text += " (see --help)";
        }
        Platform::show_error_message_box(kFailureTitle, text, settings.message_sink);
        return 1;
    }
}

}  // namespace VekMP::Updater
