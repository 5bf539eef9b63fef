#pragma once
// Flushes written files to disk on a few background threads while the caller goes on writing the
// next ones. A file's write-back starts when it is added; its flush waits until a batch of files
// is held (or finish() is called), so the flushes of a batch find their data written and share
// one journal commit instead of forcing one each.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files/dir_walk.hpp"

namespace VekMP::Client {

class FileFlusher {
public:
    enum class Kind { file, folder };
    // Flushes one descriptor; true when it succeeded (tests put a slow or failing flush here).
    using FlushCall = std::function<bool(int fd, Kind kind)>;

    // Files are held until `batch` of them or `batch_bytes` of their data are, then their flushes
    // are issued together; at most two batches of descriptors are open here at once (a caller
    // adding more waits).
    explicit FileFlusher(unsigned threads = 4, std::size_t batch = 64, std::uint64_t batch_bytes = 2 << 20);
    FileFlusher(unsigned threads, std::size_t batch, std::uint64_t batch_bytes, FlushCall flush);
    ~FileFlusher();  // stops without waiting for queued files
    FileFlusher(const FileFlusher&) = delete;
    FileFlusher& operator=(const FileFlusher&) = delete;

    // Queues `fd` for fdatasync (a file of `bytes`, whose write-back starts now) or fsync (a folder,
    // so its entries are kept); the descriptor is closed after its flush.
    void add(Platform::UniqueFd fd, Kind kind = Kind::file, std::uint64_t bytes = 0);
    // Flushes everything queued and waits until it is done; false when any flush failed.
    bool finish();

private:
    void run();
    void release_locked();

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
    unsigned busy_ = 0;
    unsigned adders_waiting_ = 0;
    bool failed_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace VekMP::Client
