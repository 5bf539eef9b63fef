#include "runtime/core/file_flusher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace VekMP::Client {
namespace {

bool flush_descriptor(int fd, FileFlusher::Kind kind) {
    switch (kind) {
        case FileFlusher::Kind::file: return ::fdatasync(fd) == 0;
        case FileFlusher::Kind::folder: return ::fsync(fd) == 0;
        case FileFlusher::Kind::file_system: return ::syncfs(fd) == 0;
    }
    return false;
}

}  // namespace

FileFlusher::FileFlusher(unsigned threads, std::size_t batch, std::uint64_t batch_bytes, std::size_t per_file_limit)
    : FileFlusher(threads, batch, batch_bytes, &flush_descriptor, per_file_limit) {}

FileFlusher::FileFlusher(unsigned threads, std::size_t batch, std::uint64_t batch_bytes, FlushCall flush,
                         std::size_t per_file_limit)
    : flush_(std::move(flush)),
      thread_count_(std::max(threads, 1u)),
      batch_(std::max<std::size_t>(batch, 1)),
      batch_bytes_(batch_bytes),
      per_file_limit_(per_file_limit) {}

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
    std::unique_lock lock(mutex_);
    // Closed here: the flush of its file system at the end makes it durable with the others. A
    // file's data starts for the disk now, while the next files arrive, so that flush finds less
    // left to write.
    if (left_to_file_system_locked(fd.get(), kind)) {
        lock.unlock();
        if (kind == Kind::file) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        return;
    }
    if (fd && kind == Kind::file) {
        // The data goes to the disk now, while the next files arrive; the flush only waits for it.
        lock.unlock();
        ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        lock.lock();
        ++files_;
    }
    // Descriptors stay bounded however far the flushes fall behind.
    ++adders_waiting_;
    idle_.wait(lock, [this] { return stopping_ || queue_.size() < 2 * batch_; });
    --adders_waiting_;
    if (stopping_) return;
    queue_.emplace_back(std::move(fd), kind);
    held_bytes_ += bytes;
    if (queue_.size() - released_ >= batch_ || held_bytes_ >= batch_bytes_) release_locked();
}

bool FileFlusher::left_to_file_system_locked(int fd, Kind kind) {
    if (fd < 0 || kind == Kind::file_system) return false;
    if (!file_system_ && (kind != Kind::file || files_ < per_file_limit_)) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (!file_system_) {
        Platform::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!copy) return false;
        file_system_ = std::move(copy);
        file_system_device_ = st.st_dev;
        return true;
    }
    // One on another file system (a folder mounted below) is flushed on its own.
    return st.st_dev == file_system_device_;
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
    if (file_system_) {
        Platform::UniqueFd fd = std::move(file_system_);
        lock.unlock();
        const bool ok = flush_(fd.get(), Kind::file_system);
        lock.lock();
        if (!ok) failed_ = true;
    }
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
