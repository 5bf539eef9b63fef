// Resource synchronisation against a real vekmp-devserver process on loopback.

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "devserver_process.hpp"
#include "free_port.hpp"
#include "runtime/core/resource_downloader.hpp"
#include "runtime/core/resource_paths.hpp"
#include "runtime/core/runtime_log.hpp"
#include "temp_dir.hpp"

namespace {

using namespace VekMP::Client;
using VekMP::Testing::DevServerProcess;
using VekMP::Testing::read_text;
using VekMP::Testing::snapshot_tree;
using VekMP::Testing::TempDir;
using VekMP::Testing::write_text;
using std::chrono::milliseconds;

// Keys are the resource name, a slash and the path inside that resource. The map's sorted order is
// also the catalog order the tests rely on: client.lua comes first and main.rml second. The last
// entry adds a space in the name and a body of 70000 bytes.
const std::map<std::string, std::string> kFiles = {
    {"core/ui/main.rml", "<rml><body>hello</body></rml>\n"},
    {"core/ui/style.rcss", "body { color: red; }\n"},
    {"core/client.lua", "print('client')\n"},
    {"extra/data/info.json", "{\"a\": 1}\n"},
    {"extra/sounds/hit me.ogg", std::string(70000, 'o')},
};

// Makes `dir` itself first, so it exists even when `files` is empty; the subfolders are left to
// write_text.
void fill_resources(const std::filesystem::path& dir, const std::map<std::string, std::string>& files) {
    std::filesystem::create_directories(dir);
    for (const auto& [rel, content] : files) write_text(dir / rel, content);
}

// One devserver on a free port serving `resources`.
struct Server {
    std::unique_ptr<DevServerProcess> process;
    std::string url;
    std::string revision;

    // Returns only after the process has printed its catalog line and its listening line, so
    // `revision` and `url` can be used at once. Port 0 lets the system pick a free port, and the
    // number actually taken is read back from the output.
    explicit Server(const std::filesystem::path& resources, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--http-port", "0", "--resources", resources.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<DevServerProcess>(args);
        const std::string catalog = process->wait_for_line("http catalog revision=");
        // Cut to 64 characters, the length of a SHA-256 in hex, so anything printed after the
        // digest on that line is dropped.
        revision = catalog.substr(std::string("http catalog revision=").size(), 64);
        const std::string listening = process->wait_for_line("http listening port=");
        url = "http://127.0.0.1:" + listening.substr(std::string("http listening port=").size());
    }

    // Request lines printed since `from`; a marker request makes sure every earlier line arrived.
    std::vector<std::string> requests_since(std::size_t from) {
        // Each call uses a new number. With a fixed marker, one printed by an earlier call after
        // `from` would end the wait too soon.
        const std::string marker = "/__mark" + std::to_string(++marks_);
        httplib_get(marker);
        process->wait_for_line("http get " + marker, from);
        std::vector<std::string> out;
        const auto lines = process->lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            // Skips markers of any number, since the range may also hold those of earlier calls.
            if (lines[i].rfind("http get /__mark", 0) == 0) continue;
            if (lines[i].rfind("http get ", 0) == 0) out.push_back(lines[i]);
        }
        return out;
    }

    // Number of lines printed so far, which is the index of the next one. Take it before a sync
    // and pass it to requests_since, so that start-up lines and earlier requests are left out.
    std::size_t mark() { return process->line_count(); }

private:
    // The response is dropped because only the line the server prints for the request matters,
    // whatever its status.
    void httplib_get(const std::string& path) {
        httplib::Client client(url);
        client.Get(path);
    }
    int marks_ = 0;
};

// Outcome of one run. `error` is empty on success; on failure `result` keeps its default value,
// while `progress` and `waits` hold what was reported before the exception.
struct Sync {
    std::string error;
    DownloadedResources result;
    std::vector<DownloadProgress> progress;
    std::vector<milliseconds> waits;
};

// Turns the downloader's exceptions into text and records its callbacks. The wait function only
// notes the delay and returns, so tests of repeated requests do not spend that time. `out` lives
// outside the try block so that waits noted before a failure survive it.
Sync run_sync(const std::string& url, const std::filesystem::path& cache, const std::string& revision) {
    Sync out;
    try {
        ResourceDownloader downloader(url, cache, revision, [&](milliseconds d) { out.waits.push_back(d); });
        out.result = downloader.synchronize([&](const DownloadProgress& p) { out.progress.push_back(p); });
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

// Each test gets its own temporary directory with kFiles already written to "resources". The cache
// folder is not created, so the first sync of a test starts cold.
class ResourceSync : public ::testing::Test {
protected:
    void SetUp() override { fill_resources(dir_ / "resources", kFiles); }
    std::filesystem::path resources() const { return dir_ / "resources"; }
    std::filesystem::path cache() const { return dir_ / "cache"; }
    // Spells out the cache layout, cache/<revision>/resources/<resource>/<path>, independently of
    // cache_path_for.
    std::filesystem::path cached(const std::string& revision, const std::string& rel) const {
        return cache() / revision / "resources" / rel;
    }
    TempDir dir_;
};

TEST_F(ResourceSync, ColdSyncFetchesEachFileOnceAndWarmSyncOnlyTheCatalog) {
    Server server(resources());
    std::size_t from = server.mark();
    // The extra slashes must be stripped by the downloader; otherwise the request paths would not
    // match the plain ones expected below.
    const Sync cold = run_sync(server.url + "///", cache(), server.revision);
    ASSERT_EQ(cold.error, "");
    auto requests = server.requests_since(from);
    // Sorted because the test does not fix the order in which files are requested, only that each
    // one is requested once.
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::string>{
                            "http get /v1/catalog.json 200",
                            "http get /v1/files/core/client.lua 200",
                            "http get /v1/files/core/ui/main.rml 200",
                            "http get /v1/files/core/ui/style.rcss 200",
                            "http get /v1/files/extra/data/info.json 200",
                            "http get /v1/files/extra/sounds/hit me.ogg 200",
                        }));
    for (const auto& [rel, content] : kFiles) EXPECT_EQ(read_text(cached(server.revision, rel)), content) << rel;

    const DownloadedResources& r = cold.result;
    EXPECT_EQ(r.revision, server.revision);
    EXPECT_EQ(r.root, (cache() / server.revision).lexically_normal());
    ASSERT_EQ(r.files.size(), kFiles.size());
    for (const auto& entry : r.files) {
        // Locates each file through cache_path_for, so the downloader and that function have to
        // agree on where an entry is stored.
        EXPECT_EQ(read_text(cache_path_for(r.root, entry)), kFiles.at(entry.resource + "/" + entry.path));
    }
    const std::string catalog_text = read_text(r.root / "catalog.json");
    EXPECT_NE(catalog_text.find(server.revision), std::string::npos);
    ASSERT_EQ(cold.progress.size(), kFiles.size());
    for (std::size_t i = 0; i < r.files.size(); ++i) {  // reported in catalog order
        EXPECT_EQ(cold.progress[i].path, r.files[i].path);
        EXPECT_EQ(cold.progress[i].completed_files, i + 1);
    }
    EXPECT_EQ(cold.progress.back().completed_files, kFiles.size());
    EXPECT_EQ(cold.progress.back().completed_bytes, r.total_bytes);
    EXPECT_EQ(cold.progress.front().total_files, kFiles.size());

    // Warm: only the catalog, yet progress for every file and catalog.json rewritten.
    std::filesystem::remove(r.root / "catalog.json");
    from = server.mark();
    const Sync warm = run_sync(server.url, cache(), server.revision);
    ASSERT_EQ(warm.error, "");
    EXPECT_EQ(server.requests_since(from), std::vector<std::string>{"http get /v1/catalog.json 200"});
    EXPECT_EQ(warm.progress.size(), kFiles.size());
    EXPECT_EQ(read_text(r.root / "catalog.json"), catalog_text);
    // No waits means that the single catalog request succeeded at the first try.
    EXPECT_TRUE(warm.waits.empty());
}

// On a cold start the catalog's part file is written early, but "catalog.json" takes its name only
// after every file is in place; a failed start leaves neither behind.
TEST_F(ResourceSync, CatalogJsonArrivesOnlyAfterEveryFile) {
    Server server(resources());
    const auto catalog = cache() / server.revision / "catalog.json";
    std::vector<bool> catalog_seen;
    ResourceDownloader downloader(server.url, cache(), server.revision);
    // The callback runs inside synchronize, so it samples the disk once per finished file. The
    // expected result is five times false: even when the last file is reported, catalog.json does
    // not have its name yet.
    downloader.synchronize([&](const DownloadProgress&) { catalog_seen.push_back(std::filesystem::exists(catalog)); });
    EXPECT_EQ(catalog_seen, std::vector<bool>(kFiles.size(), false));
    EXPECT_TRUE(std::filesystem::is_regular_file(catalog));
    EXPECT_FALSE(std::filesystem::exists(cache() / server.revision / "catalog.json.part"));

    Server corrupt(resources(), {"--http-corrupt", "flip"});
    // A new folder is needed because the first cache already holds valid copies; with nothing to
    // download, the altered payloads would never be requested.
    const auto other_cache = dir_ / "other-cache";
    // client.lua is named because it is first in catalog order. The message carries the path
    // inside the resource, without "core/".
    EXPECT_EQ(run_sync(corrupt.url, other_cache, corrupt.revision).error, "Resource SHA-256 mismatch: client.lua");
    for (const auto& [rel, kind] : snapshot_tree(other_cache)) EXPECT_EQ(kind, "d") << rel;  // no file left
}

// A warm start leaves a catalog.json of the same text alone; anything else in its place (other text,
// a link to the same text) is replaced by a file of the catalog text.
TEST_F(ResourceSync, WarmSyncReplacesACatalogJsonThatIsNotTheCatalogText) {
    Server server(resources());
    const Sync cold = run_sync(server.url, cache(), server.revision);
    ASSERT_EQ(cold.error, "");
    const auto catalog = cold.result.root / "catalog.json";
    const std::string text = read_text(catalog);
    // Serves as the target of the link case below. Its content is identical, so a comparison that
    // merely reads through the link would find nothing to replace.
    write_text(dir_ / "same-text.json", text);
    struct Case {
        const char* label;
        std::function<void()> plant;
    };
    // The cases share one cache and depend on each sync putting a good catalog.json back for the
    // next. The text of equal size consists of blanks, so comparing lengths would not be enough to
    // notice it.
    const Case cases[] = {
        {"same text", [] {}},
        {"other text of the same size", [&] { write_text(catalog, std::string(text.size(), ' ')); }},
        {"shorter text", [&] { write_text(catalog, text.substr(0, text.size() / 2)); }},
        {"link to the same text",
         [&] {
             // The name has to be free first, since create_symlink fails when something already
             // exists there.
             std::filesystem::remove(catalog);
             std::filesystem::create_symlink(dir_ / "same-text.json", catalog);
         }},
    };
    for (const Case& c : cases) {
        c.plant();
        const Sync warm = run_sync(server.url, cache(), server.revision);
        ASSERT_EQ(warm.error, "") << c.label;
        // Checked apart from the text, because read_text follows a link and would return the
        // expected content from its target.
        EXPECT_FALSE(std::filesystem::is_symlink(catalog)) << c.label;
        EXPECT_EQ(read_text(catalog), text) << c.label;
    }
}

TEST_F(ResourceSync, DamagedCachedFilesAreDownloadedAgainOneEach) {
    Server server(resources());
    ASSERT_EQ(run_sync(server.url, cache(), server.revision).error, "");

    // One byte changed (same size), a wrong size, and a link to a file with the right content.
    const auto main_rml = cached(server.revision, "core/ui/main.rml");
    std::string bytes = read_text(main_rml);
    // Turns the 'l' of "<rml>" into 'L'. The size stays the same, so only the digest can reveal
    // the change.
    bytes[3] ^= 0x20;
    write_text(main_rml, bytes);
    const std::size_t from = server.mark();
    Sync s = run_sync(server.url, cache(), server.revision);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(server.requests_since(from), (std::vector<std::string>{"http get /v1/catalog.json 200",
                                                                    "http get /v1/files/core/ui/main.rml 200"}));
    EXPECT_EQ(read_text(main_rml), kFiles.at("core/ui/main.rml"));

    const auto info = cached(server.revision, "extra/data/info.json");
    // Two bytes instead of nine, so the size recorded in the catalog already rules this file out.
    write_text(info, "{}");
    const auto outside = dir_ / "outside.lua";
    // The link leads to exactly the right bytes. That client.lua is fetched all the same shows
    // that being a link is enough to reject a cached file.
    write_text(outside, kFiles.at("core/client.lua"));
    const auto client_lua = cached(server.revision, "core/client.lua");
    std::filesystem::remove(client_lua);
    std::filesystem::create_symlink(outside, client_lua);
    const std::size_t from2 = server.mark();
    s = run_sync(server.url, cache(), server.revision);
    ASSERT_EQ(s.error, "");
    auto requests = server.requests_since(from2);
    // Two files are fetched this time and their order is not part of the check.
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::string>{"http get /v1/catalog.json 200",
                                                  "http get /v1/files/core/client.lua 200",
                                                  "http get /v1/files/extra/data/info.json 200"}));
    EXPECT_FALSE(std::filesystem::is_symlink(client_lua));
    EXPECT_EQ(read_text(client_lua), kFiles.at("core/client.lua"));
    EXPECT_EQ(read_text(info), kFiles.at("extra/data/info.json"));
}

TEST_F(ResourceSync, ServiceUnavailableThreeTimesWaits100_200_400) {
    Server server(resources(), {"--http-fail-503", "3"});
    const std::size_t from = server.mark();
    const Sync s = run_sync(server.url, cache(), server.revision);
    ASSERT_EQ(s.error, "");
    // The delay doubles after each 503, and the fourth request succeeds, so there are three waits
    // for four tries.
    EXPECT_EQ(s.waits, (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(400)}));
    const auto requests = server.requests_since(from);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "http get /v1/catalog.json 503"), 3);
    // Nine lines in all: three refused catalog requests, one that succeeds, and one for each of
    // the five files.
    EXPECT_EQ(requests.size(), 4 + kFiles.size());
}

// A cache where one file is missing, so the next sync must download it.
struct Refusal {
    const char* label;
    // Extra command-line arguments for the devserver of this case; empty for a server that behaves
    // normally.
    std::vector<std::string> switches;
    std::string message;
    // When set, the client is given 64 'e' characters as its revision, so a well-formed catalog
    // fails only because it is not the one the client was told to expect.
    bool wrong_trusted_revision = false;
};

TEST_F(ResourceSync, RefusalsLeaveTheCacheAsItWas) {
    std::string revision;
    {
        // The inner scope ends this server once it has filled the cache; only its revision is
        // carried over to the cases below.
        Server good(resources());
        revision = good.revision;
        ASSERT_EQ(run_sync(good.url, cache(), revision).error, "");
    }
    // client.lua stays valid in the cache, so main.rml is the first file in catalog order that has
    // to be fetched. This is why the payload cases below all name it.
    std::filesystem::remove(cached(revision, "core/ui/main.rml"));
    write_text(cached(revision, "core/ui/style.rcss"), "body { color: blue; }\n");  // same size, wrong digest
    // Records one missing and one altered file. Matching this snapshot later means that a refused
    // sync has neither repaired nor removed anything and has left no part file behind.
    const auto before = snapshot_tree(cache());

    // The first four cases alter the body of a file, and the others concern the catalog.
    // "core/CLIENT.lua" counts as a duplicate because paths are compared without regard to case.
    // "extend" stops at the payload limit and reports a single attempt, so this transport error is
    // not retried.
    const std::vector<Refusal> cases = {
        {"mz", {"--http-corrupt", "mz"}, "Native executable resource payload is forbidden: ui/main.rml"},
        {"truncate", {"--http-corrupt", "truncate"}, "Resource size mismatch: ui/main.rml"},
        {"flip", {"--http-corrupt", "flip"}, "Resource SHA-256 mismatch: ui/main.rml"},
        {"extend", {"--http-corrupt", "extend"},
         "HTTP transport error for /v1/files/core/ui/main.rml: Exceeded maximum payload size (code 20) after 1 attempt"},
        {"revision", {}, "Resource catalog does not match the authenticated server listing; refresh and rejoin", true},
        {"traversal", {"--hostile-catalog", "traversal"}, "Unsafe resource path: ../../escape.txt"},
        {"absolute", {"--hostile-catalog", "absolute"}, "Unsafe resource path: /tmp/escape.txt"},
        {"backslash", {"--hostile-catalog", "backslash"}, "Unsafe resource path: ui\\escape.txt"},
        {"duplicate", {"--hostile-catalog", "duplicate"}, "Duplicate resource path: core/CLIENT.lua"},
        {"reserved", {"--hostile-catalog", "reserved-name"}, "Reserved internal resource name: __VekMP_Internal"},
        {"url", {"--hostile-catalog", "bad-url"}, "Unsafe resource URL: /v1/files/../escape.txt"},
        {"bad revision", {"--hostile-catalog", "bad-revision"}, "Catalog content does not match its SHA-256 revision"},
    };
    for (const Refusal& c : cases) {
        Server server(resources(), c.switches);
        // Apart from the "revision" case, the client trusts what this very server announced. An
        // altered catalog is therefore refused for its own content and not for differing from the
        // expected revision.
        const std::string trusted = c.wrong_trusted_revision ? std::string(64, 'e') : server.revision;
        const Sync s = run_sync(server.url, cache(), trusted);
        EXPECT_EQ(s.error, c.message) << c.label;
        // These failures are final: unlike a 503, none of them leads to a wait and another try.
        EXPECT_TRUE(s.waits.empty()) << c.label;
        EXPECT_EQ(snapshot_tree(cache()), before) << c.label;
    }
}

TEST_F(ResourceSync, ExecutablePayloadWithMatchingDigestIsStillRefused) {
    // Nothing is altered in transit here, so size and digest match and only the leading "MZ" is
    // left to cause the refusal. The one-byte "M" is too short to be a signature, and the error
    // names payload.txt.
    fill_resources(dir_ / "mz", {{"bad/payload.txt", "MZ plausible text"}, {"bad/z.txt", "M"}});
    Server server(dir_ / "mz");
    const Sync s = run_sync(server.url, cache(), server.revision);
    EXPECT_EQ(s.error, "Native executable resource payload is forbidden: payload.txt");
    for (const auto& [rel, kind] : snapshot_tree(cache())) EXPECT_EQ(kind, "d") << rel;  // no file written
}

TEST_F(ResourceSync, PlantedLinksAreNeverWrittenThrough) {
    Server server(resources());
    const std::string rev = server.revision;
    const auto outside = dir_ / "outside";
    std::filesystem::create_directories(outside);
    write_text(outside / "victim.txt", "precious");
    // Compared after every case, so a file that was added, changed or removed behind a link would
    // be noticed.
    const auto untouched = snapshot_tree(outside);

    struct Plant {
        const char* label;
        // Receives a cache path that does not exist yet and creates just the folders its link or
        // folder needs.
        std::function<void(const std::filesystem::path& cache)> plant;
        std::string message;  // empty: the sync succeeds around the link
    };
    // A link in place of a folder stops the sync, since everything below it would land elsewhere.
    // A link in place of a file, whether part file or final name, is replaced by a real file and
    // the sync succeeds.
    const std::vector<Plant> cases = {
        {"cache root", [&](const auto& c) { std::filesystem::create_directory_symlink(outside, c); },
         "Resource cache root is a reparse point"},
        {"revision folder",
         [&](const auto& c) {
             std::filesystem::create_directories(c);
             std::filesystem::create_directory_symlink(outside, c / rev);
         },
         "Resource cache path contains a reparse point"},
        {"resources folder",
         [&](const auto& c) {
             std::filesystem::create_directories(c / rev);
             std::filesystem::create_directory_symlink(outside, c / rev / "resources");
         },
         "Resource cache path contains a reparse point"},
        {"folder inside",
         [&](const auto& c) {
             std::filesystem::create_directories(c / rev / "resources/core");
             std::filesystem::create_directory_symlink(outside, c / rev / "resources/core/ui");
         },
         "Resource cache path contains a reparse point"},
        {"part file",
         [&](const auto& c) {
             std::filesystem::create_directories(c / rev / "resources/core/ui");
             std::filesystem::create_symlink(outside / "victim.txt", c / rev / "resources/core/ui/main.rml.part");
         },
         ""},
        {"catalog part file",
         [&](const auto& c) {
             std::filesystem::create_directories(c / rev);
             std::filesystem::create_symlink(outside / "victim.txt", c / rev / "catalog.json.part");
         },
         ""},
        {"target file",
         [&](const auto& c) {
             std::filesystem::create_directories(c / rev / "resources/core/ui");
             std::filesystem::create_symlink(outside / "victim.txt", c / rev / "resources/core/ui/main.rml");
         },
         ""},
        // A folder under the file's name cannot be replaced by the file: the attempt fails.
        {"folder at the target",
         [&](const auto& c) { std::filesystem::create_directories(c / rev / "resources/core/ui/main.rml"); },
         "Atomic resource cache replacement failed: Is a directory"},
    };
    int n = 0;
    for (const Plant& p : cases) {
        // Each case has its own cache, so what one of them planted cannot influence the next.
        const auto cache_dir = dir_ / ("cache" + std::to_string(n++));
        p.plant(cache_dir);
        const Sync s = run_sync(server.url, cache_dir, rev);
        EXPECT_EQ(s.error, p.message) << p.label;
        EXPECT_EQ(snapshot_tree(outside), untouched) << p.label;
        if (p.message.empty()) {
            const auto main_rml = cache_dir / rev / "resources/core/ui/main.rml";
            EXPECT_FALSE(std::filesystem::is_symlink(main_rml)) << p.label;
            EXPECT_EQ(read_text(main_rml), kFiles.at("core/ui/main.rml")) << p.label;
            // symlink_status looks at the name itself and does not follow it, so a leftover link
            // would count as present even if its target were gone.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(
                cache_dir / rev / "resources/core/ui/main.rml.part")))
                << p.label;
            EXPECT_FALSE(std::filesystem::is_symlink(cache_dir / rev / "catalog.json")) << p.label;
        }
    }
}

TEST_F(ResourceSync, EmptyCatalogMakesOnlyCatalogJson) {
    std::filesystem::create_directories(dir_ / "none");
    Server server(dir_ / "none");
    // Fixes the exact bytes the revision is computed from: compact JSON with sorted keys and no
    // revision field in it. Another spacing or key order would give a different revision.
    EXPECT_EQ(server.revision,
              VekMP::sha256_hex_of_string(
                  R"({"resources":[],"schema":"vekmp-resource-catalog","totalBytes":0,"version":1})"));
    const Sync s = run_sync(server.url, cache(), server.revision);
    ASSERT_EQ(s.error, "");
    EXPECT_TRUE(s.progress.empty());
    EXPECT_TRUE(s.result.files.empty());
    const auto tree = snapshot_tree(cache());
    // The two entries are the revision folder and the catalog.json in it. No "resources" folder is
    // made when there is nothing to put there.
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree.count(server.revision + "/catalog.json"), 1u);
}

TEST_F(ResourceSync, WaitingLoopLogsFailedAttemptsAndSucceedsLater) {
    // The first attempt uses up five of the seven 503 answers and fails. The second meets the
    // remaining two and then succeeds, which gives one failed attempt, one frame and one pause.
    Server server(resources(), {"--http-fail-503", "7"});
    // The clock always returns 42, which makes the "[42]" prefix of the log lines predictable.
    RuntimeLog log(dir_ / "log/client-runtime.log", [] { return std::uint64_t{42}; });
    ResourceDownloader downloader(server.url, cache(), server.revision, [](milliseconds) {});
    int frames = 0;
    std::vector<milliseconds> pauses;
    // The pause recorded here lies between whole attempts. It is separate from the downloader's
    // own wait function above, which runs between the HTTP tries of a single attempt.
    ResourceWaitHooks hooks{[] { return true; }, [&] { ++frames; }, [&](milliseconds d) { pauses.push_back(d); }};
    const DownloadedResources r = synchronize_resources(downloader, hooks, log);
    EXPECT_EQ(r.files.size(), kFiles.size());
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(pauses, std::vector<milliseconds>{milliseconds(500)});
    const std::string text = read_text(dir_ / "log/client-runtime.log");
    // Searching backwards from position 0 can only match at the start, so this also checks that
    // the warning is the first line of the log.
    EXPECT_EQ(text.rfind("[42] warning: Resource synchronization attempt 1 failed: HTTP 503 for /v1/catalog.json "
                         "after 5 attempts\n",
                         0),
              0u)
        << text;
    // "2/5" because main.rml follows client.lua in catalog order.
    EXPECT_NE(text.find("[42] info: Resource core/ui/main.rml 2/5\n"), std::string::npos) << text;
}

TEST(ResourceSyncLoop, GivesUpAfter120AttemptsOrWhenTheGameExits) {
    TempDir dir;
    // Nothing listens on this port, so every connection attempt fails quickly and in the same way.
    const int port = VekMP::Testing::unused_loopback_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    RuntimeLog log(dir / "r.log", [] { return std::uint64_t{1}; });
    ResourceDownloader downloader(url, dir / "cache", std::string(64, 'a'), [](milliseconds) {});

    int frames = 0;
    // The empty first hook means there is no game to watch, so only the attempt limit ends the
    // loop. The pause returns at once, yet the message still speaks of 60 seconds: the limit is
    // counted in attempts, and 120 pauses of 500 ms make up that minute.
    ResourceWaitHooks hooks{{}, [&] { ++frames; }, [](milliseconds) {}};
    try {
        synchronize_resources(downloader, hooks, log);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Resource server did not become ready within 60 seconds; last failure: HTTP transport "
                               "error for /v1/catalog.json: Could not establish connection (code 2) after 5 attempts");
    }
    EXPECT_EQ(frames, 120);
    const std::string text = read_text(dir / "r.log");
    EXPECT_NE(text.find("[1] warning: Resource synchronization attempt 120 failed: HTTP transport error for "
                        "/v1/catalog.json: Could not establish connection (code 2) after 5 attempts\n"),
              std::string::npos);

    int polls = 0;
    // Answers true twice and false on the third poll, as if the game had closed while the loop was
    // waiting.
    hooks.is_game_running = [&] { return ++polls < 3; };
    try {
        synchronize_resources(downloader, hooks, log);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Game exited while waiting for resource server; last failure: HTTP", 0),
                  0u)
            << e.what();
    }
    // The loop stops at the first false and does not ask again.
    EXPECT_EQ(polls, 3);
}

TEST(ResourceSyncLoop, GivesUpAtOnceOnWhatRetryingCannotMend) {
    TempDir dir;
    RuntimeLog log(dir / "r.log");
    fill_resources(dir / "res", {{"core/CLIENT.lua", "-- client\n"}});
    Server server(dir / "res");
    // An ordinary file that stands where the cache folder, or one of its parents, is expected.
    write_text(dir / "file", "not a folder");
    struct Case {
        const char* label;
        std::filesystem::path cache;
        std::string revision;
        // Only the beginning of the expected text, because some messages go on with a path or a
        // system error that the test does not fix.
        std::string message;
    } cases[] = {
        {"revision", dir / "cache", std::string(64, 'e'),
         "Resource catalog does not match the authenticated server listing; refresh and rejoin"},
        {"cache is a file", dir / "file", server.revision, "Resource cache path is not a folder: "},
        {"cache below a file", dir / "file" / "cache", server.revision, "Resource cache path is not a folder: "},
        // A folder nobody may create, not even root (sysfs refuses new names): named at once.
        {"cache folder not writable", "/sys/vek-resource-cache", server.revision,
         "Cannot create resource cache folder /sys/vek-resource-cache: "},
        {"revision folder not writable", "/sys/fs", server.revision,
         "Cannot create resource cache folder /sys/fs/" + server.revision + ": "},
    };
    for (const Case& c : cases) {
        ResourceDownloader downloader(server.url, c.cache, c.revision, [](milliseconds) {});
        int frames = 0;
        ResourceWaitHooks hooks{{}, [&] { ++frames; }, [](milliseconds) {}};
        try {
            synchronize_resources(downloader, hooks, log);
            // Unlike FAIL, this does not return from the test, so the remaining cases still run.
            ADD_FAILURE() << c.label << ": expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.label << ": " << e.what();
        }
        // In the tests above a frame was drawn for each failed attempt that was tried again; zero
        // shows that the loop gave up on the first one.
        EXPECT_EQ(frames, 0) << c.label;
    }
}

TEST(ResourceDownloaderSetup, ConstructorRefusesOtherEndpointsAndRevisions) {
    const std::string rev(64, 'a');
    // Returns the cleaned-up base URL on success and the exception text on failure, so one
    // comparison per line covers both outcomes.
    auto message = [&](const std::string& url, const std::string& revision) {
        try {
            ResourceDownloader d(url, "cache", revision);
            return d.base_url();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(message("http://127.0.0.1:7780//", rev), "http://127.0.0.1:7780");
    EXPECT_EQ(message("http://", rev), "Only http:// resource endpoints are supported");
    EXPECT_EQ(message("https://host", rev), "Only http:// resource endpoints are supported");
    EXPECT_EQ(message("HTTP://host", rev), "Only http:// resource endpoints are supported");
    EXPECT_EQ(message("http://h", std::string(64, 'A')), "A trusted resource catalog revision is required");
    // A relative cache path is made absolute and normalised in the constructor, so "rel/../cache"
    // becomes "cache" below the current folder and a later change of that folder does not move it.
    ResourceDownloader d("http://h", "rel/../cache", rev);
    EXPECT_TRUE(d.cache_root().is_absolute());
    EXPECT_EQ(d.cache_root(), (std::filesystem::current_path() / "cache").lexically_normal());
}

TEST(ResourceFiles, SignaturesAndCachedFileChecks) {
    EXPECT_TRUE(has_native_executable_signature("MZ"));
    EXPECT_FALSE(has_native_executable_signature("M"));
    // The literal is split because 'E' is also a hex digit: written in one piece, the escape would
    // swallow it and give a different first byte.
    EXPECT_TRUE(has_native_executable_signature("\x7f" "ELF"));
    EXPECT_FALSE(has_native_executable_signature("\x7f" "EL"));
    EXPECT_FALSE(has_native_executable_signature(std::string_view("\x7f" "ELF", 3)));  // the view ends before the F
    for (const char* magic : {"\xfe\xed\xfa\xce", "\xfe\xed\xfa\xcf", "\xce\xfa\xed\xfe", "\xcf\xfa\xed\xfe",
                              "\xca\xfe\xba\xbe", "\xbe\xba\xfe\xca"}) {
        EXPECT_TRUE(has_native_executable_signature(std::string(magic, 4) + "rest"));
    }
    EXPECT_FALSE(has_native_executable_signature("plain text"));

    TempDir dir;
    write_text(dir / "elf.txt", std::string("\x7f" "ELF", 4));
    write_text(dir / "one.txt", "M");
    EXPECT_FALSE(is_non_executable_file(dir / "elf.txt"));
    EXPECT_TRUE(is_non_executable_file(dir / "one.txt"));
    // A file that is absent gives false, so the function returns true only for content it could
    // look at.
    EXPECT_FALSE(is_non_executable_file(dir / "absent.txt"));

    ResourceFileEntry entry;
    // Size and digest describe one.txt exactly, so each refusal that follows comes from the kind
    // of file found at the path and not from its content.
    entry.size = 1;
    entry.sha256 = VekMP::sha256_hex_of_string("M");
    EXPECT_TRUE(is_cached_file_valid(dir / "one.txt", entry));
    EXPECT_FALSE(is_cached_file_valid(dir / "absent.txt", entry));
    EXPECT_FALSE(is_cached_file_valid(dir.path(), entry));
    std::filesystem::create_symlink(dir / "one.txt", dir / "link.txt");
    EXPECT_FALSE(is_cached_file_valid(dir / "link.txt", entry));
    // The digest still matches, so the wrong size alone has to be enough.
    entry.size = 2;
    EXPECT_FALSE(is_cached_file_valid(dir / "one.txt", entry));
    // Right size and digest, but a native executable.
    entry.size = 4;
    entry.sha256 = VekMP::sha256_hex_of_string(std::string("\x7f" "ELF", 4));
    EXPECT_FALSE(is_cached_file_valid(dir / "elf.txt", entry));
    // With the last letter gone the signature is incomplete. Size and digest are updated to match,
    // so this near miss has to be accepted.
    write_text(dir / "elf.txt", "\x7f" "EL");
    entry.size = 3;
    entry.sha256 = VekMP::sha256_hex_of_string("\x7f" "EL");
    EXPECT_TRUE(is_cached_file_valid(dir / "elf.txt", entry));

    write_cache_file(dir / "w.txt", "abc");
    EXPECT_EQ(read_text(dir / "w.txt"), "abc");
    std::filesystem::create_symlink(dir / "one.txt", dir / "w-link.txt");
    // A link at the target name makes the write fail instead of being followed; the next line
    // confirms that the file behind it still holds "M".
    EXPECT_THROW(write_cache_file(dir / "w-link.txt", "x"), std::runtime_error);
    EXPECT_EQ(read_text(dir / "one.txt"), "M");
}

}  // namespace
