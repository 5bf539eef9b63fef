#pragma once
// The resource catalog served as "/v1/catalog.json": its validation, its canonical form (whose
// SHA-256 is the catalog's "revision") and the records in which the client keeps it.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace VekMP::Client {

// One file of the catalog. Every entry handed out has passed the catalog's rules: safe name and
// path, allowed extension, lowercase 64-character digest, size limits, unique name/path pair.
struct ResourceFileEntry {
    std::string resource;  // the owning resource's "name"
    std::string path;
    std::string kind;      // "client-script", "shared-script" or "file"
    std::string download;  // "join" or "ondemand"
    bool cache = false;
    std::uint64_t size = 0;
    std::uint32_t order = 0;
    std::string sha256;
    std::string url;       // request path on the resource server
};

struct ResourceCatalog {
    std::string revision;
    std::uint64_t total_bytes = 0;
    std::vector<ResourceFileEntry> files;  // resources in order, each resource's files in order
};

// The verified resource set handed to the overlay and the script runtime. Each entry's bytes are
// at cache_path_for(root, entry); root also holds "catalog.json".
struct DownloadedResources {
    std::string revision;
    std::uint64_t total_bytes = 0;
    std::vector<ResourceFileEntry> files;
    std::filesystem::path root;  // the revision folder, absolute and lexically normal
};

inline constexpr std::uint64_t kMaxCatalogTextBytes = 134217728;       // 128 MiB
inline constexpr std::uint64_t kMaxCatalogFiles = 262144;
// Limits applied while the catalog text is read: nesting depth, and at most one value per 8 bytes
// of text (a real catalog has one per 20 or more) plus a few.
inline constexpr std::size_t kMaxCatalogDepth = 16;
inline constexpr std::size_t kCatalogBytesPerValue = 8;
inline constexpr std::size_t kCatalogExtraValues = 1024;
inline constexpr std::uint64_t kMaxCatalogTotalBytes = 34359738368;    // 32 GiB
inline constexpr std::uint64_t kMaxResourceFileBytes = 268435456;      // 256 MiB
inline constexpr std::uint64_t kMaxScriptFileBytes = 134217728;        // 128 MiB

// Validates the catalog text; throws std::runtime_error with a fixed message, or the JSON
// library's own exceptions (syntax, type, missing member). No side effects.
ResourceCatalog parse_resource_catalog(std::string_view text);

// The compact, key-sorted text of schema, totalBytes, version and the eight covered members of
// every file; its SHA-256 is the revision.
std::string canonical_catalog_text(const nlohmann::json& document);

// Copy of a string member; throws "Catalog field is missing or not a string: <name>".
std::string require_catalog_string(const nlohmann::json& object, const std::string& name);

bool is_script_kind(std::string_view kind);

}  // namespace VekMP::Client
