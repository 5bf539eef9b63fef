#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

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
