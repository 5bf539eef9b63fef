#pragma once
// What the script runtime reads of the verified resource set: its catalog entries in catalog
// order. Only these fields are read.

#include <cstdint>
#include <string>
#include <vector>

namespace VekMP::Client {

struct ScriptCatalogEntry {
    std::string resource;  // resource name
    std::string path;      // relative to the resource's folder, "/"-separated, as the catalog gives it
    std::string kind;      // "client-script", "shared-script" or "file"
    std::string download;  // "join" or "ondemand"
    std::uint64_t size = 0;
    std::uint32_t order = 0;
    std::string sha256;  // 64 lowercase hexadecimal characters
};

using ScriptCatalog = std::vector<ScriptCatalogEntry>;

}  // namespace VekMP::Client
