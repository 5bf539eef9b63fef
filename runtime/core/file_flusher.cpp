#include "runtime/core/file_flusher.hpp"

#include <unistd.h>

namespace VekMP::Client {

FileFlusher::FileFlusher(unsigned threads) : thread_count_(threads) {}

FileFlusher::~FileFlusher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void FileFlusher::add(Platform::UniqueFd fd, Kind kind) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::move(fd), kind);
        // The threads start with the first file: a synchronisation that writes nothing starts none.
        if (threads_.empty()) {
            threads_.reserve(thread_count_);
            for (unsigned i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { run(); });
        }
    }
    work_.notify_one();
}

bool FileFlusher::finish() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
    return !failed_;
}

void FileFlusher::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        auto [fd, kind] = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        const bool ok = fd && (kind == Kind::folder ? ::fsync(fd.get()) : ::fdatasync(fd.get())) == 0;
        fd = Platform::UniqueFd();
        lock.lock();
        --busy_;
        if (!ok) failed_ = true;
        if (queue_.empty() && busy_ == 0) idle_.notify_all();
    }
}

}  // namespace VekMP::Client
