#pragma once
// GET with a response size limit and bounded retries against the plain-HTTP resource server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace httplib {
class Client;
}

namespace VekMP::Client {

// Waits between attempts; the default waits on the monotonic clock. Tests inject their own.
using RetryWait = std::function<void(std::chrono::milliseconds)>;

// Blocks until the monotonic clock has advanced by `delay` (an overflowing deadline is clamped).
void wait_monotonic(std::chrono::milliseconds delay);

inline constexpr int kHttpMaxAttempts = 5;
inline constexpr std::chrono::milliseconds kHttpBackoff[4] = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(400),
    std::chrono::milliseconds(800)};

// Connection time-out 5 s, read 30 s, write 10 s, keep-alive on, redirects not followed.
void apply_http_client_settings(httplib::Client& client);

// A transport failure in the numbering and wording the failure messages use.
struct HttpTransportError {
    int code = 0;
    std::string_view text;
    bool retryable = false;
};
// Maps a cpp-httplib error number (httplib::Error) to the message table.
HttpTransportError map_transport_error(int library_error);
// The failure of a body that passed its limit while arriving.
HttpTransportError payload_limit_error();

// Returns the body of a 200 answer of at most `limit` bytes. Retries 408, 429, 5xx and transient
// transport errors up to 5 attempts with waits of 100, 200, 400, 800 ms (or a 429's Retry-After
// of 1..60 s). Bodies are received through a callback and never held beyond `limit` bytes.
// Throws std::runtime_error, e.g. "HTTP 404 for /v1/catalog.json after 1 attempt".
std::string http_get_with_retries(httplib::Client& client, const std::string& path, std::uint64_t limit,
                                  const RetryWait& wait = {});

// "1 attempt", "5 attempts".
std::string attempt_count_text(int count);

}  // namespace VekMP::Client
