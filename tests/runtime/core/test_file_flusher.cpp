#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "runtime/core/file_flusher.hpp"
#include "temp_dir.hpp"

namespace {

using VekMP::Client::FileFlusher;
using VekMP::Platform::UniqueFd;
using VekMP::Testing::TempDir;

TEST(FileFlusher, FinishWaitsForEveryFileAndReportsAFailedFlush) {
    TempDir dir;
    {
        FileFlusher flusher(3);
        for (int i = 0; i < 50; ++i) {
            const std::string path = (dir.path() / ("f" + std::to_string(i))).string();
            UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_TRUE(fd);
            ASSERT_EQ(::write(fd.get(), "data", 4), 4);
            flusher.add(std::move(fd));
        }
        EXPECT_TRUE(flusher.finish());
    }
    {
        // A descriptor that cannot be flushed (here: none at all) fails the whole batch, however
        // many good ones surround it.
        FileFlusher flusher(2);
        for (int i = 0; i < 10; ++i) {
            const std::string path = (dir.path() / ("f" + std::to_string(i))).string();
            flusher.add(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
            if (i == 5) flusher.add(UniqueFd());
        }
        EXPECT_FALSE(flusher.finish());
    }
}

// Flushes wait for a batch (or finish); while they lag behind, a caller adding more files waits
// rather than piling up open descriptors.
TEST(FileFlusher, FlushesInBatchesAndHoldsAtMostTwoBatchesOfDescriptors) {
    TempDir dir;
    std::mutex mutex;
    std::condition_variable changed;
    bool flushes_may_go = false;
    int flushed = 0;
    FileFlusher flusher(1, 4, 1 << 20, [&](int, FileFlusher::Kind) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return flushes_may_go; });
        ++flushed;
        changed.notify_all();
        return true;
    });
    const auto file = [&](int i) {
        const std::string path = (dir.path() / ("b" + std::to_string(i))).string();
        return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    };
    std::atomic<int> added{0};
    std::thread adder([&] {
        for (int i = 0; i < 20; ++i) {
            flusher.add(file(i));
            ++added;
        }
    });
    // Two batches queued and one file in its flush: the adder waits for the flushes.
    while (added.load() < 9) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(added.load(), 9);
    {
        std::lock_guard lock(mutex);
        flushes_may_go = true;
    }
    changed.notify_all();
    adder.join();
    {
        // 20 files are five whole batches: all of them are flushed without finish().
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return flushed == 20; }));
    }
    // Less than a batch waits for finish().
    for (int i = 20; i < 23; ++i) flusher.add(file(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(flushed, 20);
    }
    EXPECT_TRUE(flusher.finish());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(flushed, 23);
    }

    // A batch also ends at its bytes: two files of 600 and 500 bytes fill a batch of 1,000.
    std::atomic<int> by_bytes{0};
    FileFlusher bytes_flusher(1, 100, 1000, [&](int, FileFlusher::Kind) {
        ++by_bytes;
        return true;
    });
    bytes_flusher.add(file(30), FileFlusher::Kind::file, 600);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(by_bytes.load(), 0);
    bytes_flusher.add(file(31), FileFlusher::Kind::file, 500);
    for (int i = 0; i < 1000 && by_bytes.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(by_bytes.load(), 2);
}

// Past the per-file limit, files and folders on the same file system are left to one flush of that
// file system after every queued flush; one on another file system is still flushed on its own, and
// a failed flush of the file system fails finish().
TEST(FileFlusher, PastThePerFileLimitTheFileSystemIsFlushedOnceAtTheEnd) {
    TempDir dir;
    const auto file = [&](const std::filesystem::path& folder, int i) {
        const std::string path = (folder / ("l" + std::to_string(i))).string();
        return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    };
    struct stat here {};
    struct stat shm {};
    const bool other_file_system = ::stat(dir.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
                                   here.st_dev != shm.st_dev && ::access("/dev/shm", W_OK) == 0;
    for (const bool fail : {false, true}) {
        std::mutex mutex;
        std::vector<FileFlusher::Kind> flushed;
        FileFlusher flusher(2, 4, 1 << 20,
                            [&](int, FileFlusher::Kind kind) {
                                std::lock_guard lock(mutex);
                                flushed.push_back(kind);
                                return !(fail && kind == FileFlusher::Kind::file_system);
                            },
                            3);
        for (int i = 0; i < 8; ++i) flusher.add(file(dir.path(), i), FileFlusher::Kind::file, 10);
        flusher.add(UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), FileFlusher::Kind::folder);
        std::string elsewhere;
        if (other_file_system) {
            std::string pattern = "/dev/shm/vek-flusher-XXXXXX";
            UniqueFd fd(::mkstemp(pattern.data()));
            ASSERT_TRUE(fd);
            elsewhere = pattern;
            flusher.add(std::move(fd), FileFlusher::Kind::file, 10);
        }
        EXPECT_EQ(flusher.finish(), !fail);
        if (!elsewhere.empty()) ::unlink(elsewhere.c_str());
        std::vector<FileFlusher::Kind> expected(other_file_system ? 4 : 3, FileFlusher::Kind::file);
        expected.push_back(FileFlusher::Kind::file_system);
        EXPECT_EQ(flushed, expected);
    }
}

TEST(FileFlusher, StopsWithQueuedFilesLeftWhenDroppedEarly) {
    TempDir dir;
    FileFlusher flusher(1);
    for (int i = 0; i < 20; ++i) {
        const std::string path = (dir.path() / ("g" + std::to_string(i))).string();
        flusher.add(UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)));
    }
    // Destroyed without finish(): joins its threads and closes what was queued (ASan/LSan see it).
}

}  // namespace
