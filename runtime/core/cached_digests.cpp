#include "runtime/core/cached_digests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "common/sha256.hpp"
#include "runtime/core/resource_downloader.hpp"
#include "runtime/core/resource_paths.hpp"

namespace VekMP::Client {
namespace {

constexpr std::size_t kDigestHeadBytes = 4;
constexpr std::size_t kDigestReadBlockBytes = 256 * 1024;

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::optional<OpenedFileDigest> digest_opened_file(int fd, std::vector<char>& buffer, const std::atomic<bool>* stop,
                                                   std::uint64_t end) {
    Sha256 context;
    std::string head;
    OpenedFileDigest result;
    while (result.size < end) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return std::nullopt;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - result.size));
        const ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (head.size() < kDigestHeadBytes) {
            head.append(buffer.data(), std::min<std::size_t>(kDigestHeadBytes - head.size(), static_cast<std::size_t>(n)));
        }
        context.update(buffer.data(), static_cast<std::size_t>(n));
        result.size += static_cast<std::uint64_t>(n);
    }
    result.executable = has_native_executable_signature(head);
    result.sha256 = digest_to_hex(context.finish());
    return result;
}

bool same_unchanged_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
           same_time(a.st_ctim, b.st_ctim);
}

CachedDigests::CachedDigests(std::filesystem::path cache_root, std::string revision, unsigned threads)
    : cache_root_(std::move(cache_root)), revision_(std::move(revision)), helpers_(std::max(threads, 1u) - 1) {
    // One thread starts here; it starts the other readers itself once there is a catalog to read,
    // so the caller goes on at once and a start without one starts no more.
    loader_ = std::thread([this] { run_loader(); });
}

CachedDigests::~CachedDigests() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    loader_.join();
}

void CachedDigests::load() {
    Phase phase = Phase::none;
    try {
        if (is_sha256_hex(revision_)) {
            root_ = Platform::open_directory_nofollow(cache_root_);
            if (root_ && Platform::read_file_below(root_.get(), std::filesystem::path(revision_) / "catalog.json", text_,
                                                   kMaxCatalogTextBytes)) {
                catalog_ = parse_resource_catalog(text_);
                if (catalog_.revision == revision_) phase = Phase::ready;
            }
        }
    } catch (const std::exception&) {
        // Not a catalog of this revision: every file is read by the synchronisation itself.
    }
    std::lock_guard lock(mutex_);
    if (phase == Phase::ready) {
        slots_.resize(catalog_.files.size());
    } else {
        text_.clear();
        catalog_ = ResourceCatalog();
    }
    phase_ = phase;
    changed_.notify_all();
}

void CachedDigests::run_loader() {
    load();
    std::vector<std::thread> helpers;
    std::unique_lock lock(mutex_);
    const std::size_t wanted = phase_ == Phase::ready && !slots_.empty() ? std::min<std::size_t>(helpers_, slots_.size() - 1) : 0;
    lock.unlock();
    try {
        for (std::size_t i = 0; i < wanted; ++i) {
            helpers.emplace_back([this] {
                std::unique_lock helper_lock(mutex_);
                read_open_entries(helper_lock);
            });
        }
    } catch (const std::system_error&) {
        // Fewer readers: the files are read all the same.
    }
    lock.lock();
    read_open_entries(lock);
    lock.unlock();
    for (std::thread& helper : helpers) helper.join();
}

void CachedDigests::read_open_entries(std::unique_lock<std::mutex>& lock) {
    std::vector<char> buffer;
    OpenFolder folder;
    while (!stop_ && phase_ == Phase::ready) {
        while (next_ < slots_.size() && slots_[next_].state != SlotState::open) ++next_;
        if (next_ >= slots_.size()) return;
        const std::size_t index = next_++;
        slots_[index].state = SlotState::reading;
        lock.unlock();
        if (buffer.empty()) buffer.resize(kDigestReadBlockBytes);
        read_entry(index, buffer, folder);
        lock.lock();
        // Wake-ups cost more than a file's read: only a caller waiting is woken.
        if (waiters_ > 0) changed_.notify_all();
    }
}

// Reads one listed file as the synchronisation reaches it: its folder opened one name at a time from
// the cache root without following links (kept for the next file in the same folder: only files
// the synchronisation itself reaches, the same file by device and inode, take a digest), a regular
// file of the listed size. Only a read during which the file did not change is kept.
void CachedDigests::read_entry(std::size_t index, std::vector<char>& buffer, OpenFolder& folder) {
    std::optional<OpenedFileDigest> digest;
    struct stat before {};
    try {
        const ResourceFileEntry& entry = catalog_.files[index];
        const std::filesystem::path relative = cache_path_for(revision_, entry);
        if (!relative.empty() && *relative.begin() == revision_) {
            if (!folder.fd || folder.relative != relative.parent_path()) {
                folder.relative = relative.parent_path();
                folder.fd = Platform::open_directory_below(root_.get(), folder.relative, false);
            }
            const Platform::UniqueFd fd(
                folder.fd ? ::openat(folder.fd.get(), relative.filename().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)
                          : -1);
            // Reading stops at the listed size: a file changed since `before` (grown, written) no
            // longer matches the caller's own look at it, which happens after this read.
            if (fd && ::fstat(fd.get(), &before) == 0 && S_ISREG(before.st_mode) &&
                static_cast<std::uint64_t>(before.st_size) == entry.size) {
                digest = digest_opened_file(fd.get(), buffer, &stop_, entry.size);
            }
        }
    } catch (const std::exception&) {
        digest.reset();
    }
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[index];
    slot.file = before;
    slot.digest = std::move(digest);
    slot.state = SlotState::settled;
}

void CachedDigests::wait_until_read() {
    std::unique_lock lock(mutex_);
    {
        const Waiting waiting(waiters_);
        changed_.wait(lock, [this] { return phase_ != Phase::loading; });
    }
    read_open_entries(lock);
    const Waiting waiting(waiters_);
    changed_.wait(lock, [this] {
        return phase_ != Phase::ready || std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) {
                   return s.state == SlotState::open || s.state == SlotState::reading;
               });
    });
}

std::optional<ResourceCatalog> CachedDigests::catalog_if_text(std::string_view text) {
    std::unique_lock lock(mutex_);
    const Waiting waiting(waiters_);
    changed_.wait(lock, [this] { return phase_ != Phase::loading; });
    if (phase_ != Phase::ready || text != text_) return std::nullopt;
    return catalog_;
}

std::optional<OpenedFileDigest> CachedDigests::take(std::size_t index, const ResourceFileEntry& entry,
                                                    const struct stat& now) {
    std::unique_lock lock(mutex_);
    const Waiting waiting(waiters_);
    changed_.wait(lock, [this] { return phase_ != Phase::loading; });
    if (phase_ != Phase::ready || index >= slots_.size()) return std::nullopt;
    Slot& slot = slots_[index];
    if (slot.state == SlotState::open) {
        slot.state = SlotState::taken;
        return std::nullopt;
    }
    changed_.wait(lock, [&slot] { return slot.state != SlotState::reading; });
    if (slot.state != SlotState::settled) return std::nullopt;
    slot.state = SlotState::taken;
    const ResourceFileEntry& listed = catalog_.files[index];
    if (!slot.digest || listed.resource != entry.resource || listed.path != entry.path ||
        !same_unchanged_file(slot.file, now)) {
        return std::nullopt;
    }
    return std::move(slot.digest);
}

}  // namespace VekMP::Client
