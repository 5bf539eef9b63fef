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

private:
    std::string base_url_;
    HttpTimeouts timeouts_;
    void* handle_ = nullptr;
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
