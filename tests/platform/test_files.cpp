/*
 * Checks appending, replacing, copying and moving of files, and the opening of folders below an
 * already open one. The replace test runs a writer against a reader and accepts only complete
 * contents, for both replace functions. The folder walk runs through a table of paths on a real
 * tree with links inside it.
 */
#include "platform/files/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "platform/files/dir_walk.hpp"

namespace fs = std::filesystem;
using namespace VekMP::Platform;

namespace {
// All instances in one process share a path made from the process id, and each clears it on the
// way in and out, so only one may be alive at a time.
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
    // Replacing does not create a missing parent folder; it fails.
    EXPECT_FALSE(replace_file_contents(dir.path / "missing" / "x", "y"));
}

class FilesReplace : public ::testing::TestWithParam<bool (*)(const fs::path&, std::string_view)> {};

TEST_P(FilesReplace, ReaderNeverSeesHalfWrittenReplacement) {
    const auto replace = GetParam();
    TempDir dir;
    const fs::path f = dir.path / "status.json";
    // The two texts differ in length and letter, so a cut or mixed file equals neither of them.
    const std::string a(200000, 'a'), b(300000, 'b');
    // Written once before the threads start, so the reader finds a complete file from its first
    // pass.
    ASSERT_TRUE(replace(f, a));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Even rounds write b and odd rounds write a, so the contents change every time, starting
        // from a.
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
    // Failed reads are passed over in the loop; without at least one good read the test would have
    // proved nothing.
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
    // The source went away with the first move, so this one fails, and the message names the step
    // that failed.
    EXPECT_FALSE(move_file_write_through(dir.path / "src", dir.path / "again", &err));
    EXPECT_NE(err.find("open"), std::string::npos);
}

namespace {

// A folder path below an opened folder opens only when no component on the way, the last one
// included, is a link; anything else is refused with its cause.
TEST(DirWalk, OpensFoldersBelowWithoutFollowingAnyLink) {
    TempDir dir;
    const fs::path base = dir.path / "base";
    fs::create_directories(base / "a/b/c");
    fs::create_directories(dir.path / "outside/x");
    fs::create_directory_symlink(dir.path / "outside", base / "a/link");
    // This link stays inside the base folder, unlike the one above, and is refused all the same:
    // the rule is about links, not about where they lead.
    fs::create_directory_symlink(base / "a/b", base / "a/b/c/up");
    std::ofstream(base / "a/file") << "x";
    const UniqueFd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    struct Case {
        const char* relative;
        bool create;
        int error;  // 0: opens
    };
    // A link gives ELOOP wherever it stands in the path, even with create set. A plain file in the
    // middle gives ENOTDIR, and the components . and .. give EINVAL although the folders they lead
    // to exist. A trailing slash does no harm.
    const Case cases[] = {
        {"a/b/c", false, 0},
        {"a/b/c/", false, 0},
        {"a/b/new/deeper", true, 0},
        {"a/missing", false, ENOENT},
        {"a/link", false, ELOOP},
        {"a/link/x", false, ELOOP},
        {"a/link/x", true, ELOOP},
        {"a/b/c/up", false, ELOOP},
        {"a/b/c/up/c", false, ELOOP},
        {"a/file/x", false, ENOTDIR},
        {"a/../a/b", false, EINVAL},
        {"a/./b", false, EINVAL},
    };
    for (const Case& c : cases) {
        WalkError error;
        const UniqueFd fd = open_directory_below(root.get(), c.relative, c.create, &error);
        EXPECT_EQ(static_cast<bool>(fd), c.error == 0) << c.relative;
        if (c.error != 0) EXPECT_EQ(error.code, c.error) << c.relative;
    }
    // With create set, both missing levels were made, not just the last.
    EXPECT_TRUE(fs::is_directory(base / "a/b/new/deeper"));
    EXPECT_FALSE(fs::exists(dir.path / "outside/x/deeper"));
}

}  // namespace
