#pragma once
// Flushes written files to disk on a few background threads while the caller goes on writing the
// next ones. Flushes issued together share the file system's journal commits, so a run of many
// small files costs little more than one flush of their bytes.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files/dir_walk.hpp"

namespace VekMP::Client {

class FileFlusher {
public:
    explicit FileFlusher(unsigned threads = 4);
    ~FileFlusher();  // stops without waiting for queued files
    FileFlusher(const FileFlusher&) = delete;
    FileFlusher& operator=(const FileFlusher&) = delete;

    enum class Kind { file, folder };
    // Queues `fd` for fdatasync (a file) or fsync (a folder, so its entries are kept); the descriptor
    // is closed after its flush.
    void add(Platform::UniqueFd fd, Kind kind = Kind::file);
    // Waits until every queued file is flushed; false when any flush failed.
    bool finish();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<std::pair<Platform::UniqueFd, Kind>> queue_;
    unsigned thread_count_;
    unsigned busy_ = 0;
    bool failed_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace VekMP::Client
