/*
 * Pins down which resource names and paths the client accepts, where an accepted entry lands in
 * the cache, and how folders are made there. The rule tests walk tables of input and expected
 * verdict, from a single name segment up to whole paths, extensions and digests. The folder tests
 * work on a real temporary directory through ensure_failure, which turns an exception into its
 * text so that one comparison covers success (empty) and the exact refusal. They also inspect the
 * disk afterwards, because a refusal that came after something was created outside the root would
 * still return the right text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "runtime/core/resource_catalog.hpp"
#include "runtime/core/resource_paths.hpp"
#include "temp_dir.hpp"

namespace {

using namespace VekMP::Client;
using VekMP::Testing::TempDir;

TEST(ResourcePaths, PortableNameSegments) {
    // A segment may have 128 characters but not 129. Device names are refused in upper or lower
    // case and with an extension, even with a space before the dot as in "aux .txt". "com10",
    // "comx" and a bare "lpt" pass, since only one digit after the prefix makes a device name.
    const std::pair<std::string, bool> cases[] = {
        {"main.rml", true}, {"a b.txt", true}, {"My-File_2.JSON", true}, {std::string(128, 'a'), true},
        {std::string(129, 'a'), false}, {"", false}, {"end.", false}, {"end ", false}, {".hidden.txt", false},
        {"   .txt", false}, {"con", false}, {"CON.txt", false}, {"Nul.json", false}, {"com1", false},
        {"LPT9.lua", false}, {"com0", false}, {"aux .txt", false}, {"prn.a.b", false},
        {"console", true}, {"com10", true}, {"lpt", true}, {"comx", true}, {"a/b", false}, {"a:b", false},
        {"caf\xc3\xa9", false}, {"tab\t", false}, {"clock$", false}, {"x*y", false},
    };
    for (const auto& [segment, ok] : cases) EXPECT_EQ(is_portable_name_segment(segment), ok) << segment;
}

TEST(ResourcePaths, SafeRelativePaths) {
    // The loop stops at 508 characters, because 508 + 8 exceeds 512, and four more 'x' fill the
    // path to exactly 512. Its segments stay short, so only the total length can decide: 512
    // passes and one more character fails.
    std::string long_ok;
    while (long_ok.size() + 8 <= 512) long_ok += "abc/";
    long_ok += std::string(512 - long_ok.size(), 'x');
    ASSERT_EQ(long_ok.size(), 512u);
    const std::pair<std::string, bool> cases[] = {
        {"ui/main.rml", true}, {"core", true}, {"a b/c d.txt", true}, {long_ok, true}, {long_ok + "x", false},
        {"", false}, {"/abs/x.txt", false}, {"trail/", false}, {"a//b", false}, {"./a", false}, {"a/./b", false},
        {"../a", false}, {"a/../b", false}, {"a\\b", false}, {"c:/x", false}, {"C:", false}, {"a/con/b", false},
        {"a/b./c", false}, {"a /b", false}, {"a/\xff", false},
    };
    // Both functions have to give the same verdict for every row, so a rule changed in one of them
    // alone shows up here.
    for (const auto& [path, ok] : cases) {
        EXPECT_EQ(is_safe_relative_path(path), ok) << path;
        EXPECT_EQ(is_safe_resource_path(path), ok) << path;
    }
}

TEST(ResourcePaths, AllowedFilesAndExtensions) {
    const std::pair<std::string, bool> cases[] = {
        {"ui/main.rml", true}, {"UI/MAIN.RML", true}, {"s/x.Lua", true}, {"fonts/a.woff2", true},
        {"d/data.csv", true}, {"noext", false}, {"dir.d/file", false}, {"a.exe", false}, {"a.dll", false},
        {"a.so", false}, {"a.py", false}, {"a.js", false}, {"/a.txt", false}, {"a.txt/", false}, {"", false},
    };
    for (const auto& [path, ok] : cases) EXPECT_EQ(is_allowed_resource_file(path), ok) << path;

    EXPECT_EQ(lower_extension("a/B.TxT"), ".txt");
    // The last dot counts even when a slash follows it, so the result here is ".d/file" and not an
    // empty text.
    EXPECT_EQ(lower_extension("dir.d/file"), ".d/file");
    EXPECT_EQ(lower_extension("none"), "");
    EXPECT_TRUE(is_ui_loadable_extension("x/y.RCSS"));
    EXPECT_TRUE(is_ui_loadable_extension("f.woff"));
    EXPECT_FALSE(is_ui_loadable_extension("s.lua"));
    EXPECT_FALSE(is_ui_loadable_extension("a.ogg"));

    EXPECT_TRUE(is_sha256_hex(std::string(64, 'f')));
    EXPECT_FALSE(is_sha256_hex(std::string(64, 'F')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, '0')));
    // The length is right at 64, so the 'g' alone causes the refusal.
    EXPECT_FALSE(is_sha256_hex(std::string(63, '0').append(1, 'g')));
}

TEST(ResourcePaths, CachePathForNestsNameAndPath) {
    ResourceFileEntry entry;
    entry.resource = "pack/core";
    entry.path = "ui/main.rml";
    EXPECT_EQ(cache_path_for("/c/rev", entry), std::filesystem::path("/c/rev/resources/pack/core/ui/main.rml"));
    entry.path = "../x.rml";
    EXPECT_THROW(
        {
            try {
                cache_path_for("/c/rev", entry);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Unsafe catalog path");
                // Thrown again so that EXPECT_THROW can check the type after the message has been
                // compared.
                throw;
            }
        },
        std::runtime_error);
    entry.path = "ok.txt";
    // The path is valid again, which leaves the resource name as the only reason to refuse.
    entry.resource = "/abs";
    EXPECT_THROW(cache_path_for("/c/rev", entry), std::runtime_error);
}

std::string ensure_failure(const std::filesystem::path& root, const std::filesystem::path& target) {
    try {
        ensure_cache_directory(root, target);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(ResourcePaths, EnsureCacheDirectoryCreatesInsideTheRootOnly) {
    TempDir dir;
    const auto root = dir / "cache";
    EXPECT_EQ(ensure_failure(root, root / "rev/resources/core"), "");
    EXPECT_TRUE(std::filesystem::is_directory(root / "rev/resources/core"));
    EXPECT_EQ(ensure_failure(root, root), "");
    EXPECT_EQ(ensure_failure(root, root / "."), "");
    EXPECT_EQ(ensure_failure(root, dir / "sibling"), "Resource path escapes the cache root");
    EXPECT_EQ(ensure_failure(root, dir.path()), "Resource path escapes the cache root");
    // The text begins with the root, yet it resolves to "out" beside the root, so comparing
    // prefixes without resolving ".." would let it through.
    EXPECT_EQ(ensure_failure(root, root / "a/../../out"), "Resource path escapes the cache root");
    EXPECT_FALSE(std::filesystem::exists(dir / "sibling"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

TEST(ResourcePaths, EnsureCacheDirectoryRefusesLinksBeforeCreatingBelowThem) {
    TempDir dir;
    const auto outside = dir / "outside";
    std::filesystem::create_directories(outside);

    // The root itself, also when the link dangles.
    std::filesystem::create_directory_symlink(outside, dir / "root-link");
    EXPECT_EQ(ensure_failure(dir / "root-link", dir / "root-link/rev"), "Resource cache root is a reparse point");
    // std::filesystem::exists follows links and reports false for this one, so a check built on it
    // would take the root for merely absent.
    std::filesystem::create_directory_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(ensure_failure(dir / "dangling", dir / "dangling/rev"), "Resource cache root is a reparse point");

    // A folder on the way.
    const auto root = dir / "cache";
    std::filesystem::create_directories(root / "rev");
    std::filesystem::create_directory_symlink(outside, root / "rev/resources");
    // The link sits in the middle of the path. Creating "core/ui" through it would put folders
    // into `outside`, which must still be empty at the end.
    EXPECT_EQ(ensure_failure(root, root / "rev/resources/core/ui"), "Resource cache path contains a reparse point");
    std::filesystem::create_directory_symlink(outside, root / "rev2");
    EXPECT_EQ(ensure_failure(root, root / "rev2"), "Resource cache path contains a reparse point");
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

}  // namespace
