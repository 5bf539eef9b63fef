#include "runtime/core/file_flusher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace VekMP::Client {
namespace {

bool flush_descriptor(int fd, FileFlusher::Kind kind) {
    return (kind == FileFlusher::Kind::folder ? ::fsync(fd) : ::fdatasync(fd)) == 0;
}

}  // namespace

FileFlusher::FileFlusher(unsigned threads, std::size_t batch, std::uint64_t batch_bytes)
    : FileFlusher(threads, batch, batch_bytes, &flush_descriptor) {}

FileFlusher::FileFlusher(unsigned threads, std::size_t batch, std::uint64_t batch_bytes, FlushCall flush)
    : flush_(std::move(flush)),
      thread_count_(std::max(threads, 1u)),
      batch_(std::max<std::size_t>(batch, 1)),
      batch_bytes_(batch_bytes) {}

FileFlusher::~FileFlusher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        released_ = 0;
    }
    work_.notify_all();
    idle_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void FileFlusher::add(Platform::UniqueFd fd, Kind kind, std::uint64_t bytes) {
    // The data goes to the disk now, while the next files arrive; the flush only waits for it.
    if (fd && kind == Kind::file) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    std::unique_lock lock(mutex_);
    // Descriptors stay bounded however far the flushes fall behind.
    ++adders_waiting_;
    idle_.wait(lock, [this] { return stopping_ || queue_.size() < 2 * batch_; });
    --adders_waiting_;
    if (stopping_) return;
    queue_.emplace_back(std::move(fd), kind);
    held_bytes_ += bytes;
    if (queue_.size() - released_ >= batch_ || held_bytes_ >= batch_bytes_) release_locked();
}

void FileFlusher::release_locked() {
    if (released_ == queue_.size()) return;
    released_ = queue_.size();
    held_bytes_ = 0;
    // The threads start with the first batch: a synchronisation that writes nothing starts none.
    if (threads_.empty()) {
        threads_.reserve(thread_count_);
        for (unsigned i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { run(); });
    }
    work_.notify_all();
}

bool FileFlusher::finish() {
    std::unique_lock lock(mutex_);
    release_locked();
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
    return !failed_;
}

void FileFlusher::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || released_ > 0; });
        if (stopping_) return;
        auto [fd, kind] = std::move(queue_.front());
        queue_.pop_front();
        --released_;
        ++busy_;
        if (adders_waiting_ > 0) idle_.notify_all();  // the queue has room again
        lock.unlock();
        const bool ok = fd && flush_(fd.get(), kind);
        fd = Platform::UniqueFd();
        lock.lock();
        --busy_;
        if (!ok) failed_ = true;
        if ((queue_.empty() && busy_ == 0) || adders_waiting_ > 0) idle_.notify_all();
    }
}

}  // namespace VekMP::Client
