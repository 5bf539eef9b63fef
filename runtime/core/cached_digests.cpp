#include "runtime/core/cached_digests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/sha256.hpp"
#include "platform/files/dir_walk.hpp"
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

struct CachedDigests::State {
    enum class SlotState { open, reading, settled, taken };
    struct Slot {
        SlotState state = SlotState::open;
        unsigned reader = 0;  // who reads it first (0: the calling thread)
        struct stat file {};
        std::optional<OpenedFileDigest> digest;
    };
    // The folder a reader opened last, kept for the next file in it.
    struct OpenFolder {
        std::filesystem::path relative;
        Platform::UniqueFd fd;
    };
    // One thread's reading state.
    struct Reader {
        unsigned id = 0;
        std::vector<char> buffer;
        OpenFolder folder;
    };
    struct ReadResult {
        bool finished = false;  // false: stopped before the end
        struct stat file {};
        std::optional<OpenedFileDigest> digest;
    };

    void load();
    // Reads the entries no one has started, then those another reader is still on; false when
    // stopped first (`lock` holds the mutex on entry and exit).
    bool read_all(std::unique_lock<std::mutex>& lock, Reader& me, const KeepReading& go_on);
    ReadResult read_entry(std::size_t index, Reader& me, const KeepReading& go_on);
    // Leaves a read's result in its slot unless another read of it ended first (`lock` held).
    void settle(std::size_t index, ReadResult result);

    std::filesystem::path cache_root_;
    std::string revision_;
    std::mutex mutex_;
    std::condition_variable settled_;  // a slot left `reading` while take() waits on it
    bool ready_ = false;               // a catalog of the revision was loaded
    std::string text_;
    ResourceCatalog catalog_;
    std::vector<Slot> slots_;
    // Set once a slot is settled, so other reads of it stop.
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::size_t next_ = 0;
    unsigned waiters_ = 0;
    Platform::UniqueFd root_;
    std::atomic<bool> stop_{false};
    Reader caller_;

    std::optional<ResourceCatalog> catalog_if_text(std::string_view text);
    void read_beside(const KeepReading& go_on);
    std::optional<OpenedFileDigest> take(std::size_t index, const ResourceFileEntry& entry, const struct stat& now);
};

CachedDigests::CachedDigests(std::filesystem::path cache_root, std::string revision, unsigned readers)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.cache_root_ = std::move(cache_root);
    s.revision_ = std::move(revision);
    s.load();
    if (!s.ready_ || s.slots_.empty()) return;
    const std::size_t wanted = std::min<std::size_t>(readers, s.slots_.size() - 1);
    try {
        for (unsigned id = 1; id <= wanted; ++id) {
            std::thread([state = state_, id] {
                State::Reader me;
                me.id = id;
                const KeepReading go_on = [&state] { return !state->stop_.load(std::memory_order_relaxed); };
                std::unique_lock lock(state->mutex_);
                state->read_all(lock, me, go_on);
            }).detach();
        }
    } catch (const std::system_error&) {
        // Fewer readers: the files are read all the same.
    }
}

CachedDigests::~CachedDigests() { state_->stop_ = true; }

std::optional<ResourceCatalog> CachedDigests::catalog_if_text(std::string_view text) {
    return state_->catalog_if_text(text);
}

void CachedDigests::read_beside(const KeepReading& go_on) { state_->read_beside(go_on); }

std::optional<OpenedFileDigest> CachedDigests::take(std::size_t index, const ResourceFileEntry& entry,
                                                    const struct stat& now) {
    return state_->take(index, entry, now);
}

void CachedDigests::State::load() {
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

bool CachedDigests::State::read_all(std::unique_lock<std::mutex>& lock, Reader& me, const KeepReading& go_on) {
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

void CachedDigests::State::settle(std::size_t index, ReadResult result) {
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
CachedDigests::State::ReadResult CachedDigests::State::read_entry(std::size_t index, Reader& me, const KeepReading& go_on) {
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

void CachedDigests::State::read_beside(const KeepReading& go_on) {
    std::unique_lock lock(mutex_);
    if (ready_) read_all(lock, caller_, go_on);
}

std::optional<ResourceCatalog> CachedDigests::State::catalog_if_text(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!ready_ || text != text_) return std::nullopt;
    return catalog_;
}

std::optional<OpenedFileDigest> CachedDigests::State::take(std::size_t index, const ResourceFileEntry& entry,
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
