#pragma once
// GET with a response size limit, deadlines and bounded retries against the plain-HTTP resource
// server (libcurl).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace VekMP::Client {

// Waits between attempts; the default waits on the monotonic clock. Tests inject their own.
using RetryWait = std::function<void(std::chrono::milliseconds)>;

// Blocks until the monotonic clock has advanced by `delay` (an overflowing deadline is clamped).
void wait_monotonic(std::chrono::milliseconds delay);

inline constexpr int kHttpMaxAttempts = 5;
inline constexpr std::chrono::milliseconds kHttpBackoff[4] = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(400),
    std::chrono::milliseconds(800)};

// All of a response's header lines together may hold at most 64 KiB.
inline constexpr std::size_t kHttpMaxHeaderBytes = 64 * 1024;

// Limits of one request: connection 5 s; a transfer slower than 1 KiB/s over 15 s fails; a whole
// request takes at most 30 s plus the time its body takes at 128 KiB/s.
struct HttpTimeouts {
    std::chrono::milliseconds connect{5000};
    long low_speed_bytes_per_second = 1024;
    long low_speed_seconds = 15;
    std::chrono::milliseconds deadline_base{30000};
    std::uint64_t deadline_bytes_per_second = 128 * 1024;

    std::chrono::milliseconds deadline_for(std::uint64_t body_limit) const;
};

// One connection to the resource server, kept alive between requests. Redirects are not followed.
class HttpSession {
public:
    explicit HttpSession(std::string base_url, HttpTimeouts timeouts = {});
    const HttpTimeouts& timeouts() const { return timeouts_; }
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    const std::string& base_url() const { return base_url_; }
    void* handle() const { return handle_; }
    // The transfer driver the handle runs in; its connection stays with it between requests.
    void* driver() const { return driver_; }

private:
    std::string base_url_;
    HttpTimeouts timeouts_;
    void* handle_ = nullptr;
    void* driver_ = nullptr;
};

// A transport failure in the numbering and wording the failure messages use.
struct HttpTransportError {
    int code = 0;
    std::string_view text;
    bool retryable = false;
};
// Maps a libcurl result code to the message table; `connected` tells a time-out while connecting
// from one while reading.
HttpTransportError map_transport_error(int curl_code, bool connected = true);
// The failure of a body that passed its limit while arriving.
HttpTransportError payload_limit_error();

// Where a 200 body goes. `begin` starts every attempt (a retry starts over); `data` takes each
// piece and returns false to stop; the request then fails at once with the message of `failure`.
struct HttpBodySink {
    std::function<void()> begin;
    std::function<bool(const char*, std::size_t)> data;
    std::function<std::string()> failure;  // the message thrown after `data` refused
};

// A sink that keeps the whole body in `body`.
HttpBodySink body_into(std::string& body);

struct HttpAttempt;

// One GET with its retries, driven by the calling thread: `poll()` moves the transfer on without
// waiting, so the caller can work while it is in flight; `finish()` waits for the rest (retry waits
// and later attempts included) and returns or throws as http_get_streamed does. The session and
// the sink must outlive it; one request at a time per session.
class HttpRequest {
public:
    HttpRequest(HttpSession& session, std::string path, std::uint64_t limit, const HttpBodySink& sink,
                RetryWait wait = {}, std::optional<std::chrono::steady_clock::time_point> not_after = std::nullopt);
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // Never waits and never throws. True once the attempt in flight has ended; `succeeded()` then
    // tells whether it brought the whole body.
    bool poll();
    bool succeeded() const;
    void finish();

private:
    void start_attempt();
    void end_attempt(int curl_code);
    // Throws the attempt's failure when it is the last one, else waits before the next.
    void settle_failed_attempt();

    HttpSession& session_;
    std::string path_;
    std::uint64_t limit_;
    const HttpBodySink& sink_;
    RetryWait wait_;
    std::optional<std::chrono::steady_clock::time_point> not_after_;
    std::unique_ptr<HttpAttempt> attempt_;
    int number_ = 0;
    bool in_flight_ = false;
    int result_ = 0;  // libcurl's code of the attempt that ended
};

// Streams the body of a 200 answer of at most `limit` bytes into `sink`. Retries 408, 429, 5xx and
// transient transport errors up to 5 attempts with waits of 100, 200, 400, 800 ms (or a 429's
// Retry-After of 1..60 s). When `not_after` is given, no attempt starts and no request runs past
// it. Throws std::runtime_error, e.g. "HTTP 404 for /v1/catalog.json after 1 attempt".
void http_get_streamed(HttpSession& session, const std::string& path, std::uint64_t limit, const HttpBodySink& sink,
                       const RetryWait& wait = {},
                       std::optional<std::chrono::steady_clock::time_point> not_after = std::nullopt);

// The same, returning the body.
std::string http_get_with_retries(HttpSession& session, const std::string& path, std::uint64_t limit,
                                  const RetryWait& wait = {},
                                  std::optional<std::chrono::steady_clock::time_point> not_after = std::nullopt);

// "1 attempt", "5 attempts".
std::string attempt_count_text(int count);

}  // namespace VekMP::Client
