#include "runtime/core/resource_downloader.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <httplib.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "common/sha256.hpp"
#include "platform/files/files.hpp"
#include "runtime/core/resource_paths.hpp"
#include "runtime/core/runtime_log.hpp"

namespace VekMP::Client {
namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::filesystem::path part_path_of(const std::filesystem::path& target) {
    std::filesystem::path part = target;
    part += ".part";
    return part;
}

void remove_ignoring_errors(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// Moves the finished part file over its target; the rename replaces a link at the target
// rather than writing through it.
void move_into_place(const std::filesystem::path& part, const std::filesystem::path& target) {
    std::string reason;
    if (!Platform::move_file_write_through(part, target, &reason)) {
        const int error = errno != 0 ? errno : EIO;
        throw std::system_error(error, std::system_category(), "Atomic resource cache replacement failed");
    }
}

// Writes bytes to "<target>.part" after removing whatever stood there, and refuses a part file
// that turned into a link meanwhile.
void write_part_file(const std::filesystem::path& part, std::string_view bytes) {
    remove_ignoring_errors(part);
    write_cache_file(part, bytes);
    if (is_link_without_following(part)) {
        remove_ignoring_errors(part);
        fail("Downloaded resource became a reparse point");
    }
}

}  // namespace

bool has_native_executable_signature(std::string_view bytes) {
    if (bytes.size() < 2) return false;
    if (bytes[0] == 'M' && bytes[1] == 'Z') return true;
    if (bytes.size() < 4) return false;
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    const std::uint32_t magic = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    switch (magic) {
        case 0x7F454C46u:  // ELF
        case 0xFEEDFACEu:
        case 0xFEEDFACFu:
        case 0xCEFAEDFEu:
        case 0xCFFAEDFEu:
        case 0xCAFEBABEu:
        case 0xBEBAFECAu: return true;
        default: return false;
    }
}

bool is_non_executable_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char head[4];
    std::size_t got = 0;
    bool ok = true;
    while (got < sizeof head) {
        const ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok && !has_native_executable_signature(std::string_view(head, got));
}

bool is_cached_file_valid(const std::filesystem::path& path, const ResourceFileEntry& entry) {
    try {
        // A link (even to a good file) or anything but a regular file is never reused.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        if (static_cast<std::uint64_t>(st.st_size) != entry.size) return false;

        // One pass over the file: the signature test on its first bytes, then its digest.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
            ::close(fd);
            return false;
        }
        std::vector<char> buffer(65536);
        Sha256 context;
        std::string head;  // the first (up to) four bytes, for the signature test
        std::uint64_t total = 0;
        bool ok = true;
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            if (head.size() < 4) head.append(buffer.data(), std::min<std::size_t>(4 - head.size(), static_cast<std::size_t>(n)));
            context.update(buffer.data(), static_cast<std::size_t>(n));
            total += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
        if (!ok || total != entry.size || has_native_executable_signature(head)) return false;
        return digest_to_hex(context.finish()) == entry.sha256;
    } catch (...) {
        return false;
    }
}

void write_cache_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail("Cannot create resource cache file");
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    bool ok = true;
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) fail("Cannot write resource cache file");
}

ResourceDownloader::ResourceDownloader(std::string base_url, const std::filesystem::path& cache_dir,
                                       std::string trusted_revision, RetryWait wait)
    : base_url_(std::move(base_url)), trusted_revision_(std::move(trusted_revision)), wait_(std::move(wait)) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
    if (base_url_.size() <= 6 || base_url_.compare(0, 7, "http://") != 0) {
        fail("Only http:// resource endpoints are supported");
    }
    cache_root_ = std::filesystem::absolute(cache_dir).lexically_normal();
    if (!is_sha256_hex(trusted_revision_)) fail("A trusted resource catalog revision is required");
}

DownloadedResources ResourceDownloader::synchronize(const DownloadProgressCallback& progress) const {
    httplib::Client client(base_url_);
    apply_http_client_settings(client);

    const std::string catalog_text =
        http_get_with_retries(client, std::string(kCatalogRequestPath), kMaxCatalogTextBytes, wait_);
    ResourceCatalog catalog = parse_resource_catalog(catalog_text);
    if (catalog.revision != trusted_revision_) {
        fail("Resource catalog does not match the authenticated server listing; refresh and rejoin");
    }

    const std::filesystem::path revision_folder = (cache_root_ / catalog.revision).lexically_normal();
    ensure_cache_directory(cache_root_, revision_folder);
    std::unordered_set<std::string> ensured;

    DownloadProgress state;
    state.total_files = catalog.files.size();
    state.total_bytes = catalog.total_bytes;
    for (const ResourceFileEntry& entry : catalog.files) {
        state.resource = entry.resource;
        state.path = entry.path;
        const std::filesystem::path target = cache_path_for(revision_folder, entry);
        // Each folder is checked once per synchronisation, right after it exists.
        if (ensured.insert(target.parent_path().native()).second) {
            ensure_cache_directory(cache_root_, target.parent_path());
        }
        if (!is_cached_file_valid(target, entry)) {
            // The catalog's size is the body limit, so a longer body is refused while it arrives.
            const std::string body = http_get_with_retries(client, entry.url, entry.size, wait_);
            if (body.size() != entry.size) fail("Resource size mismatch: " + entry.path);
            if (has_native_executable_signature(body)) {
                fail("Native executable resource payload is forbidden: " + entry.path);
            }
            if (sha256_hex_of_string(body) != entry.sha256) fail("Resource SHA-256 mismatch: " + entry.path);
            const std::filesystem::path part = part_path_of(target);
            write_part_file(part, body);
            move_into_place(part, target);
        }
        ++state.completed_files;
        state.completed_bytes += entry.size;
        if (progress) progress(state);
    }

    const std::filesystem::path catalog_file = revision_folder / "catalog.json";
    const std::filesystem::path catalog_part = part_path_of(catalog_file);
    write_part_file(catalog_part, catalog_text);
    move_into_place(catalog_part, catalog_file);

    DownloadedResources result;
    result.revision = std::move(catalog.revision);
    result.total_bytes = catalog.total_bytes;
    result.files = std::move(catalog.files);
    result.root = revision_folder;
    return result;
}

void log_download_progress(RuntimeLog& log, const DownloadProgress& progress) {
    log.write("info", "Resource " + progress.resource + "/" + progress.path + " " +
                          std::to_string(progress.completed_files) + "/" + std::to_string(progress.total_files));
}

DownloadedResources synchronize_resources(const ResourceDownloader& downloader, const ResourceWaitHooks& hooks,
                                          RuntimeLog& log) {
    for (int attempt = 1;; ++attempt) {
        if (attempt > kMaxSyncAttempts) fail("Resource server did not become ready within 60 seconds");
        if (hooks.is_game_running && !hooks.is_game_running()) {
            fail("Game exited while waiting for resource server");
        }
        try {
            return downloader.synchronize(
                [&log](const DownloadProgress& progress) { log_download_progress(log, progress); });
        } catch (const std::exception& failure) {
            log.write("warning", "Resource synchronization attempt " + std::to_string(attempt) +
                                     " failed: " + failure.what());
        }
        if (hooks.frame) hooks.frame();
        if (hooks.wait) hooks.wait(kSyncAttemptPause);
        else wait_monotonic(kSyncAttemptPause);
    }
}

}  // namespace VekMP::Client
