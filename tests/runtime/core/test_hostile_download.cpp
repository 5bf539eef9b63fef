// Resource servers written to hurt the client: endless or countless header lines, bodies that
// drip, headers followed by silence, a cache folder swapped for a link while a body arrives. Each
// must end in bounded time and memory without writing outside the cache.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog_builder.hpp"
#include "common/sha256.hpp"
#include "hostile_http_server.hpp"
#include "runtime/core/http_download.hpp"
#include "runtime/core/resource_downloader.hpp"
#include "runtime/core/runtime_log.hpp"
#include "temp_dir.hpp"

namespace {

using namespace VekMP::Client;
using VekMP::Testing::HostileHttpServer;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Fetches "/x" with a 1 MiB body limit and returns the message of the error that ended it, or an
// empty string when the fetch succeeded. The callback given for waiting returns at once, so the
// time the callers measure is spent in the requests and not in pauses between attempts.
std::string fetch_error(const std::string& url, HttpTimeouts timeouts = {}) {
    HttpSession session(url, timeouts);
    try {
        http_get_with_retries(session, "/x", 1 << 20, [](milliseconds) {});
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Runs the ready wait of a sync against `url` with a window of `window`; the error it ended with
// must be the ready wait's own, and it must end soon after the window.
void expect_ready_wait_ends_on_time(const std::string& url, const std::string& revision, milliseconds window) {
    VekMP::Testing::TempDir dir;
    ResourceDownloader downloader(url, dir / "cache", revision, [](milliseconds) {});
    RuntimeLog log(dir / "client-runtime.log");
    ResourceWaitHooks hooks;
    // Only the window is shortened. The callbacks in the hooks stay at their defaults.
    hooks.ready_window = window;
    const auto start = Clock::now();
    std::string error;
    try {
        synchronize_resources(downloader, hooks, log);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    // rfind with position 0 tests for a prefix, since the last failure that follows varies. The
    // message says 60 seconds even though the window used here is much shorter.
    EXPECT_EQ(error.rfind("Resource server did not become ready within 60 seconds; last failure: ", 0), 0u) << error;
    // Three seconds of slack cover the last request and a slow machine: a window of 1500 ms must
    // end within 4500 ms.
    EXPECT_LT(Clock::now() - start, window + milliseconds(3000));
}

TEST(HostileDownload, HeaderFloodsAreCutShort) {
    struct Case {
        const char* name;
        HostileHttpServer::Behaviour behaviour;
        std::string error;
    };
    const Case cases[] = {
        // One header line that never ends.
        {"endless line",
         [](HostileHttpServer& s, int fd, int, const std::string&) {
             // The header line is opened here and never closed. Up to 1024 blocks of 64 KiB
             // follow, 64 MiB per connection, and the loop ends early once the client closes,
             // because send_all then returns false.
             if (!s.send_all(fd, "HTTP/1.1 200 OK\r\nX-Flood: ")) return;
             const std::string block(64 * 1024, 'a');
             for (int i = 0; i < 1024 && s.send_all(fd, block); ++i) {
             }
         },
         "Failed to read connection (code 4)"},
        // Short lines without end.
        {"countless lines",
         [](HostileHttpServer& s, int fd, int, const std::string&) {
             if (!s.send_all(fd, "HTTP/1.1 200 OK\r\n")) return;
             // Each line is 110 bytes (8 for the name, 100 of filler, 2 for the line end), so a
             // million of them come to about 110 MB. No single line is long, which means only a
             // limit on the headers as a whole can stop this.
             const std::string line = "X-Line: " + std::string(100, 'b') + "\r\n";
             for (int i = 0; i < 1000000 && s.send_all(fd, line); ++i) {
             }
         },
         "Failed to read connection (code 4) after 1 attempt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileHttpServer server(c.behaviour);
        const auto start = Clock::now();
        const std::string error = fetch_error(server.url());
        // The message is searched for a part of it. The first case leaves the number of attempts
        // open, while the second also expects the fetch to give up after one attempt.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_LT(Clock::now() - start, milliseconds(20000));
        // The client stopped reading long before the server ran out: a few hundred KiB an attempt.
        EXPECT_LT(server.bytes_sent(), 5u * 4 * 1024 * 1024);
    }
}

TEST(HostileDownload, DrippingBodiesHitTheLowSpeedLimitOrTheDeadline) {
    HostileHttpServer server([](HostileHttpServer& s, int fd, int, const std::string&) {
        // The declared 100000 bytes would take 250 seconds at 400 bytes a second, so the body
        // cannot finish before either limit applies.
        if (!s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
        for (int i = 0; i < 100000 && s.send_all(fd, std::string(20, 'd')); ++i) {
            if (!s.pause(milliseconds(50))) return;  // 400 bytes a second
        }
    });
    HttpTimeouts slow;
    // The drip delivers 400 bytes a second against a required 1024, so this limit ends each
    // attempt after about a second.
    slow.low_speed_bytes_per_second = 1024;
    slow.low_speed_seconds = 1;
    HttpTimeouts deadline;
    deadline.low_speed_bytes_per_second = 0;  // no low-speed limit: only the deadline ends it
    deadline.deadline_base = milliseconds(800);
    // With a rate this high the size of the body adds practically nothing, which leaves the 800 ms
    // base as the whole deadline.
    deadline.deadline_bytes_per_second = std::uint64_t{1} << 40;
    for (const HttpTimeouts& timeouts : {slow, deadline}) {
        const auto start = Clock::now();
        // Both limits surface as the same transport error, and the count shows that such a failure
        // is retried up to five attempts.
        EXPECT_EQ(fetch_error(server.url(), timeouts),
                  "HTTP transport error for /x: Failed to read connection (code 4) after 5 attempts");
        EXPECT_LT(Clock::now() - start, milliseconds(5 * 4000));
    }
}

TEST(HostileDownload, ServerThatGoesSilentAfterItsHeadersEndsTheReadyWaitOnTime) {
    HostileHttpServer server([](HostileHttpServer& s, int fd, int, const std::string&) {
        // hold keeps the connection open without sending a byte of the promised body. It returns
        // when the client closes or the server stops, so the worker thread can be joined.
        if (s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) s.hold(fd);
    });
    // The revision is arbitrary: the catalog body never arrives, so nothing gets compared with it.
    expect_ready_wait_ends_on_time(server.url(), std::string(64, 'a'), milliseconds(1500));
}

// A file body that stalls after its headers, or drips just above the low-speed limit, ends with
// the sync's window like the catalog does: the window bounds every request of the attempt.
TEST(HostileDownload, StalledOrDrippingFileBodiesEndWithTheReadyWindow) {
    using namespace VekMP::Testing;
    for (const bool drip : {false, true}) {
        SCOPED_TRACE(drip ? "dripping" : "stalled");
        TestFile file;
        file.path = "ui/big.png";
        file.size = 1 << 20;
        // The digest is made up, because the body never completes and is never checked against it.
        file.sha256 = std::string(64, 'b');
        const std::vector<TestResource> resources = {{"hud", {file}}};
        // The catalog itself has to be valid and match the revision. Otherwise the sync would fail
        // on the catalog and never request the file this test is about.
        const std::string catalog = signed_catalog(resources);
        const std::string revision = VekMP::sha256_hex_of_string(canonical_text(resources, total_of(resources)));
        // The handler runs on the server's worker threads and refers to file and catalog. They are
        // declared before the server, so they outlive it, and its destructor joins those threads
        // first.
        HostileHttpServer server([&](HostileHttpServer& s, int fd, int, const std::string& request) {
            if (request.rfind("GET /v1/catalog.json ", 0) == 0) {
                s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(catalog.size()) + "\r\n\r\n" + catalog);
                return;
            }
            if (!s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.size) + "\r\n\r\n")) return;
            if (!drip) {
                s.hold(fd);
                return;
            }
            // 1.5 KiB a second: above the 1 KiB/s low-speed limit, so only a deadline ends it.
            for (int i = 0; i < 100000 && s.send_all(fd, std::string(150, 'd')); ++i)
                if (!s.pause(milliseconds(100))) return;
        });
        expect_ready_wait_ends_on_time(server.url(), revision, milliseconds(2000));
    }
}

TEST(HostileDownload, FolderSwappedForALinkWhileABodyArrivesIsNeverWrittenThrough) {
    using namespace VekMP::Testing;
    // The server sends half of the file, swaps the receiving folder for a link and then sends the
    // rest. Whatever the client makes of that, the folder the link leads to must stay empty.
    TempDir dir;
    const std::string body(64 * 1024, 'z');
    TestFile file;
    file.path = "ui/skin.png";
    file.size = body.size();
    file.sha256 = VekMP::sha256_hex_of_string(body);
    const std::vector<TestResource> resources = {{"hud", {file}}};
    const std::string catalog = signed_catalog(resources);
    const std::string revision = VekMP::sha256_hex_of_string(canonical_text(resources, total_of(resources)));
    const std::filesystem::path outside = dir / "outside";
    std::filesystem::create_directories(outside);
    // This is where the downloader puts the file: the cache folder, the revision, "resources", the
    // resource name, then the folder part of the file's path.
    const std::filesystem::path folder = dir / "cache" / revision / "resources" / "hud" / "ui";

    HostileHttpServer server([&](HostileHttpServer& s, int fd, int, const std::string& request) {
        if (request.rfind("GET /v1/catalog.json ", 0) == 0) {
            s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(catalog.size()) +
                               "\r\nConnection: close\r\n\r\n" + catalog);
            return;
        }
        if (!s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body.substr(0, body.size() / 2))) {
            return;
        }
        // Gives the client time to create the folder and start on the first half. The rename that
        // follows needs the folder to exist.
        s.pause(milliseconds(200));
        // The folder that receives the file becomes a link to a folder outside the cache.
        std::filesystem::rename(folder, folder.string() + ".moved");
        std::filesystem::create_directory_symlink(outside, folder);
        s.send_all(fd, body.substr(body.size() / 2));
    });
    ResourceDownloader downloader(server.url(), dir / "cache", revision, [](milliseconds) {});
    // The first run may succeed or fail, since this test does not fix how the swap is noticed. It
    // only requires that nothing lands outside.
    try {
        downloader.synchronize({});
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    // A later synchronisation refuses the link instead of following it.
    std::string error;
    try {
        downloader.synchronize({});
    } catch (const std::exception& e) {
        error = e.what();
    }
    // The link is still in place from the first run, so this run meets it on the way to the file
    // and must name it as the reason.
    EXPECT_EQ(error, "Resource cache path contains a reparse point");
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// A catalog answer that declares more than the catalog's 128 MiB is refused from its header.
TEST(HostileDownload, ACatalogDeclaredPastItsLimitIsRefusedBeforeItsBody) {
    VekMP::Testing::TempDir dir;
    HostileHttpServer server([](HostileHttpServer& s, int fd, int, const std::string&) {
        // 134217729 is 128 * 1024 * 1024 + 1, one byte over the limit. Only a single byte of body
        // follows before the connection closes, so the expected message has to come from the
        // declared length and not from the amount received.
        s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 134217729\r\nConnection: close\r\n\r\n{");
    });
    ResourceDownloader downloader(server.url(), dir / "cache", std::string(64, 'a'), [](milliseconds) {});
    std::string failure;
    try {
        downloader.synchronize({});
    } catch (const std::exception& e) {
        failure = e.what();
    }
    EXPECT_NE(failure.find("/v1/catalog.json: Exceeded maximum payload size"), std::string::npos) << failure;
}

// The part file swapped for a link (to a file outside the cache) while its body arrives: the link
// is not renamed over the target, the attempt fails, and nothing outside is written.
TEST(HostileDownload, PartFileSwappedForALinkWhileItsBodyArrivesIsNotInstalled) {
    using namespace VekMP::Testing;
    TempDir dir;
    const std::string body(64 * 1024, 'p');
    TestFile file;
    file.path = "ui/skin.png";
    file.size = body.size();
    file.sha256 = VekMP::sha256_hex_of_string(body);
    const std::vector<TestResource> resources = {{"hud", {file}}};
    const std::string catalog = signed_catalog(resources);
    const std::string revision = VekMP::sha256_hex_of_string(canonical_text(resources, total_of(resources)));
    const std::filesystem::path outside = dir / "outside";
    std::filesystem::create_directories(outside);
    write_text(outside / "victim.txt", "precious");
    const std::filesystem::path target = dir / "cache" / revision / "resources" / "hud" / "ui" / "skin.png";
    // A body is received under the target's name with ".part" added and gets the final name only
    // afterwards. The swap has to happen between those two steps.
    const std::filesystem::path part = target.string() + ".part";
    // Set on a server worker thread and read by the test thread, hence atomic.
    std::atomic<bool> swapped{false};

    HostileHttpServer server([&](HostileHttpServer& s, int fd, int, const std::string& request) {
        if (request.rfind("GET /v1/catalog.json ", 0) == 0) {
            s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(catalog.size()) +
                               "\r\nConnection: close\r\n\r\n" + catalog);
            return;
        }
        if (!s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body.substr(0, body.size() / 2))) {
            return;
        }
        // Polls for up to 2 seconds (400 times 5 ms) until the client has created the part file,
        // because there is nothing to swap before that.
        for (int i = 0; i < 400 && !std::filesystem::exists(std::filesystem::symlink_status(part)); ++i)
            s.pause(milliseconds(5));
        // The calls below report through an error code, as an exception leaving a worker thread
        // would end the whole test program. If the rename fails, no link is made and swapped stays
        // as it was.
        std::error_code error;
        std::filesystem::rename(part, dir / "moved.part", error);
        if (!error) {
            std::filesystem::create_symlink(outside / "victim.txt", part, error);
            swapped = !error;
        }
        // The rest of the body is correct, so size and digest give no cause for failure and only
        // the check for a link can stop the install.
        s.send_all(fd, body.substr(body.size() / 2));
    });
    ResourceDownloader downloader(server.url(), dir / "cache", revision, [](milliseconds) {});
    std::string failure;
    try {
        downloader.synchronize({});
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Without a swap the remaining checks would prove nothing, so the test stops here if the link
    // was never put in place.
    ASSERT_TRUE(swapped) << "the part file was never seen";
    EXPECT_EQ(failure, "Downloaded resource became a reparse point");
    // symlink_status does not follow links, so a link moved to the target would count as existing
    // even if it led nowhere.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
    EXPECT_EQ(read_text(outside / "victim.txt"), "precious");
}

// Files are fetched on several connections, yet installed, reported and failed in catalog order: a
// later file that arrives first is kept back, and dropped when an earlier one fails, also when a
// valid cached file (reused at once) stands between them.
TEST(HostileDownload, ALaterFileArrivingFirstWaitsForTheEarlierOne) {
    using namespace VekMP::Testing;
    struct Case {
        const char* label;
        bool first_is_damaged;
        bool cached_file_between;
    };
    for (const Case c : {Case{"both good", false, false}, Case{"first damaged", true, false},
                         Case{"first damaged, a cached file between", true, true}}) {
        // The server withholds a.txt until b.txt has been sent, which forces the later file to
        // arrive first. The cases then differ in whether a.txt is good and whether a cached file
        // lies between the two.
        TempDir dir;
        const std::string first_body(32 * 1024, 'a');
        const std::string cached_body(8 * 1024, 'c');
        const std::string later_body(16 * 1024, 'b');
        const auto file = [](const char* path, int order, const std::string& body) {
            TestFile f;
            f.path = path;
            f.order = order;
            f.size = body.size();
            f.sha256 = VekMP::sha256_hex_of_string(body);
            return f;
        };
        std::vector<TestFile> files = {file("a.txt", 0, first_body)};
        if (c.cached_file_between) files.push_back(file("c.txt", 1, cached_body));
        files.push_back(file("b.txt", 2, later_body));
        const std::vector<TestResource> resources = {{"pack", files}};
        const std::string catalog = signed_catalog(resources);
        const std::string revision = VekMP::sha256_hex_of_string(canonical_text(resources, total_of(resources)));
        const std::filesystem::path folder = dir / "cache" / revision / "resources" / "pack";
        // Written before the sync with exactly the listed bytes, so it can be reused. The server
        // has no answer for c.txt but a 404, so a request for it would not go unnoticed.
        if (c.cached_file_between) write_text(folder / "c.txt", cached_body);

        std::atomic<bool> later_sent{false};
        HostileHttpServer server([&](HostileHttpServer& s, int fd, int, const std::string& request) {
            const auto answer = [&](const std::string& body) {
                return s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                          "\r\nConnection: close\r\n\r\n" + body);
            };
            if (request.rfind("GET /v1/catalog.json ", 0) == 0) {
                answer(catalog);
            } else if (request.rfind("GET /files/b.txt ", 0) == 0) {
                answer(later_body);
                // Set once the kernel has taken all the bytes, which is earlier than the client
                // having checked them. The pause of 100 ms before a.txt is answered covers that
                // gap.
                later_sent = true;
            } else if (request.rfind("GET /files/a.txt ", 0) == 0) {
                // Waits up to 5 seconds for b.txt. With a single connection b.txt could not be
                // requested while a.txt is pending, and the check of later_sent depends on the two
                // overlapping.
                for (int i = 0; i < 1000 && !later_sent; ++i) s.pause(milliseconds(5));
                std::string body = first_body;
                // One byte changes and the length stays, so the size check passes and only the
                // digest can tell.
                if (c.first_is_damaged) body[0] = 'x';
                s.pause(milliseconds(100));  // the later file is received and checked meanwhile
                answer(body);
            } else {
                s.send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            }
        });
        ResourceDownloader downloader(server.url(), dir / "cache", revision, [](milliseconds) {});
        std::vector<std::string> reported;
        std::string error;
        try {
            downloader.synchronize([&](const DownloadProgress& p) {
                // Joins the path and the running count, so one comparison covers both the order of
                // the reports and the numbers 1 and 2 they carry.
                reported.push_back(p.path + " " + std::to_string(p.completed_files));
            });
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_TRUE(later_sent) << c.label;
        if (c.first_is_damaged) {
            EXPECT_EQ(error, "Resource SHA-256 mismatch: a.txt") << c.label;
            // b.txt was complete by then, but reporting it would claim progress past a file that
            // failed.
            EXPECT_TRUE(reported.empty()) << c.label;
            // Neither the later file nor its part file; the cached one stays.
            std::vector<std::string> left;
            for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
            EXPECT_EQ(left, c.cached_file_between ? std::vector<std::string>{"c.txt"} : std::vector<std::string>{})
                << c.label;
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(reported, (std::vector<std::string>{"a.txt 1", "b.txt 2"}));
            EXPECT_TRUE(std::filesystem::exists(folder / "b.txt"));
        }
    }
}

// Later files do not wait for an earlier one that is held back: they are fetched meanwhile and wait
// as part files (none is moved into place before it), but never more than the window ahead of it;
// all are installed in order after it.
TEST(HostileDownload, FetchersRunABoundedWindowAheadOfAFileHeldBack) {
    using namespace VekMP::Testing;
    TempDir dir;
    // Files 0 to kMaxFetchAhead - 1 form the window while f0 is held, so exactly 16 files lie
    // beyond it and must not be requested yet.
    const std::size_t count = kMaxFetchAhead + 16;
    std::vector<std::string> bodies;
    std::vector<TestFile> files;
    for (std::size_t i = 0; i < count; ++i) {
        bodies.push_back("body of file " + std::to_string(i));
        TestFile f;
        f.path = "f" + std::to_string(i) + ".txt";
        f.order = i;
        f.size = bodies.back().size();
        f.sha256 = VekMP::sha256_hex_of_string(bodies.back());
        files.push_back(f);
    }
    const std::vector<TestResource> resources = {{"pack", files}};
    const std::string catalog = signed_catalog(resources);
    const std::string revision = VekMP::sha256_hex_of_string(canonical_text(resources, total_of(resources)));
    const std::filesystem::path folder = dir / "cache" / revision / "resources" / "pack";

    std::atomic<std::size_t> later_requests{0};
    std::atomic<std::size_t> requested_while_held{0};
    std::atomic<std::size_t> installed_while_held{0};
    HostileHttpServer server([&](HostileHttpServer& s, int fd, int, const std::string& request) {
        const auto answer = [&](const std::string& body) {
            s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body);
        };
        if (request.rfind("GET /v1/catalog.json ", 0) == 0) return answer(catalog);
        if (request.rfind("GET /files/f0.txt ", 0) == 0) {
            // Held until the window is used up, and a while longer for any request beyond it.
            for (int i = 0; i < 2000 && later_requests < kMaxFetchAhead - 1; ++i) s.pause(milliseconds(5));
            s.pause(milliseconds(300));
            // The count is taken before f0 is answered, because the answer lets the window move on
            // and further requests come in.
            requested_while_held = later_requests.load();
            std::size_t installed = 0;
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                // Part files are expected here, as the fetched files wait under that name.
                // Anything without the extension was moved into place ahead of f0.
                if (entry.path().extension() != ".part") ++installed;
            }
            installed_while_held = installed;
            return answer(bodies[0]);
        }
        // Counted before the path is looked at, so every request other than the catalog and f0 is
        // included, even one for an unknown path.
        ++later_requests;
        for (std::size_t i = 1; i < count; ++i) {
            if (request.rfind("GET /files/" + files[i].path + " ", 0) == 0) return answer(bodies[i]);
        }
        s.send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    ResourceDownloader downloader(server.url(), dir / "cache", revision, [](milliseconds) {});
    std::vector<std::string> reported;
    downloader.synchronize([&](const DownloadProgress& p) { reported.push_back(p.path); });

    // Equality checks both directions: fewer requests would mean the window was not used fully,
    // more would mean it was exceeded.
    EXPECT_EQ(requested_while_held.load(), kMaxFetchAhead - 1);
    EXPECT_EQ(installed_while_held.load(), 0u);
    std::vector<std::string> expected;
    for (const TestFile& f : files) expected.push_back(f.path);
    EXPECT_EQ(reported, expected);
    std::size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
        ++left;
    }
    // Together with the check for leftover part files, this shows that each listed file ended up
    // in the folder under its final name.
    EXPECT_EQ(left, count);
}

TEST(HostileDownload, CatalogOfUnclosedBracketsOrTinyValuesIsRefusedWhileItIsRead) {
    // Two shapes that could cost far more memory than their text: 20 MiB of opening brackets,
    // where every byte is one level deeper, and a flat array of 2097153 zeros, where every two
    // bytes make a value.
    const std::string brackets(20 * 1024 * 1024, '[');
    std::string tiny = "[";
    for (int i = 0; i < 2 * 1024 * 1024; ++i) tiny += "0,";
    tiny += "0]";
    // The list holds pointers, so the large texts are not copied into it.
    for (const std::string* text : std::initializer_list<const std::string*>{&brackets, &tiny}) {
        std::string error;
        try {
            parse_resource_catalog(*text);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "Resource catalog is nested too deeply or has too many values");
    }
    // A short text nested one level too deep is refused for its depth alone.
    for (std::size_t depth : {16u, 17u}) {
        std::string error;
        try {
            parse_resource_catalog(std::string(depth, '[') + std::string(depth, ']'));
        } catch (const std::exception& e) {
            error = e.what();
        }
        // The comparison must be true for 17 and false for 16. Sixteen nested arrays are still no
        // catalog, so any other error is accepted there, and the limit is pinned between the two
        // depths.
        EXPECT_EQ(error == "Resource catalog is nested too deeply or has too many values", depth == 17) << depth << " " << error;
    }
}

}  // namespace
