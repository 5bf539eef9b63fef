#pragma once
// Flushes written files to disk on a few background threads while the caller goes on writing the
// next ones. A file's write-back starts when it is added; its flush waits until a batch of files
// is held (or finish() is called), so the flushes of a batch find their data written and share
// one journal commit instead of forcing one each. Past a number of files, flushing each one costs
// more than flushing their file system once (each flush may write the file's inode and folder
// and empty the disk's cache on its own): later files and folders on that file system are left
// to one flush of the whole file system at the end of finish(), which writes them together.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/files/dir_walk.hpp"

namespace VekMP::Client {

class FileFlusher {
public:
    enum class Kind { file, folder, file_system };
    // Flushes one descriptor (for `file_system`, the whole file system it is on); true when it
    // succeeded (tests put a slow or failing flush here).
    using FlushCall = std::function<bool(int fd, Kind kind)>;

    // Files are held until `batch` of them or `batch_bytes` of their data are, then their flushes
    // are issued together; at most two batches of descriptors are open here at once (a caller
    // adding more waits). After `per_file_limit` files, what is added on the file system of the
    // first file past it is left to the one flush of that file system at the end.
    static constexpr unsigned kThreads = 4;
    static constexpr std::size_t kBatch = 64;
    static constexpr std::uint64_t kBatchBytes = 2 << 20;
    explicit FileFlusher(unsigned threads = kThreads, std::size_t batch = kBatch, std::uint64_t batch_bytes = kBatchBytes,
                         std::size_t per_file_limit = 256);
    FileFlusher(unsigned threads, std::size_t batch, std::uint64_t batch_bytes, FlushCall flush,
                std::size_t per_file_limit = 256);
    ~FileFlusher();  // stops without waiting for queued files
    FileFlusher(const FileFlusher&) = delete;
    FileFlusher& operator=(const FileFlusher&) = delete;

    // Queues `fd` for fdatasync (a file of `bytes`, whose write-back starts now) or fsync (a folder,
    // so its entries are kept); the descriptor is closed after its flush. One left to the flush of
    // its file system (past the limit) is closed at once, a file's write-back started first.
    void add(Platform::UniqueFd fd, Kind kind = Kind::file, std::uint64_t bytes = 0);
    // Flushes everything queued, then the file system when files were left to it, and waits until
    // it is done; false when any flush failed.
    bool finish();

private:
    void run();
    void release_locked();
    // True when `fd` is left to the flush of the file system (the first one past the limit names it).
    bool left_to_file_system_locked(int fd, Kind kind);

    FlushCall flush_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<std::pair<Platform::UniqueFd, Kind>> queue_;
    std::size_t released_ = 0;  // the first entries of queue_ the threads may take
    unsigned thread_count_;
    std::size_t batch_;
    std::uint64_t batch_bytes_;
    std::uint64_t held_bytes_ = 0;  // data of the files not released yet
    std::size_t per_file_limit_;
    std::size_t files_ = 0;            // files added
    Platform::UniqueFd file_system_;   // a descriptor on the file system to flush at the end
    dev_t file_system_device_ = 0;
    unsigned busy_ = 0;
    unsigned adders_waiting_ = 0;
    bool failed_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace VekMP::Client
