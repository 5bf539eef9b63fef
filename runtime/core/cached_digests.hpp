#pragma once
// Digests of a revision's cached files, read on background threads while the catalog request is
// still in flight. The files are those the revision folder's own "catalog.json" lists (written only
// after a complete synchronisation). A digest is handed out only for the same catalog entry and the
// same file, unchanged since it was read: same device, inode, size, modification and change times.

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/files/dir_walk.hpp"
#include "runtime/core/resource_catalog.hpp"

namespace VekMP::Client {

struct OpenedFileDigest {
    std::uint64_t size = 0;
    std::string sha256;       // lowercase hex
    bool executable = false;  // begins with a native executable signature
};

// Reads an opened file from its current offset to its end, or until `end` bytes are read, in
// `buffer`-sized blocks; nullopt on a read error, or as soon as `stop` is set.
std::optional<OpenedFileDigest> digest_opened_file(int fd, std::vector<char>& buffer,
                                                   const std::atomic<bool>* stop = nullptr,
                                                   std::uint64_t end = UINT64_MAX);

// True when both describe the same file with the same size and times.
bool same_unchanged_file(const struct stat& a, const struct stat& b);

class CachedDigests {
public:
    // Reads on `threads` threads for the revision folder `revision` below `cache_root`: one starts
    // here and loads the catalog, and starts the others only when the folder holds a "catalog.json"
    // of that revision (without one nothing is read). Nothing is created or written.
    CachedDigests(std::filesystem::path cache_root, std::string revision, unsigned threads);
    ~CachedDigests();  // stops the readers (a file being read is left unfinished)
    CachedDigests(const CachedDigests&) = delete;
    CachedDigests& operator=(const CachedDigests&) = delete;

    // The parsed "catalog.json" when its text is exactly `text` (waits until it is read).
    std::optional<ResourceCatalog> catalog_if_text(std::string_view text);

    // The digest read earlier for catalog entry `index`, when that entry is `entry` and `now`
    // describes the same unchanged file. Waits while the entry is being read; an entry no reader has
    // started is given up here (the caller reads it) and nullopt returned.
    std::optional<OpenedFileDigest> take(std::size_t index, const ResourceFileEntry& entry, const struct stat& now);

    // Reads the listed files no reader has started on the calling thread too, then waits until
    // every one that was not given up is read (afterwards take() never waits).
    void wait_until_read();

private:
    enum class Phase { loading, ready, none };
    enum class SlotState { open, reading, settled, taken };
    struct Slot {
        SlotState state = SlotState::open;
        struct stat file {};
        std::optional<OpenedFileDigest> digest;
    };

    void run_loader();
    void load();
    // Reads entries no one has started until none is left (`lock` holds the mutex on entry and exit).
    void read_open_entries(std::unique_lock<std::mutex>& lock);
    // The folder a reader opened last, kept for the next file in it.
    struct OpenFolder {
        std::filesystem::path relative;
        Platform::UniqueFd fd;
    };
    void read_entry(std::size_t index, std::vector<char>& buffer, OpenFolder& folder);

    // Counts a caller waiting on `changed_` while it lives (the mutex held).
    struct Waiting {
        explicit Waiting(unsigned& count) : count_(count) { ++count_; }
        ~Waiting() { --count_; }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        unsigned& count_;
    };

    std::filesystem::path cache_root_;
    std::string revision_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Phase phase_ = Phase::loading;
    std::string text_;
    ResourceCatalog catalog_;
    std::vector<Slot> slots_;
    std::size_t next_ = 0;
    unsigned waiters_ = 0;
    Platform::UniqueFd root_;
    std::atomic<bool> stop_{false};
    unsigned helpers_;    // readers the loader starts beside itself
    std::thread loader_;  // joins the readers it started
};

}  // namespace VekMP::Client
