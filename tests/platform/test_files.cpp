#include "platform/files/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace VekMP::Platform;

namespace {
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("vek-files-" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(Files, AppendAndReplace) {
    TempDir dir;
    const fs::path f = dir.path / "a.log";
    ASSERT_TRUE(append_file(f, "one\n"));
    ASSERT_TRUE(append_file(f, "two\n"));
    std::string text;
    ASSERT_TRUE(read_file(f, text));
    EXPECT_EQ(text, "one\ntwo\n");
    ASSERT_TRUE(replace_file_contents(f, "whole"));
    ASSERT_TRUE(read_file(f, text));
    EXPECT_EQ(text, "whole");
    // No temporary siblings are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    EXPECT_FALSE(replace_file_contents(dir.path / "missing" / "x", "y"));
}

class FilesReplace : public ::testing::TestWithParam<bool (*)(const fs::path&, std::string_view)> {};

TEST_P(FilesReplace, ReaderNeverSeesHalfWrittenReplacement) {
    const auto replace = GetParam();
    TempDir dir;
    const fs::path f = dir.path / "status.json";
    const std::string a(200000, 'a'), b(300000, 'b');
    ASSERT_TRUE(replace(f, a));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i) replace(f, (i % 2) ? a : b);
        stop = true;
    });
    int reads = 0;
    while (!stop) {
        std::string text;
        if (read_file(f, text)) {
            ASSERT_TRUE(text == a || text == b) << text.size();
            ++reads;
        }
    }
    writer.join();
    EXPECT_GT(reads, 0);
}

INSTANTIATE_TEST_SUITE_P(FlushedAndUnflushed, FilesReplace,
                         ::testing::Values(&replace_file_contents, &replace_file_contents_unflushed));

TEST(Files, MoveAndCopyWriteThrough) {
    TempDir dir;
    ASSERT_TRUE(replace_file_contents(dir.path / "src", "payload"));
    ASSERT_TRUE(copy_file_write_through(dir.path / "src", dir.path / "copy"));
    ASSERT_TRUE(move_file_write_through(dir.path / "src", dir.path / "dst"));
    std::string text;
    ASSERT_TRUE(read_file(dir.path / "dst", text));
    EXPECT_EQ(text, "payload");
    ASSERT_TRUE(read_file(dir.path / "copy", text));
    EXPECT_EQ(text, "payload");
    std::string err;
    EXPECT_FALSE(move_file_write_through(dir.path / "src", dir.path / "again", &err));
    EXPECT_NE(err.find("open"), std::string::npos);
}
