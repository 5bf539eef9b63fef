#include "runtime/core/http_download.hpp"

#include <httplib.h>
#include <stdexcept>
#include <thread>

namespace VekMP::Client {
namespace {

// Bytes of a non-200 body read (and dropped) before the connection is given up.
constexpr std::uint64_t kMaxDiscardedBody = 64 * 1024;

bool is_retryable_status(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// A Retry-After of 1..60 plain decimal seconds; anything else is ignored.
bool parse_retry_after(const std::string& text, std::chrono::milliseconds& out) {
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFull || value < 1 || value > 60) return false;
    out = std::chrono::seconds(value);
    return true;
}

bool parse_content_length(const std::string& text, std::uint64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = value;
    return true;
}

}  // namespace

void wait_monotonic(std::chrono::milliseconds delay) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    Clock::time_point deadline = Clock::time_point::max();
    if (delay.count() <= 0) return;
    if (std::chrono::duration_cast<Clock::duration>(delay) < Clock::time_point::max() - now) {
        deadline = now + std::chrono::duration_cast<Clock::duration>(delay);
    }
    while (Clock::now() < deadline) std::this_thread::sleep_until(deadline);
}

void apply_http_client_settings(httplib::Client& client) {
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(30, 0);
    client.set_write_timeout(10, 0);
    client.set_keep_alive(true);
    client.set_follow_location(false);
}

HttpTransportError payload_limit_error() { return {20, "Exceeded maximum payload size", false}; }

HttpTransportError map_transport_error(int library_error) {
    switch (static_cast<httplib::Error>(library_error)) {
        case httplib::Error::Connection: return {2, "Could not establish connection", true};
        case httplib::Error::BindIPAddress: return {3, "Failed to bind IP address", false};
        case httplib::Error::Read: return {4, "Failed to read connection", true};
        case httplib::Error::Write: return {5, "Failed to write connection", true};
        case httplib::Error::ExceedRedirectCount: return {6, "Maximum redirect count exceeded", false};
        case httplib::Error::Canceled: return {7, "Connection handling canceled", false};
        case httplib::Error::SSLConnection: return {8, "SSL connection failed", false};
        case httplib::Error::SSLLoadingCerts: return {9, "SSL certificate loading failed", false};
        case httplib::Error::SSLServerVerification: return {10, "SSL server verification failed", false};
        case httplib::Error::UnsupportedMultipartBoundaryChars:
            return {12, "Unsupported HTTP multipart boundary characters", false};
        case httplib::Error::Compression: return {13, "Compression failed", false};
        case httplib::Error::ConnectionTimeout: return {14, "Connection timed out", true};
        case httplib::Error::Success:
        case httplib::Error::Unknown:
        default: break;
    }
    return {1, "Unknown", false};
}

std::string attempt_count_text(int count) {
    return std::to_string(count) + (count == 1 ? " attempt" : " attempts");
}

std::string http_get_with_retries(httplib::Client& client, const std::string& path, std::uint64_t limit,
                                  const RetryWait& wait) {
    for (int attempt = 1;; ++attempt) {
        if (attempt < 1 || attempt > kHttpMaxAttempts) throw std::runtime_error("HTTP request retry state is invalid");

        std::string body;
        int status = 0;
        bool headers_seen = false;
        bool over_limit = false;
        std::uint64_t discarded = 0;
        std::string retry_after;

        httplib::Result result = client.Get(
            path,
            [&](const httplib::Response& response) {
                headers_seen = true;
                status = response.status;
                retry_after = response.get_header_value("Retry-After");
                if (status == 200) {
                    std::uint64_t declared = 0;
                    if (parse_content_length(response.get_header_value("Content-Length"), declared)) {
                        if (declared > limit) {
                            over_limit = true;
                            return false;
                        }
                        body.reserve(static_cast<std::size_t>(declared));
                    }
                }
                return true;
            },
            [&](const char* data, std::size_t size) {
                if (status != 200) {
                    discarded += size;
                    return discarded <= kMaxDiscardedBody;
                }
                if (size > limit - body.size()) {
                    over_limit = true;
                    return false;
                }
                body.append(data, size);
                return true;
            });

        std::string reason;
        bool retryable = false;
        if (result && result->status == 200) {
            if (body.size() > limit) throw std::runtime_error("HTTP response exceeds client limit");
            return body;
        }
        if (result || (headers_seen && status != 200 && !over_limit)) {
            // A status answer; its body was dropped (or cut short when it ran long).
            const int answer = result ? result->status : status;
            reason = "HTTP " + std::to_string(answer) + " for " + path;
            retryable = is_retryable_status(answer);
            status = answer;
        } else {
            const HttpTransportError error =
                over_limit ? payload_limit_error() : map_transport_error(static_cast<int>(result.error()));
            reason = "HTTP transport error for " + path + ": " + std::string(error.text) + " (code " +
                     std::to_string(error.code) + ")";
            retryable = error.retryable;
            status = 0;
        }

        if (!retryable || attempt == kHttpMaxAttempts) {
            throw std::runtime_error(reason + " after " + attempt_count_text(attempt));
        }
        std::chrono::milliseconds delay = kHttpBackoff[attempt - 1];
        std::chrono::milliseconds server_delay{};
        if (status == 429 && parse_retry_after(retry_after, server_delay)) delay = server_delay;
        if (wait) wait(delay);
        else wait_monotonic(delay);
    }
}

}  // namespace VekMP::Client
