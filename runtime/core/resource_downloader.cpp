#include "runtime/core/resource_downloader.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <set>
#include <unordered_set>
#include <vector>

#include "common/sha256.hpp"
#include "platform/files/dir_walk.hpp"
#include "platform/files/files.hpp"
#include "platform/sched/time_slice.hpp"
#include "runtime/core/cached_digests.hpp"
#include "runtime/core/file_flusher.hpp"
#include "runtime/core/resource_paths.hpp"
#include "runtime/core/runtime_log.hpp"

namespace VekMP::Client {
namespace {

[[noreturn]] void resource_downloader_fail(const std::string& message) { throw std::runtime_error(message); }

using Platform::UniqueFd;

constexpr std::size_t kHeadBytes = 4;

// A folder the runtime may not write does not become writable by waiting: the start ends at once
// and names the folder.
bool is_permission_error(int code) { return code == EACCES || code == EPERM || code == EROFS; }

[[noreturn]] void fail_cache_folder(const std::filesystem::path& folder, int code) {
    const std::string text = "Cannot create resource cache folder " + folder.string() + ": " +
                             std::system_category().message(code);
    if (is_permission_error(code)) throw PermanentSyncFailure(text);
    throw std::runtime_error(text);
}

// The folder of the cache below `root` (at root_path) that holds `relative` (created when
// missing), opened one name at a time without following links.
UniqueFd open_cache_folder(int root, const std::filesystem::path& root_path, const std::filesystem::path& relative) {
    Platform::WalkError error;
    UniqueFd dir = Platform::open_directory_below(root, relative, true, &error);
    if (!dir) {
        if (error.code == ELOOP || error.code == ENOTDIR) resource_downloader_fail("Resource cache path contains a reparse point");
        fail_cache_folder(root_path / relative, error.code);
    }
    return dir;
}

// The cache root, created when missing and refused when it is a link.
UniqueFd open_cache_root(const std::filesystem::path& root) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) resource_downloader_fail("Resource cache root is a reparse point");
    const auto not_a_folder = [&root] {
        throw PermanentSyncFailure("Resource cache path is not a folder: " + root.string());
    };
    if (::lstat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) not_a_folder();
    try {
        std::filesystem::create_directories(root);
    } catch (const std::filesystem::filesystem_error& e) {
        if (e.code() == std::errc::not_a_directory || e.code() == std::errc::file_exists) not_a_folder();
        fail_cache_folder(root, e.code().value());
    }
    Platform::WalkError error;
    UniqueFd fd = Platform::open_directory_nofollow(root, &error);
    if (!fd) {
        if (error.code == ELOOP) resource_downloader_fail("Resource cache root is a reparse point");
        throw std::system_error(error.code, std::system_category(), "Cannot open resource cache root " + root.string());
    }
    return fd;
}

// Bytes read at once while a cached file is checked.
constexpr std::size_t kReadBlockBytes = 256 * 1024;

// Checks an opened cached file against its entry: a regular file of the entry's size without a
// native executable signature, with the entry's SHA-256. `buffer` is the caller's, reused from file
// to file (sized here when it is empty).
bool digest_matches(const OpenedFileDigest& digest, const ResourceFileEntry& entry) {
    return digest.size == entry.size && !digest.executable && digest.sha256 == entry.sha256;
}

bool is_opened_file_valid(int fd, const ResourceFileEntry& entry, std::vector<char>& buffer) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) != entry.size) return false;
    if (buffer.empty()) buffer.resize(kReadBlockBytes);
    const std::optional<OpenedFileDigest> digest = digest_opened_file(fd, buffer);
    return digest && digest_matches(*digest, entry);
}

// Whether the cached file `name` in the opened folder may be reused: by the digest read earlier of
// the same unchanged file (looked at without opening it) when there is one, else by reading it.
bool is_cached_entry_valid(int dir, const std::string& name, std::size_t index, const ResourceFileEntry& entry,
                           CachedDigests& digests, std::vector<char>& buffer) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) != entry.size) return false;
    if (const std::optional<OpenedFileDigest> earlier = digests.take(index, entry, st)) return digest_matches(*earlier, entry);
    const UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd && is_opened_file_valid(fd.get(), entry, buffer);
}

// True when `name` in the folder is a regular file (not a link) holding exactly `text`.
bool holds_text(int dir, const char* name, std::string_view text) {
    const UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != text.size())
        return false;
    std::string bytes(text.size(), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return bytes == text;
}

// Bytes gathered before one write to a part file (bodies arrive in smaller pieces).
constexpr std::size_t kWriteBlockBytes = 256 * 1024;

// A new "<name>.part" beside the target in the opened folder, filled while the body arrives and
// checked (size, signature, digest) before it is renamed over the target. `block` is the caller's
// write buffer, reused from file to file.
class PartFile {
public:
    PartFile(int dir, std::string name, std::vector<char>& block)
        : dir_(dir), name_(std::move(name)), part_(name_ + ".part"), block_(&block) {
        // A part file left by an earlier attempt (or anything planted under its name) is removed
        // first, and a new one created.
        fd_ = create();
        if (!fd_ && errno == EEXIST) {
            ::unlinkat(dir_, part_.c_str(), 0);
            fd_ = create();
        }
        if (!fd_) resource_downloader_fail("Cannot create resource cache file");
        block_->clear();
    }
    // The same in a folder this part file keeps open until it is gone.
    PartFile(Platform::UniqueFd dir, std::string name, std::vector<char>& block)
        : PartFile(dir.get(), std::move(name), block) {
        owned_dir_ = std::move(dir);
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        if (!installed_) ::unlinkat(dir_, part_.c_str(), 0);
    }

    void restart() {
        block_->clear();
        if (size_ > 0 && (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)) write_failed_ = true;
        hash_ = Sha256();
        head_.clear();
        size_ = 0;
    }
    bool append(const char* data, std::size_t size) {
        if (head_.size() < kHeadBytes) head_.append(data, std::min(kHeadBytes - head_.size(), size));
        hash_.update(data, size);
        size_ += size;
        if (block_->size() + size > kWriteBlockBytes) write_block();
        if (size >= kWriteBlockBytes) {
            if (!Platform::write_all(fd_.get(), data, size)) write_failed_ = true;
        } else {
            block_->insert(block_->end(), data, data + size);
        }
        return !write_failed_;
    }
    // The written file's descriptor, once installed (for a later flush).
    UniqueFd release() { return std::move(fd_); }

    // Checks what arrived against the entry; the write buffer is the caller's again.
    void verify(const ResourceFileEntry& entry) {
        write_block();
        block_ = nullptr;
        if (write_failed_) resource_downloader_fail("Cannot write resource cache file");
        if (size_ != entry.size) resource_downloader_fail("Resource size mismatch: " + entry.path);
        if (has_native_executable_signature(head_)) resource_downloader_fail("Native executable resource payload is forbidden: " + entry.path);
        if (digest_to_hex(hash_.finish()) != entry.sha256) resource_downloader_fail("Resource SHA-256 mismatch: " + entry.path);
    }
    void write_bytes(std::string_view bytes) {
        if (!Platform::write_all(fd_.get(), bytes.data(), bytes.size())) resource_downloader_fail("Cannot write resource cache file");
    }
    // A second descriptor of the part file, for a flush on another thread.
    UniqueFd flush_handle() {
        UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!copy) resource_downloader_fail("Cannot write resource cache file");
        return copy;
    }
    // Renames the part file over the target; `flush` flushes the file before and the folder after.
    void install(bool flush) {
        if (flush && ::fsync(fd_.get()) != 0) resource_downloader_fail("Cannot write resource cache file");
        rename_into_place();
        if (flush) ::fsync(dir_);
    }
    // Renames a part file already flushed elsewhere and flushes the folder.
    void install_flushed() {
        rename_into_place();
        if (::fsync(dir_) != 0) resource_downloader_fail("Cannot write resource cache file");
    }

private:
    UniqueFd create() const {
        return UniqueFd(::openat(dir_, part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    }
    void rename_into_place() {
        // The name must still be the file written through our descriptor, not a link put there.
        struct stat ours {};
        struct stat named {};
        if (::fstat(fd_.get(), &ours) != 0 || ::fstatat(dir_, part_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            ours.st_dev != named.st_dev || ours.st_ino != named.st_ino) {
            resource_downloader_fail("Downloaded resource became a reparse point");
        }
        if (::renameat(dir_, part_.c_str(), dir_, name_.c_str()) != 0) {
            throw std::system_error(errno, std::system_category(), "Atomic resource cache replacement failed");
        }
        installed_ = true;
    }

    void write_block() {
        if (!block_->empty() && !Platform::write_all(fd_.get(), block_->data(), block_->size())) write_failed_ = true;
        block_->clear();
    }

    int dir_;
    Platform::UniqueFd owned_dir_;
    std::string name_;
    std::string part_;
    std::vector<char>* block_;  // until verify()
    UniqueFd fd_;
    Sha256 hash_;
    std::string head_;
    std::uint64_t size_ = 0;
    bool write_failed_ = false;
    bool installed_ = false;
};

// Files are fetched on this many connections at once (fewer when fewer files are fetched); they are
// still installed, reported and failed in catalog order. Each fetcher hashes and writes its own
// files, so this spreads that work too.
constexpr std::size_t kDownloadConnections = 4;

// Threads hashing cached files beside the calling thread while the catalog request is in flight: on
// a processor shared with busy threads, each one more takes a larger share of it.
constexpr unsigned kCachedFileReaders = 3;

// Scheduler turns of the calling thread (and the readers it starts) until the catalog is in hand
// and the cached files are read.
constexpr std::chrono::microseconds kWarmStartTimeSlice{100};

// The outcome of each catalog entry. Fetchers check or fetch entries in any order and leave each
// fetched file as a checked part file here. The fetcher that settles the first entry not yet
// installed installs it and every later one already settled (renames it into place and starts its
// write-back), one fetcher at a time and in catalog order, so nothing is installed after an entry
// that failed, no fetcher waits for the one before it and the caller is not woken per file. The
// caller is woken a batch of entries at a time (or when all are in place, or at a failure) and
// reports them in order. Fetchers stay less than kMaxFetchAhead entries ahead of the first entry
// not installed, which bounds the part files (and descriptors) waiting here.
class EntryBoard {
public:
    enum class State { open, reused, fetched, installed, failed };
    // Moves a fetched entry's checked part file (in `folder`) into place; throws on failure.
    using Install = std::function<void(std::size_t index, PartFile& part, const std::filesystem::path& folder)>;

    // Entries before `first` are reused already (checked before the board was made).
    EntryBoard(std::size_t count, std::size_t first, Install install)
        : install_(std::move(install)), states_(count, State::open), errors_(count), parts_(count), folders_(count),
          installed_(first), first_failed_(count), next_(first) {
        std::fill_n(states_.begin(), first, State::reused);
    }

    // The next entry to work on, or none when every entry is taken, one failed or the work was
    // stopped. Waits while the next one is kMaxFetchAhead past the first entry not installed.
    std::optional<std::size_t> claim() {
        std::unique_lock lock(mutex_);
        ++claim_waiters_;
        room_.wait(lock, [&] { return no_more_claims() || next_ < installed_ + kMaxFetchAhead; });
        --claim_waiters_;
        if (no_more_claims()) return std::nullopt;
        return next_++;
    }
    bool stopped() const { return stopped_.load(); }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
        room_.notify_all();
    }
    // `part` and `folder`: a fetched file's checked part file and the folder that holds it. The
    // calling fetcher then installs what is ready, unless another one is installing already (that
    // one goes on to this entry).
    void settle(std::size_t index, State state, std::exception_ptr error = nullptr,
                std::unique_ptr<PartFile> part = nullptr, std::filesystem::path folder = {}) {
        std::unique_lock lock(mutex_);
        states_[index] = state;
        errors_[index] = std::move(error);
        parts_[index] = std::move(part);
        folders_[index] = std::move(folder);
        if (state == State::failed) fail_locked(index);
        if (!installing_) install_ready(lock);
        wake_caller_locked();
    }
    // Waits until `index` is in place (installed or reused), failed, or the work stopped (one
    // caller, in catalog order, every entry before `index` handled). The caller is woken only once
    // a batch of entries past `index` is in place (or all are, or the installing stopped at a
    // failure), then goes through all of them without waiting.
    State wait(std::size_t index) {
        std::unique_lock lock(mutex_);
        waited_ = index;
        changed_.wait(lock, [&] { return caller_may_go(index); });
        waited_ = kNoEntry;
        go_until_ = std::max(go_until_, installed_);
        return states_[index];
    }
    std::exception_ptr error(std::size_t index) {
        std::lock_guard lock(mutex_);
        return errors_[index];
    }

private:
    static constexpr std::size_t kReportBatch = 32;
    static_assert(kReportBatch < kMaxFetchAhead, "the caller waits for a batch the fetchers may reach");
    bool no_more_claims() const { return stopped_ || next_ >= states_.size() || first_failed_ < states_.size(); }
    bool caller_may_go(std::size_t index) const {
        return index < go_until_ || stopped_ || installed_ >= std::min(index + kReportBatch, states_.size()) ||
               installed_ == first_failed_;
    }
    void fail_locked(std::size_t index) {
        first_failed_ = std::min(first_failed_, index);
        if (claim_waiters_ > 0) room_.notify_all();
    }
    void wake_caller_locked() {
        if (waited_ != kNoEntry && caller_may_go(waited_)) changed_.notify_one();
    }
    // Installs the entries from the first one not installed for as long as each is settled well.
    void install_ready(std::unique_lock<std::mutex>& lock) {
        installing_ = true;
        while (!stopped_ && installed_ < states_.size()) {
            const std::size_t index = installed_;
            if (states_[index] == State::fetched) {
                std::unique_ptr<PartFile> part = std::move(parts_[index]);
                const std::filesystem::path folder = std::move(folders_[index]);
                lock.unlock();
                std::exception_ptr error;
                try {
                    install_(index, *part, folder);
                } catch (...) {
                    error = std::current_exception();
                }
                part.reset();  // a part file not renamed is removed
                lock.lock();
                if (error) {
                    states_[index] = State::failed;
                    errors_[index] = std::move(error);
                    fail_locked(index);
                    break;
                }
                states_[index] = State::installed;
            } else if (states_[index] != State::reused) {
                break;
            }
            ++installed_;
            if (claim_waiters_ > 0) room_.notify_all();
            wake_caller_locked();
        }
        installing_ = false;
    }

    Install install_;
    std::mutex mutex_;
    std::condition_variable changed_;  // the caller's
    std::condition_variable room_;     // the fetchers' in claim()
    std::vector<State> states_;
    std::vector<std::exception_ptr> errors_;
    std::vector<std::unique_ptr<PartFile>> parts_;
    std::vector<std::filesystem::path> folders_;
    std::size_t installed_;     // entries [0, installed_) are in place (installed or reused)
    std::size_t first_failed_;  // the first entry that failed, or the count
    std::size_t next_;
    std::size_t go_until_ = 0;  // entries the caller may go through without waiting
    static constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);
    std::size_t waited_ = kNoEntry;  // the entry the caller waits for
    unsigned claim_waiters_ = 0;
    bool installing_ = false;  // a fetcher is installing entries
    std::atomic<bool> stopped_{false};
};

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
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        std::vector<char> buffer(kReadBlockBytes);
        return fd && is_opened_file_valid(fd.get(), entry, buffer);
    } catch (...) {
        return false;
    }
}

void write_cache_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) resource_downloader_fail("Cannot create resource cache file");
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
    if (!ok) resource_downloader_fail("Cannot write resource cache file");
}

ResourceDownloader::ResourceDownloader(std::string base_url, const std::filesystem::path& cache_dir,
                                       std::string trusted_revision, RetryWait wait)
    : base_url_(std::move(base_url)), trusted_revision_(std::move(trusted_revision)), wait_(std::move(wait)) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
    if (base_url_.size() <= 6 || base_url_.compare(0, 7, "http://") != 0) {
        resource_downloader_fail("Only http:// resource endpoints are supported");
    }
    cache_root_ = std::filesystem::absolute(cache_dir).lexically_normal();
    if (!is_sha256_hex(trusted_revision_)) resource_downloader_fail("A trusted resource catalog revision is required");
}

DownloadedResources ResourceDownloader::synchronize(const DownloadProgressCallback& progress,
                                                    std::optional<std::chrono::steady_clock::time_point> ready_by) const {
    // The catalog request is sent first; the files a complete earlier synchronisation of this
    // revision left are hashed while it is in flight, here and on reader threads, and this thread
    // moves the transfer on between blocks, so it never sleeps on the server's answer while there
    // is a file left to hash. A failed attempt stops it: a retry waits, a last failure throws.
    HttpSession session(base_url_, timeouts_);
    std::string catalog_text;
    const HttpBodySink catalog_sink = body_into(catalog_text);
    HttpRequest catalog_request(session, std::string(kCatalogRequestPath), kMaxCatalogTextBytes, catalog_sink, wait_,
                                ready_by);
    catalog_request.poll();
    // Then short turns for this thread and the readers it starts (asked for once the request is
    // out: the change can cost this thread its turn): beside busy threads each of their wake-ups (a
    // reader's start, the catalog's answer) would otherwise wait for a busy thread's whole turn.
    std::optional<Platform::ShortTimeSlice> short_turns(std::in_place, kWarmStartTimeSlice);
    CachedDigests digests(cache_root_, trusted_revision_, kCachedFileReaders);
    digests.read_beside([&catalog_request] { return !catalog_request.poll() || catalog_request.succeeded(); });
    catalog_request.finish();
    digests.read_beside();
    // The same text as the cached "catalog.json" parses the same: its parse is reused.
    std::optional<ResourceCatalog> cached_catalog = digests.catalog_if_text(catalog_text);
    ResourceCatalog catalog = cached_catalog ? std::move(*cached_catalog) : parse_resource_catalog(catalog_text);
    if (catalog.revision != trusted_revision_) {
        throw PermanentSyncFailure("Resource catalog does not match the authenticated server listing; refresh and rejoin");
    }

    // Back to the usual turns before files are written: the fetchers and flushers start with them.
    short_turns.reset();
    const UniqueFd root = open_cache_root(cache_root_);
    const std::filesystem::path revision_folder = (cache_root_ / catalog.revision).lexically_normal();
    const UniqueFd revision_dir = open_cache_folder(root.get(), cache_root_, catalog.revision);

    // A test's retry wait may keep state: calls from the fetching threads take turns.
    std::mutex wait_mutex;
    RetryWait wait;
    if (wait_) {
        wait = [this, &wait_mutex](std::chrono::milliseconds delay) {
            std::lock_guard lock(wait_mutex);
            wait_(delay);
        };
    }
    // Written files and folders on the cache's file system are made durable together by one flush
    // of that file system at the end (their write-back starts as each file is moved into place): a
    // flush of each file writes its inode and folder and empties the disk's cache on its own, which
    // cost more than the whole transfer. One on another file system is flushed on its own.
    FileFlusher flusher(FileFlusher::kThreads, FileFlusher::kBatch, FileFlusher::kBatchBytes, 0);
    // Without the catalog's text in place, its part file is written now and flushed beside the
    // files; it is renamed into place only after all of them are on disk.
    std::vector<char> catalog_block;
    std::optional<PartFile> catalog_part;
    if (!cached_catalog) {
        catalog_part.emplace(revision_dir.get(), "catalog.json", catalog_block);
        catalog_part->write_bytes(catalog_text);
        flusher.add(catalog_part->flush_handle());
    }

    // Where an entry's file lives: its folder below the cache root and its name.
    struct Place {
        std::filesystem::path folder;
        std::string name;
    };
    const auto place_of = [&](const ResourceFileEntry& entry) {
        const std::filesystem::path target = cache_path_for(revision_folder, entry);
        const std::filesystem::path relative = target.lexically_relative(cache_root_);
        if (relative.empty() || *relative.begin() == "..") resource_downloader_fail("Resource path escapes the cache root");
        return Place{relative.parent_path(), target.filename().string()};
    };
    // The folder a thread walked to last, from the root without following links. A cached file in
    // the same folder is only read and checked there; a file to write gets its folder walked again.
    struct CheckedFolder {
        std::filesystem::path relative;
        UniqueFd fd;
        // Walks to `folder` unless it is the one held; true when it walked.
        bool reach(int root_fd, const std::filesystem::path& root_path, const std::filesystem::path& folder) {
            if (fd && relative == folder) return false;
            fd = open_cache_folder(root_fd, root_path, folder);
            relative = folder;
            return true;
        }
    };

    DownloadProgress done;
    done.total_files = catalog.files.size();
    done.total_bytes = catalog.total_bytes;
    const auto report = [&](const ResourceFileEntry& entry) {
        done.resource = entry.resource;
        done.path = entry.path;
        ++done.completed_files;
        done.completed_bytes += entry.size;
        if (progress) progress(done);
    };

    // Cached files are checked here in catalog order for as long as each is valid, and the fetchers
    // start at the first that is not (a warm start starts and wakes no thread for them).
    std::size_t first_fetched = 0;
    {
        std::vector<char> read_buffer;  // sized when a file is read here
        CheckedFolder checked;
        for (; first_fetched < catalog.files.size(); ++first_fetched) {
            const ResourceFileEntry& entry = catalog.files[first_fetched];
            const Place place = place_of(entry);
            checked.reach(root.get(), cache_root_, place.folder);
            if (!is_cached_entry_valid(checked.fd.get(), place.name, first_fetched, entry, digests, read_buffer)) break;
            report(entry);
        }
    }

    // Fetched files are moved into place in catalog order by the fetcher that finds each one ready
    // (one fetcher at a time); their write-back starts as they are, beside the next transfers.
    std::set<std::filesystem::path> written_folders;
    EntryBoard board(catalog.files.size(), first_fetched,
                     [&](std::size_t index, PartFile& part, const std::filesystem::path& folder) {
                         part.install(false);
                         flusher.add(part.release(), FileFlusher::Kind::file, catalog.files[index].size);
                         written_folders.insert(folder);
                     });
    // One entry: reused when the cached file is valid (the first one given to the fetchers is known
    // not to be), else fetched into a part file and checked; the caller renames it into place.
    const auto fetch_entry = [&](HttpSession& http, std::vector<char>& block, std::vector<char>& read_buffer,
                                 CheckedFolder& checked, std::size_t index) {
        const ResourceFileEntry& entry = catalog.files[index];
        const Place place = place_of(entry);
        const bool walked = checked.reach(root.get(), cache_root_, place.folder);
        if (index != first_fetched &&
            is_cached_entry_valid(checked.fd.get(), place.name, index, entry, digests, read_buffer)) {
            board.settle(index, EntryBoard::State::reused);
            return;
        }
        // Every folder from the root down is checked again for every file written; the part file
        // keeps the folder it was made in.
        UniqueFd dir = walked ? std::move(checked.fd) : open_cache_folder(root.get(), cache_root_, place.folder);
        auto part = std::make_unique<PartFile>(std::move(dir), place.name, block);
        PartFile* writing = part.get();
        HttpBodySink sink;
        sink.begin = [writing] { writing->restart(); };
        // The synchronisation ended (an earlier entry failed): this body is no longer wanted.
        sink.data = [writing, &board](const char* data, std::size_t size) {
            return !board.stopped() && writing->append(data, size);
        };
        sink.failure = [] { return std::string("Cannot write resource cache file"); };
        // The catalog's size is the body limit, so a longer body is refused while it arrives; the
        // sync's window bounds the body too, so a stalled or dripping body ends with it.
        http_get_streamed(http, entry.url, entry.size, sink, wait, ready_by);
        part->verify(entry);
        board.settle(index, EntryBoard::State::fetched, nullptr, std::move(part), place.folder);
    };
    const auto fetch_entries = [&](HttpSession& http) {
        std::vector<char> block;
        block.reserve(kWriteBlockBytes);
        std::vector<char> read_buffer(kReadBlockBytes);
        CheckedFolder checked;
        while (const std::optional<std::size_t> index = board.claim()) {
            try {
                fetch_entry(http, block, read_buffer, checked, *index);
            } catch (...) {
                board.settle(*index, EntryBoard::State::failed, std::current_exception());
            }
        }
    };

    std::vector<std::unique_ptr<HttpSession>> sessions;
    const std::size_t connections = std::min(kDownloadConnections, catalog.files.size() - first_fetched);
    for (std::size_t i = 1; i < connections; ++i) sessions.push_back(std::make_unique<HttpSession>(base_url_, timeouts_));
    std::vector<std::thread> fetchers;
    // However this ends, the fetchers are stopped (an unwanted body is dropped as it arrives) and joined.
    struct Join {
        EntryBoard& board;
        std::vector<std::thread>& threads;
        ~Join() {
            board.stop();
            for (std::thread& thread : threads) thread.join();
        }
    } join{board, fetchers};
    fetchers.reserve(connections);
    for (std::size_t i = 0; i < connections; ++i) {
        HttpSession* http = i == 0 ? &session : sessions[i - 1].get();  // the catalog's connection serves the first
        fetchers.emplace_back([&fetch_entries, http] { fetch_entries(*http); });
    }

    // Entries are reported in catalog order once in place; the first failure in that order is thrown.
    for (std::size_t index = first_fetched; index < catalog.files.size(); ++index) {
        const EntryBoard::State state = board.wait(index);
        if (state != EntryBoard::State::installed && state != EntryBoard::State::reused) {
            std::exception_ptr error = board.error(index);
            if (!error) error = std::make_exception_ptr(std::runtime_error("Resource download was stopped"));
            std::rethrow_exception(error);
        }
        report(catalog.files[index]);
    }

    // Every file written above is on disk, and each folder that received one is flushed (all
    // renames into it are done), or the file system that holds them is, before the catalog that
    // names them.
    for (const std::filesystem::path& folder : written_folders) {
        UniqueFd fd = Platform::open_directory_below(root.get(), folder, false);
        if (!fd) resource_downloader_fail("Cannot write resource cache file");
        flusher.add(std::move(fd), FileFlusher::Kind::folder);
    }
    if (!flusher.finish()) resource_downloader_fail("Cannot write resource cache file");
    // A synchronisation that wrote no file leaves a "catalog.json" of the same text as it is (no
    // write and no flushes on a warm start).
    if (catalog_part) {
        catalog_part->install_flushed();
    } else if (!written_folders.empty() || !holds_text(revision_dir.get(), "catalog.json", catalog_text)) {
        PartFile part(revision_dir.get(), "catalog.json", catalog_block);
        part.write_bytes(catalog_text);
        part.install(true);
    }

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
    const auto ready_by = std::chrono::steady_clock::now() + hooks.ready_window;
    std::string last_failure;
    const auto give_up = [&last_failure](std::string message) {
        if (!last_failure.empty()) message += "; last failure: " + last_failure;
        resource_downloader_fail(message);
    };
    for (int attempt = 1;; ++attempt) {
        if (attempt > kMaxSyncAttempts || std::chrono::steady_clock::now() >= ready_by) {
            give_up("Resource server did not become ready within 60 seconds");
        }
        if (hooks.is_game_running && !hooks.is_game_running()) {
            give_up("Game exited while waiting for resource server");
        }
        try {
            return downloader.synchronize(
                [&log](const DownloadProgress& progress) { log_download_progress(log, progress); }, ready_by);
        } catch (const PermanentSyncFailure& failure) {
            log.write("error", std::string("Resource synchronization failed: ") + failure.what());
            throw;
        } catch (const std::exception& failure) {
            last_failure = failure.what();
            log.write("warning", "Resource synchronization attempt " + std::to_string(attempt) +
                                     " failed: " + last_failure);
        }
        if (hooks.frame) hooks.frame();
        if (hooks.wait) hooks.wait(kSyncAttemptPause);
        else wait_monotonic(kSyncAttemptPause);
    }
}

}  // namespace VekMP::Client
