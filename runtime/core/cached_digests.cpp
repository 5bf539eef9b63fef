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
// Small enough to come from the heap each time: a fresh buffer of 256 KiB (mapped and faulted in
// page by page beside the readers' starts) cost the calling thread about a millisecond per sync.
constexpr std::size_t kDigestReadBlockBytes = 64 * 1024;

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::optional<OpenedFileDigest> digest_opened_file(int fd, std::vector<char>& buffer, const KeepReading& go_on,
                                                   std::uint64_t end) {
    Sha256 context;
    std::string head;
    OpenedFileDigest result;
    while (result.size < end) {
        if (go_on && !go_on()) return std::nullopt;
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

CachedDigests::CachedDigests(std::filesystem::path cache_root, std::string revision, unsigned readers)
    : cache_root_(std::move(cache_root)), revision_(std::move(revision)) {
    load();
    if (!ready_ || slots_.empty()) return;
    const std::size_t wanted = std::min<std::size_t>(readers, slots_.size() - 1);
    try {
        for (unsigned id = 1; id <= wanted; ++id) {
            readers_.emplace_back([this, id] {
                Reader me;
                me.id = id;
                const KeepReading go_on = [this] { return !stop_.load(std::memory_order_relaxed); };
                std::unique_lock lock(mutex_);
                read_all(lock, me, go_on);
            });
        }
    } catch (const std::system_error&) {
        // Fewer readers: the files are read all the same.
    }
}

CachedDigests::~CachedDigests() {
    stop_ = true;
    for (std::thread& reader : readers_) reader.join();
}

void CachedDigests::load() {
    try {
        if (!is_sha256_hex(revision_)) return;
        root_ = Platform::open_directory_nofollow(cache_root_);
        if (!root_ ||
            !Platform::read_file_below(root_.get(), std::filesystem::path(revision_) / "catalog.json", text_, kMaxCatalogTextBytes)) {
            return;
        }
        catalog_ = parse_resource_catalog(text_);
        ready_ = catalog_.revision == revision_;
    } catch (const std::exception&) {
        // Not a catalog of this revision: every file is read by the synchronisation itself.
        ready_ = false;
    }
    if (ready_) {
        slots_.resize(catalog_.files.size());
        done_ = std::make_unique<std::atomic<bool>[]>(slots_.size());
    } else {
        text_.clear();
        catalog_ = ResourceCatalog();
    }
}

bool CachedDigests::read_all(std::unique_lock<std::mutex>& lock, Reader& me, const KeepReading& go_on) {
    while (!stop_) {
        while (next_ < slots_.size() && slots_[next_].state != SlotState::open) ++next_;
        if (next_ >= slots_.size()) break;
        const std::size_t index = next_++;
        slots_[index].state = SlotState::reading;
        slots_[index].reader = me.id;
        lock.unlock();
        ReadResult result = read_entry(index, me, go_on);
        lock.lock();
        if (!result.finished && !done_[index] && me.id == 0) {
            // Stopped by the caller's own condition: the file is left for later.
            slots_[index].state = SlotState::open;
            next_ = std::min(next_, index);
            return false;
        }
        settle(index, std::move(result));
    }
    // Files another reader is still on are read here too: a reader held off the processor would
    // otherwise hold up the synchronisation until its next turn.
    for (std::size_t index = 0; index < slots_.size() && !stop_; ++index) {
        if (slots_[index].state != SlotState::reading || slots_[index].reader == me.id) continue;
        lock.unlock();
        ReadResult result = read_entry(index, me, go_on);
        lock.lock();
        if (result.finished) settle(index, std::move(result));
        else if (!done_[index]) return false;  // stopped: the first reader goes on with it
    }
    return !stop_;
}

void CachedDigests::settle(std::size_t index, ReadResult result) {
    Slot& slot = slots_[index];
    if (slot.state != SlotState::reading) return;  // the other read of it ended first
    slot.file = result.file;
    slot.digest = std::move(result.digest);
    slot.state = SlotState::settled;
    done_[index] = true;
    // Wake-ups cost more than a file's read: only a caller waiting is woken.
    if (waiters_ > 0) settled_.notify_all();
}

// Reads one listed file as the synchronisation reaches it: its folder opened one name at a time from
// the cache root without following links (kept for the next file in the same folder: only files
// the synchronisation itself reaches, the same file by device and inode, take a digest), a regular
// file of the listed size. Only a read during which the file did not change is kept.
CachedDigests::ReadResult CachedDigests::read_entry(std::size_t index, Reader& me, const KeepReading& go_on) {
    OpenFolder& folder = me.folder;
    if (me.buffer.empty()) me.buffer.resize(kDigestReadBlockBytes);
    ReadResult result;
    result.finished = true;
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
            // Reading stops at the listed size: a file changed since `file` (grown, written) no
            // longer matches the caller's own look at it, which happens after this read.
            if (fd && ::fstat(fd.get(), &result.file) == 0 && S_ISREG(result.file.st_mode) &&
                static_cast<std::uint64_t>(result.file.st_size) == entry.size) {
                bool stopped = false;
                result.digest = digest_opened_file(
                    fd.get(), me.buffer,
                    [&] {
                        stopped = done_[index].load(std::memory_order_relaxed) || (go_on && !go_on());
                        return !stopped;
                    },
                    entry.size);
                result.finished = !stopped;
            }
        }
    } catch (const std::exception&) {
        result.digest.reset();
    }
    return result;
}

void CachedDigests::read_beside(const KeepReading& go_on) {
    std::unique_lock lock(mutex_);
    if (ready_) read_all(lock, caller_, go_on);
}

std::optional<ResourceCatalog> CachedDigests::catalog_if_text(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!ready_ || text != text_) return std::nullopt;
    return catalog_;
}

std::optional<OpenedFileDigest> CachedDigests::take(std::size_t index, const ResourceFileEntry& entry,
                                                    const struct stat& now) {
    std::unique_lock lock(mutex_);
    if (!ready_ || index >= slots_.size()) return std::nullopt;
    Slot& slot = slots_[index];
    if (slot.state == SlotState::open) {
        slot.state = SlotState::taken;
        return std::nullopt;
    }
    ++waiters_;
    settled_.wait(lock, [&slot] { return slot.state != SlotState::reading; });
    --waiters_;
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
