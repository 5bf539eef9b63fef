#pragma once
// Brings the revision folder of the resource cache up to date with the server's catalog:
// cached files are reused only after their size and SHA-256 are checked again, every other file
// is downloaded, checked and moved into place.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "runtime/core/http_download.hpp"
#include "runtime/core/resource_catalog.hpp"

namespace VekMP::Client {

class RuntimeLog;

struct DownloadProgress {
    std::uint64_t completed_files = 0;
    std::uint64_t total_files = 0;
    std::uint64_t completed_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::string resource;
    std::string path;
};

using DownloadProgressCallback = std::function<void(const DownloadProgress&)>;

// A failure that another attempt cannot mend (the server lists another revision, the cache path
// is not a folder): the waiting loop gives up at once.
class PermanentSyncFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kCatalogRequestPath = "/v1/catalog.json";

// Files are fetched at most this many catalog entries ahead of the first entry not yet in place
// (fetched files wait as part files until every entry before them is).
inline constexpr std::size_t kMaxFetchAhead = 64;

class ResourceDownloader {
public:
    // Throws "Only http:// resource endpoints are supported", "A trusted resource catalog
    // revision is required", or a file-system error. `wait` replaces the retry back-off wait.
    ResourceDownloader(std::string base_url, const std::filesystem::path& cache_dir, std::string trusted_revision,
                       RetryWait wait = {});

    // One complete synchronisation with its own HTTP connection; throws on any failure. The
    // catalog request (the server being ready) must finish by `ready_by` when it is given; the
    // files have deadlines of their own. Every folder from the cache root down to each file is
    // opened one name at a time, refusing links; files are written, renamed and read relative to
    // those opened folders, and all of them are on disk before the catalog that names them.
    DownloadedResources synchronize(const DownloadProgressCallback& progress,
                                    std::optional<std::chrono::steady_clock::time_point> ready_by = std::nullopt) const;

    const std::string& base_url() const { return base_url_; }
    // Limits of each HTTP request (tests shorten them).
    void set_http_timeouts(const HttpTimeouts& timeouts) { timeouts_ = timeouts; }
    const std::string& trusted_revision() const { return trusted_revision_; }
    const std::filesystem::path& cache_root() const { return cache_root_; }

private:
    std::string base_url_;
    std::string trusted_revision_;
    std::filesystem::path cache_root_;
    RetryWait wait_;
    HttpTimeouts timeouts_;
};

// A cached file may be reused: a regular file that is not a link, of the entry's size, without a
// native executable signature, with the entry's SHA-256. Never throws.
bool is_cached_file_valid(const std::filesystem::path& path, const ResourceFileEntry& entry);

// The file opens and its first bytes carry no native executable signature.
bool is_non_executable_file(const std::filesystem::path& path);

// True when the bytes begin with "MZ", "\x7FELF" or a Mach-O / universal binary magic.
bool has_native_executable_signature(std::string_view bytes);

// Creates or truncates the file (never through a symbolic link) and writes all bytes. Throws
// "Cannot create resource cache file" or "Cannot write resource cache file".
void write_cache_file(const std::filesystem::path& path, std::string_view bytes);

// "Resource <name>/<path> <completed>/<total>" at level "info".
void log_download_progress(RuntimeLog& log, const DownloadProgress& progress);

// What the waiting loop needs of the overlay, and the pause between attempts.
struct ResourceWaitHooks {
    std::function<bool()> is_game_running;  // empty: always running
    std::function<void()> frame;            // one overlay frame; may be empty
    RetryWait wait;                         // empty: real 500 ms wait
    // How long the server may take to become ready (tests shorten it; the message keeps its text).
    std::chrono::milliseconds ready_window{60000};
};

inline constexpr int kMaxSyncAttempts = 120;
inline constexpr std::chrono::milliseconds kSyncAttemptPause{500};

// Up to 120 attempts, 500 ms apart, and none after 60 seconds (a request in flight ends by then
// too); each failure is logged as a warning and followed by one overlay frame. Throws "Resource
// server did not become ready within 60 seconds" or "Game exited while waiting for resource
// server", followed by "; last failure: " and the last attempt's reason when there was one; a
// PermanentSyncFailure ends the loop at once.
DownloadedResources synchronize_resources(const ResourceDownloader& downloader, const ResourceWaitHooks& hooks,
                                          RuntimeLog& log);

template <typename Overlay>
    requires(!std::same_as<std::remove_cv_t<Overlay>, ResourceWaitHooks>) && requires(Overlay& overlay) {
        { overlay.is_game_running() } -> std::convertible_to<bool>;
        overlay.frame();
    }
DownloadedResources synchronize_resources(const ResourceDownloader& downloader, Overlay& overlay, RuntimeLog& log) {
    ResourceWaitHooks hooks;
    hooks.is_game_running = [&overlay] { return static_cast<bool>(overlay.is_game_running()); };
    hooks.frame = [&overlay] { overlay.frame(); };
    return synchronize_resources(downloader, hooks, log);
}

}  // namespace VekMP::Client
