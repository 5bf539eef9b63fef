#pragma once
// The resource server of the test peer: "/v1/catalog.json" in the "vekmp-resource-catalog"
// schema, computed from a folder of resources, and the files it lists. Switches make it slow,
// failing, corrupting or hostile for tests.
//
// Folder layout: DIR/<resource>/<path...>; every sub-folder of DIR is one resource, every file
// below it with a portable name and an allowed type is one catalog file. ".lua" files are
// client scripts ("shared-script" below a folder named "shared"), everything else is "file".
// A resource lists its shared scripts first, then its other files, each group by path.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace VekMP::DevServer {

struct ResourceServerOptions {
    std::filesystem::path resources_dir;
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port (see ResourceServer::port)
    // Test switches.
    int delay_ms = 0;        // wait before every answer
    int fail_503_count = 0;  // the first N requests answer 503
    // File bodies served wrong: "flip" (first byte changed), "truncate" (one byte short),
    // "extend" (one byte more), "mz" (begins with "MZ"); empty serves them as they are.
    std::string corrupt;
    // Catalog served hostile but self-consistent (its revision matches its content):
    // "traversal", "absolute", "backslash", "duplicate", "reserved-name", "bad-url";
    // "bad-revision" serves a revision that does not match the content.
    std::string hostile_catalog;
};

struct BuiltCatalog {
    std::string text;      // the catalog document as served
    std::string revision;  // SHA-256 of its canonical form
    std::uint64_t total_bytes = 0;
    std::size_t file_count = 0;
};

// The catalog of a resources folder, with an optional hostile mutation (see above).
// Throws std::runtime_error when the folder cannot be read or the mode is unknown.
BuiltCatalog build_resource_catalog(const std::filesystem::path& resources_dir, const std::string& hostile = "");

class ResourceServer {
public:
    using EventSink = std::function<void(const std::string& line)>;

    // `events` receives one line per event ("http listening port=N",
    // "http get /v1/catalog.json 200", ...); it may be called from server threads.
    explicit ResourceServer(ResourceServerOptions options, EventSink events = {});
    ~ResourceServer();
    ResourceServer(const ResourceServer&) = delete;
    ResourceServer& operator=(const ResourceServer&) = delete;

    // Builds the catalog, binds and serves on a thread of its own. Throws on failure.
    void start();
    void stop();

    int port() const;
    const BuiltCatalog& catalog() const;
    std::uint64_t request_count() const;
    std::uint64_t request_count(const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace VekMP::DevServer
