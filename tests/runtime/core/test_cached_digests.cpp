/*
 * Checks when CachedDigests gives out a digest it read from a cached revision and when it must
 * refuse. Each test builds a complete revision folder on disk, constructs CachedDigests on it,
 * asks for the catalog by its exact text, lets read_beside do the reading and then calls take with
 * an index, an entry and a current stat of the file. The refusal tests change one thing, either
 * between reading and taking or before CachedDigests is constructed, so each case isolates one
 * reason for getting nothing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog_builder.hpp"
#include "common/sha256.hpp"
#include "runtime/core/cached_digests.hpp"
#include "temp_dir.hpp"

namespace {

using namespace VekMP::Testing;
using VekMP::Client::CachedDigests;
using VekMP::Client::ResourceCatalog;

// The second body starts with "MZ" under a .txt name, and the tests expect its digest to be marked
// executable, so the mark has to come from the content. Entry 0 is the one the refusal cases
// alter.
const std::vector<std::pair<std::string, std::string>> kBodies = {
    {"ui/main.rml", "<rml>main</rml>"}, {"bin/tool.txt", "MZ looks like a program"}, {"client.lua", "print(1)"}};

// A revision folder as a complete synchronisation leaves it: the files and "catalog.json".
struct CachedRevision {
    TempDir dir;
    std::string text;
    std::string revision;

    CachedRevision() {
        TestResource core{"core", {}};
        for (const auto& [path, body] : kBodies) {
            TestFile f;
            f.path = path;
            f.size = body.size();
            f.sha256 = VekMP::sha256_hex_of_string(body);
            core.files.push_back(f);
        }
        text = signed_catalog({core});
        // The revision is the SHA-256 of the canonical text and also names the folder, so the
        // folder name and the revision the catalog states have to agree.
        revision = VekMP::sha256_hex_of_string(canonical_text({core}, total_of({core})));
        write_text(folder() / "catalog.json", text);
        for (const auto& [path, body] : kBodies) write_text(file(path), body);
    }
    std::filesystem::path folder() const { return dir.path() / revision; }
    std::filesystem::path file(const std::string& path) const { return folder() / "resources" / "core" / path; }
};

// Uses lstat, so a link is described as itself and not as the file it leads to.
struct stat stat_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The file a link leads to, as a caller that followed it would see it.
struct stat stat_followed(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// Every listed file's digest is there, right, and handed out once.
void expect_every_digest_once(CachedDigests& digests, const ResourceCatalog& catalog, const CachedRevision& cached) {
    for (std::size_t i = 0; i < kBodies.size(); ++i) {
        const auto& entry = catalog.files[i];
        const auto digest = digests.take(i, entry, stat_of(cached.file(entry.path)));
        ASSERT_TRUE(digest) << entry.path;
        EXPECT_EQ(digest->sha256, entry.sha256);
        EXPECT_EQ(digest->size, entry.size);
        EXPECT_EQ(digest->executable, entry.path == "bin/tool.txt");
        // The same index, entry and stat just succeeded, so an empty answer here can only come
        // from the digest having been given away already.
        EXPECT_FALSE(digests.take(i, entry, stat_of(cached.file(entry.path)))) << "handed out twice";
    }
}

TEST(CachedDigests, ReadsTheListedFilesWhileTheCatalogIsFetchedAndHandsEachOutOnce) {
    CachedRevision cached;
    CachedDigests digests(cached.dir.path(), cached.revision, 2);
    const std::optional<ResourceCatalog> catalog = digests.catalog_if_text(cached.text);
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->revision, cached.revision);
    ASSERT_EQ(catalog->files.size(), kBodies.size());
    // One trailing space leaves the JSON meaning the same, yet it must be refused: the text is
    // compared exactly.
    EXPECT_FALSE(digests.catalog_if_text(cached.text + " "));
    digests.read_beside();
    expect_every_digest_once(digests, *catalog, cached);
}

// The calling thread stops when told to between blocks and leaves the file it was on for later;
// nothing is read for it in the meantime (no reader threads here).
TEST(CachedDigests, ReadingBesideStopsWhenToldAndLeavesTheFileForLater) {
    CachedRevision cached;
    CachedDigests digests(cached.dir.path(), cached.revision, 0);
    const auto catalog = digests.catalog_if_text(cached.text);
    ASSERT_TRUE(catalog);
    int asked = 0;
    // The first call raises asked to 1, and 1 < 1 is false, so reading is told to stop the first
    // time it asks. The count of 1 below shows that it does not ask again after that.
    digests.read_beside([&asked] { return ++asked < 1; });
    EXPECT_EQ(asked, 1);
    digests.read_beside();
    expect_every_digest_once(digests, *catalog, cached);
}

// What happened to a file after it was read, or what the caller asks for: no digest is handed out.
TEST(CachedDigests, NoDigestForAnotherFileAnotherEntryOrAChangedFile) {
    struct Case {
        const char* label;
        std::function<void(const CachedRevision&, VekMP::Client::ResourceFileEntry&, std::size_t&)> change;
    };
    const std::vector<Case> cases = {
        {"rewritten in place, same size", [](const CachedRevision& c, auto& entry, auto&) {
             // Writing in place with the same length keeps the path and the size as they were, so
             // neither can reveal the change.
             write_text(c.file(entry.path), std::string(entry.size, 'x'));
             // Sets both access and modification time to 1000 seconds after the epoch, so the
             // modification time differs from the one at reading even on a file system with coarse
             // timestamps.
             const struct timespec times[2] = {{1000, 0}, {1000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, c.file(entry.path).c_str(), times, 0), 0);
         }},
        {"replaced by another file", [](const CachedRevision& c, auto& entry, auto&) {
             const auto other = c.folder() / "other";
             // The new file has the very same bytes, so the refusal must come from it being a
             // different file and not from its content.
             write_text(other, kBodies[0].second);
             std::filesystem::rename(other, c.file(entry.path));
         }},
        {"another entry at that index", [](const CachedRevision&, auto& entry, auto&) { entry.path = "ui/other.rml"; }},
        {"an index past the catalog", [](const CachedRevision&, auto&, auto& index) { index = kBodies.size(); }},
    };
    for (const Case& c : cases) {
        CachedRevision cached;
        CachedDigests digests(cached.dir.path(), cached.revision, 1);
        auto catalog = digests.catalog_if_text(cached.text);
        ASSERT_TRUE(catalog);
        // Reading comes before the change, so a digest of the original file may already be held
        // when take is asked about the altered state.
        digests.read_beside();
        auto entry = catalog->files[0];
        std::size_t index = 0;
        c.change(cached, entry, index);
        // The path comes from the catalog and not from the altered entry, because one case renames
        // the entry to a file that does not exist and lstat would fail on it.
        EXPECT_FALSE(digests.take(index, entry, stat_of(cached.file(catalog->files[0].path)))) << c.label;
    }
}

// Only a "catalog.json" of the revision asked for, a regular file, names files to read; a listed
// file that is a link is not read through.
TEST(CachedDigests, ReadsNothingWithoutACatalogOfTheRevisionOrThroughALink) {
    struct Case {
        const char* label;
        std::function<void(CachedRevision&)> change;
        bool catalog;
    };
    const std::vector<Case> cases = {
        {"no catalog.json", [](CachedRevision& c) { std::filesystem::remove(c.folder() / "catalog.json"); }, false},
        {"catalog.json of another revision", [](CachedRevision& c) {
             // The folder gets a new name and that name is asked for, while the catalog.json
             // inside still belongs to the old revision.
             const auto other = c.dir.path() / std::string(64, 'a');
             std::filesystem::rename(c.folder(), other);
             c.revision = std::string(64, 'a');
         }, false},
        {"catalog.json is a link", [](CachedRevision& c) {
             std::filesystem::rename(c.folder() / "catalog.json", c.dir.path() / "elsewhere.json");
             std::filesystem::create_symlink(c.dir.path() / "elsewhere.json", c.folder() / "catalog.json");
         }, false},
        {"not a catalog", [](CachedRevision& c) { write_text(c.folder() / "catalog.json", "{}"); }, false},
        {"the listed file is a link", [](CachedRevision& c) {
             const auto target = c.dir.path() / "main.rml";
             std::filesystem::rename(c.file(kBodies[0].first), target);
             std::filesystem::create_symlink(target, c.file(kBodies[0].first));
         }, true},
        {"a folder on the way is a link", [](CachedRevision& c) {
             const auto folder = c.file(kBodies[0].first).parent_path();
             std::filesystem::rename(folder, c.dir.path() / "ui-elsewhere");
             std::filesystem::create_symlink(c.dir.path() / "ui-elsewhere", folder);
         }, true},
    };
    for (const Case& c : cases) {
        CachedRevision cached;
        const std::string text = cached.text;
        c.change(cached);
        CachedDigests digests(cached.dir.path(), cached.revision, 2);
        // Every case passes the original valid text, so an empty result is caused by what lies on
        // disk and not by the text.
        const auto catalog = digests.catalog_if_text(text);
        EXPECT_EQ(catalog.has_value(), c.catalog) << c.label;
        digests.read_beside();
        VekMP::Client::ResourceFileEntry entry;
        entry.resource = "core";
        entry.path = kBodies[0].first;
        // The stat follows links on purpose: it describes the real target, so a digest wrongly
        // read through the link would match it and be handed out.
        EXPECT_FALSE(digests.take(0, entry, stat_followed(cached.file(kBodies[0].first)))) << c.label;
    }
}

}  // namespace
