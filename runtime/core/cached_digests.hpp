#pragma once
// Digests of a revision's cached files, read on background threads and on the calling thread while
// the catalog request is still in flight. The files are those the revision folder's own "catalog.json" lists (written only
// after a complete synchronisation). A digest is handed out only for the same catalog entry and the
// same file, unchanged since it was read: same device, inode, size, modification and change times.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/resource_catalog.hpp"

namespace VekMP::Client {

struct OpenedFileDigest {
    std::uint64_t size = 0;
    std::string sha256;       // lowercase hex
    bool executable = false;  // begins with a native executable signature
};

// Called before each block read; false stops the read.
using KeepReading = std::function<bool()>;

// Reads an opened file from its current offset to its end, or until `end` bytes are read, in
// `buffer`-sized blocks; nullopt on a read error, or as soon as `go_on` returns false.
std::optional<OpenedFileDigest> digest_opened_file(int fd, std::vector<char>& buffer, const KeepReading& go_on = {},
                                                   std::uint64_t end = UINT64_MAX);

// True when both describe the same file with the same size and times.
bool same_unchanged_file(const struct stat& a, const struct stat& b);

class CachedDigests {
public:
    // Loads the revision folder `revision` below `cache_root` on the calling thread; when it holds a
    // "catalog.json" of that revision, starts `readers` reader threads (fewer for fewer files).
    // Without one nothing is read. Nothing is created or written.
    CachedDigests(std::filesystem::path cache_root, std::string revision, unsigned readers);
    ~CachedDigests();  // stops the readers without waiting (a file being read is left unfinished)
    CachedDigests(const CachedDigests&) = delete;
    CachedDigests& operator=(const CachedDigests&) = delete;

    // The parsed "catalog.json" when its text is exactly `text`.
    std::optional<ResourceCatalog> catalog_if_text(std::string_view text);

    // Reads on the calling thread beside the readers without ever waiting for them: first the
    // listed files no one has started, then each file a reader is still on (whichever read ends
    // first counts; the readers do the same with each other's and this thread's files). `go_on` is
    // called between blocks: when it returns false this returns at once and a file it started
    // first is left for later. Otherwise, on return every listed file is read.
    void read_beside(const KeepReading& go_on = {});

    // The digest read earlier for catalog entry `index`, when that entry is `entry` and `now`
    // describes the same unchanged file. Waits while a reader is on the entry; an entry no one has
    // started is given up here (the caller reads it) and nullopt returned.
    std::optional<OpenedFileDigest> take(std::size_t index, const ResourceFileEntry& entry, const struct stat& now);

private:
    // Shared with the reader threads, which end on their own: none is waited for.
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace VekMP::Client
