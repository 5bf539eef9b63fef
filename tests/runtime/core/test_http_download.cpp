/*
 * Runs the HTTP download code against a real loopback server and checks which answers are retried,
 * how long the waits are, where a body is cut off and how failures are worded. ScriptedServer
 * answers from its own threads by request number, while fetch() makes one download with a callback
 * that records the waits instead of sleeping, so a 60-second delay costs no time. The tests then
 * compare body, error text and recorded waits with the server's request and connection counts.
 * Scripts run on server threads, so a flag they share with the test has to be atomic and declared
 * before the server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <curl/curl.h>
#include <httplib.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "free_port.hpp"
#include "runtime/core/http_download.hpp"

namespace {

using namespace VekMP::Client;
using std::chrono::milliseconds;

// An in-process HTTP server whose answers are scripted per request number (0-based).
class ScriptedServer {
public:
    using Script = std::function<void(int index, const httplib::Request&, httplib::Response&)>;

    // The order matters: the handler is registered before the port is bound, and the port is known
    // before the thread starts, so url() is valid once construction ends.
    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        // A low limit would make the server close a connection after a few requests, and the tests
        // that expect a single connection would count more.
        server_.set_keep_alive_max_count(1000);
        server_.Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            int index;
            {
                // The lock covers only the counters. The script runs outside it, so an answer that
                // is held back does not block requests() or connections().
                std::lock_guard<std::mutex> lock(mutex_);
                index = requests_++;
                // A client keeps its source port for the life of a TCP connection, so a reused
                // connection inserts the same value again and the set does not grow.
                remote_ports_.insert(req.remote_port);
            }
            script_(index, req, res);
        });
        // The system picks a free port, so servers in tests running side by side do not collide.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits up to 5000 naps of at least 1 ms until the accept loop runs, so that the first
        // request, or stop() in a very short test, meets a running server.
        for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(milliseconds(1));
    }
    // stop() makes listen_after_bind() return, which lets join() finish. The join must happen
    // here, because the thread uses members that are destroyed right after this body, and
    // destroying a joinable std::thread ends the program.
    ~ScriptedServer() {
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Counts distinct client ports, which stands for the number of connections opened so far.
    std::size_t connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return remote_ports_.size();
    }

private:
    Script script_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int requests_ = 0;
    std::set<int> remote_ports_;
};

// Outcome of one download. An empty error means no std::runtime_error was thrown; waits holds the
// delays asked for between attempts, in order.
struct Fetch {
    std::string body;
    std::string error;
    std::vector<milliseconds> waits;
};

// Opens a new session for each call, so two calls share no connection. Only std::runtime_error is
// turned into text; another exception type leaves the function and fails the test.
Fetch fetch(const std::string& url, const std::string& path, std::uint64_t limit, HttpTimeouts timeouts = {}) {
    HttpSession session(url, timeouts);
    Fetch out;
    try {
        // When the call throws, this assignment never happens and body stays empty, but the waits
        // recorded before the failure are kept.
        out.body = http_get_with_retries(session, path, limit, [&](milliseconds d) { out.waits.push_back(d); });
    } catch (const std::runtime_error& e) {
        out.error = e.what();
    }
    return out;
}

using Waits = std::vector<milliseconds>;

TEST(HttpDownload, RetriesServiceUnavailableWithTheBackoffTable) {
    ScriptedServer server([](int i, const httplib::Request&, httplib::Response& res) {
        if (i < 3) res.status = 503;
        else res.set_content("payload", "application/octet-stream");
    });
    const Fetch f = fetch(server.url(), "/v1/catalog.json", 100);
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.body, "payload");
    EXPECT_EQ(f.waits, (Waits{milliseconds(100), milliseconds(200), milliseconds(400)}));
    // Three failures and one success: one request more than there are waits.
    EXPECT_EQ(server.requests(), 4);
}

// Five attempts have four gaps between them, so the last failure is reported without a further
// wait.
TEST(HttpDownload, GivesUpAfterFiveAttempts) {
    ScriptedServer server([](int, const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        // The body is far above the limit of 10 passed below, yet the status is what gets
        // reported: the limit does not turn an error answer into a payload error.
        res.set_content(std::string(200000, 'e'), "text/plain");  // dropped, never buffered
    });
    const Fetch f = fetch(server.url(), "/f.txt", 10);
    EXPECT_EQ(f.error, "HTTP 500 for /f.txt after 5 attempts");
    EXPECT_EQ(f.waits, (Waits{milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800)}));
    EXPECT_EQ(server.requests(), 5);
}

// A 429 may replace the first delay of the backoff table with its own number of seconds. A value
// that is not accepted falls back to the table's 100 ms instead of failing the download.
TEST(HttpDownload, RetryAfterIsHonouredOnlyAsOneToSixtySeconds) {
    // 60 is the last accepted value; 0 and 61 lie just outside. A unit, a sign, a fraction or a
    // date makes the whole value unusable, so "5s" is not read as 5. The last number does not fit
    // in 32 bits and must not wrap into the range.
    const std::pair<std::string, milliseconds> cases[] = {
        {"2", milliseconds(2000)}, {"60", milliseconds(60000)}, {"0", milliseconds(100)},
        {"61", milliseconds(100)}, {"5s", milliseconds(100)}, {"+5", milliseconds(100)}, {"1.5", milliseconds(100)},
        {"Wed, 21 Oct 2015 07:28:00 GMT", milliseconds(100)}, {"99999999999", milliseconds(100)},
    };
    for (const auto& [header, expected] : cases) {
        // A structured binding cannot be captured by name before C++20, hence the copy made in the
        // capture.
        ScriptedServer server([header = header](int i, const httplib::Request&, httplib::Response& res) {
            if (i == 0) {
                res.status = 429;
                res.set_header("retry-after", header);
            } else {
                res.set_content("ok", "text/plain");
            }
        });
        const Fetch f = fetch(server.url(), "/x", 10);
        EXPECT_EQ(f.body, "ok") << header;
        EXPECT_EQ(f.waits, Waits{expected}) << header;
    }
    // Given twice, the first one counts.
    {
        ScriptedServer server([](int i, const httplib::Request&, httplib::Response& res) {
            if (i == 0) {
                res.status = 429;
                res.set_header("Retry-After", "2");
                // set_header() adds a second header line here rather than replacing the first, so
                // the client really receives both.
                res.set_header("Retry-After", "5");
            } else {
                res.set_content("ok", "text/plain");
            }
        });
        EXPECT_EQ(fetch(server.url(), "/x", 10).waits, Waits{milliseconds(2000)});
    }
    // Retry-After on a 503 is not read.
    ScriptedServer server([](int i, const httplib::Request&, httplib::Response& res) {
        if (i == 0) {
            res.status = 503;
            res.set_header("Retry-After", "3");
        } else {
            res.set_content("ok", "text/plain");
        }
    });
    EXPECT_EQ(fetch(server.url(), "/x", 10).waits, Waits{milliseconds(100)});
}

// Success is not the whole 2xx range, since 204 and 206 fail too, and 600 lies just past the
// retryable 5xx range.
TEST(HttpDownload, NonRetryableStatusesFailAtOnce) {
    for (int status : {301, 302, 204, 206, 404, 403, 600}) {
        ScriptedServer server([status](int, const httplib::Request&, httplib::Response& res) {
            res.status = status;
            // The target is on the same server, so a followed redirect would show up as a second
            // request in the count below.
            if (status / 100 == 3) res.set_header("Location", "/elsewhere");
            if (status != 204) res.set_content("x", "text/plain");
        });
        const Fetch f = fetch(server.url(), "/v1/catalog.json", 10);
        EXPECT_EQ(f.error, "HTTP " + std::to_string(status) + " for /v1/catalog.json after 1 attempt");
        EXPECT_TRUE(f.waits.empty());
        EXPECT_EQ(server.requests(), 1) << status;
    }
    // 599 is the upper edge of the retried range, the counterpart of 600 above.
    for (int status : {408, 429, 599}) {
        ScriptedServer server([status](int i, const httplib::Request&, httplib::Response& res) {
            if (i == 0) res.status = status;
            else res.set_content("ok", "text/plain");
        });
        EXPECT_EQ(fetch(server.url(), "/x", 10).body, "ok") << status;
    }
}

// The body of an error answer is dropped, and only up to a bound: a 64 MiB error body is cut
// off (the server's write fails) instead of being read to its end.
TEST(HttpDownload, ErrorBodiesAreReadOnlyUpToABound) {
    std::atomic<bool> cut{false};
    ScriptedServer server([&cut](int, const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_chunked_content_provider("text/plain", [&cut](std::size_t, httplib::DataSink& sink) {
            const std::string block(65536, 'e');
            // 1024 blocks of 65536 bytes make up the 64 MiB.
            for (int i = 0; i < 1024; ++i) {
                // The first writes can succeed even if nobody reads them, because the socket
                // buffers take them; a write fails once the client has closed the connection.
                if (!sink.write(block.data(), block.size())) {
                    cut = true;
                    return false;
                }
            }
            sink.done();
            return true;
        });
    });
    EXPECT_EQ(fetch(server.url(), "/x", 10).error, "HTTP 404 for /x after 1 attempt");
    // The client can return before the server notices the closed connection, so the flag gets up
    // to about five seconds.
    for (int i = 0; i < 500 && !cut; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(cut);
}

// A body as long as the limit passes and one byte more fails, with or without a Content-Length.
// The request path carries the size to send.
TEST(HttpDownload, BodyLimitIsExactAndEnforcedWhileReceiving) {
    ScriptedServer server([](int, const httplib::Request& req, httplib::Response& res) {
        // The path excludes the query, so "/17?chunked=1" still yields 17.
        const std::size_t size = std::stoul(req.path.substr(1));
        if (req.has_param("chunked")) {
            // No Content-Length: the limit is found while the chunks arrive (4 MiB, or the size asked).
            res.set_chunked_content_provider("application/octet-stream", [size](std::size_t, httplib::DataSink& sink) {
                if (size > 0) {
                    const std::string body(size, 'c');
                    if (!sink.write(body.data(), body.size())) return false;
                    sink.done();
                    return true;
                }
                const std::string block(65536, 'c');
                // 64 blocks of 65536 bytes give 4 MiB, against the limit of 100000 that the second
                // block already passes.
                for (int i = 0; i < 64; ++i) {
                    if (!sink.write(block.data(), block.size())) return false;
                }
                sink.done();
                return true;
            });
            return;
        }
        res.set_content(std::string(size, 'b'), "application/octet-stream");
    });
    EXPECT_EQ(fetch(server.url(), "/16", 16).body, std::string(16, 'b'));
    EXPECT_EQ(fetch(server.url(), "/0", 0).body, "");
    EXPECT_EQ(fetch(server.url(), "/17", 16).error,
              "HTTP transport error for /17: Exceeded maximum payload size (code 20) after 1 attempt");
    const Fetch chunked = fetch(server.url(), "/0?chunked=1", 100000);
    EXPECT_EQ(chunked.error,
              "HTTP transport error for /0?chunked=1: Exceeded maximum payload size (code 20) after 1 attempt");
    // Exceeding the limit is final: a repeated request would bring the same body.
    EXPECT_TRUE(chunked.waits.empty());
    // Without a Content-Length the limit is exact too.
    EXPECT_EQ(fetch(server.url(), "/16?chunked=1", 16).body, std::string(16, 'c'));
    EXPECT_EQ(fetch(server.url(), "/17?chunked=1", 16).error,
              "HTTP transport error for /17?chunked=1: Exceeded maximum payload size (code 20) after 1 attempt");
}

TEST(HttpDownload, KeepsOneConnectionForConsecutiveRequests) {
    ScriptedServer server([](int, const httplib::Request&, httplib::Response& res) { res.set_content("k", "text/plain"); });
    // One session serves all ten requests; fetch() would open a new one each time.
    HttpSession session(server.url());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(http_get_with_retries(session, "/a", 1, [](milliseconds) {}), "k");
    EXPECT_EQ(server.connections(), 1u);
}

// The caller moves a request on between other work: polling returns at once while the server
// holds its answer; a failed attempt is only reported by finish(), which retries and throws as
// the blocking call does.
TEST(HttpDownload, PollingNeverWaitsForTheAnswerAndFinishRetriesAndThrowsAsBefore) {
    std::atomic<bool> release{false};
    ScriptedServer server([&release](int i, const httplib::Request& req, httplib::Response& res) {
        // The cap lets the test end with a failure instead of hanging if the flag is never set.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (i == 0 && !release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
        if (req.path == "/missing") res.status = 404;
        else if (i == 0) res.status = 503;
        else res.set_content("body", "text/plain");
    });
    HttpSession session(server.url());
    std::string body;
    const HttpBodySink sink = body_into(body);
    Waits waits;
    const RetryWait wait = [&waits](milliseconds d) { waits.push_back(d); };
    HttpRequest request(session, "/c", 100, sink, wait);
    // A poll that waited for the answer would sit until the server's cap ran out and then no
    // longer return false.
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(request.poll()) << "the answer is held back";
        std::this_thread::sleep_for(milliseconds(1));
    }
    release = true;
    while (!request.poll()) std::this_thread::sleep_for(milliseconds(1));
    // The first attempt has ended with a 503: poll() reports that it is over, not that it went
    // well.
    EXPECT_FALSE(request.succeeded());
    // Makes the second attempt itself, after asking for one 100 ms wait through the callback.
    request.finish();
    EXPECT_EQ(body, "body");
    EXPECT_EQ(waits, (Waits{milliseconds(100)}));

    HttpRequest missing(session, "/missing", 100, sink, wait);
    while (!missing.poll()) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_FALSE(missing.succeeded());
    try {
        missing.finish();
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "HTTP 404 for /missing after 1 attempt");
    }
    // The 503, the retry and the 404 all used one connection, so an error status does not cost the
    // session its connection.
    EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpDownload, RefusedConnectionsAreRetriedThenReported) {
    const int port = VekMP::Testing::unused_loopback_port();
    // Nothing listens on this port, so each attempt is refused; four waits again mean five
    // attempts.
    const Fetch f = fetch("http://127.0.0.1:" + std::to_string(port), "/v1/catalog.json", 10);
    EXPECT_EQ(f.error,
              "HTTP transport error for /v1/catalog.json: Could not establish connection (code 2) after 5 attempts");
    EXPECT_EQ(f.waits.size(), 4u);
}

TEST(HttpDownload, TransportErrorTableAndCountText) {
    EXPECT_EQ(map_transport_error(CURLE_COULDNT_CONNECT).code, 2);
    EXPECT_TRUE(map_transport_error(CURLE_RECV_ERROR).retryable);
    EXPECT_EQ(map_transport_error(CURLE_RECV_ERROR).text, "Failed to read connection");
    EXPECT_TRUE(map_transport_error(CURLE_SEND_ERROR).retryable);
    // The same curl code maps to two different errors depending on the second argument: 14 when
    // false, 4 when true.
    const auto timeout = map_transport_error(CURLE_OPERATION_TIMEDOUT, false);
    EXPECT_EQ(timeout.code, 14);
    EXPECT_EQ(timeout.text, "Connection timed out");
    EXPECT_TRUE(timeout.retryable);
    EXPECT_EQ(map_transport_error(CURLE_OPERATION_TIMEDOUT, true).code, 4);
    EXPECT_FALSE(map_transport_error(CURLE_SSL_CONNECT_ERROR).retryable);
    EXPECT_FALSE(map_transport_error(CURLE_ABORTED_BY_CALLBACK).retryable);
    EXPECT_FALSE(map_transport_error(CURLE_UNSUPPORTED_PROTOCOL).retryable);  // outside the table
    // The same code 20 appears in the messages of the body limit test.
    EXPECT_EQ(map_transport_error(CURLE_FILESIZE_EXCEEDED).code, 20);
    EXPECT_FALSE(payload_limit_error().retryable);
    EXPECT_EQ(attempt_count_text(1), "1 attempt");
    EXPECT_EQ(attempt_count_text(5), "5 attempts");
}

TEST(HttpDownload, MonotonicWaitLastsAtLeastTheDelay) {
    const auto start = std::chrono::steady_clock::now();
    wait_monotonic(milliseconds(15));
    // Only the lower bound is checked, as a busy machine may sleep longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(15));
    // A negative delay has to return; there is no result to compare.
    wait_monotonic(milliseconds(-5));
}

}  // namespace
