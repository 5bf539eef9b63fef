/*
 * Fetches a path over plain HTTP GET with libcurl, streaming the body of a 200 answer into a sink
 * and retrying failures that may pass. A session owns one easy handle and one multi handle; a
 * request drives them, one attempt at a time, through start_attempt, poll and end_attempt. The
 * callbacks leave what they saw in HttpAttempt, and settle_failed_attempt reads it to choose
 * between throwing and waiting for the next attempt. Because attempts share the session's easy
 * handle, a session serves one request at a time and must outlive it.
 */
#include "runtime/core/http_download.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace VekMP::Client {

// State of one attempt, shared with libcurl's callbacks.
struct HttpAttempt {
    CURL* curl = nullptr;
    std::uint64_t limit = 0;
    const HttpBodySink* sink = nullptr;
    std::size_t header_bytes = 0;
    bool headers_done = false;
    // Stays 0 until a final response's headers end or its body begins; settle_failed_attempt takes
    // 0 as no answer.
    int status = 0;
    std::string retry_after;
    bool retry_after_seen = false;  // the first Retry-After of a response is the one read
    bool over_limit = false;
    bool header_overflow = false;
    bool sink_refused = false;
    std::uint64_t received = 0;
    std::uint64_t discarded = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of a non-200 body read (and dropped) before the connection is given up.
constexpr std::uint64_t kMaxDiscardedBody = 64 * 1024;
constexpr long kReceiveBufferBytes = 256 * 1024;

bool is_retryable_status(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// Refuses signs, spaces and empty text, and leaves `out` untouched on failure. The digit cap
// stands in for an overflow check: the 19 digits on_header allows reach at most
// 9999999999999999999, which still fits 64 bits.
bool parse_decimal(std::string_view text, std::size_t max_digits, std::uint64_t& out) {
    if (text.empty() || text.size() > max_digits) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = value;
    return true;
}

// A Retry-After of 1..60 plain decimal seconds; anything else is ignored.
bool parse_retry_after(const std::string& text, std::chrono::milliseconds& out) {
    std::uint64_t value = 0;
    if (!parse_decimal(text, 10, value) || value < 1 || value > 60) return false;
    out = std::chrono::seconds(value);
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // libcurl hands over header lines with their line ending, so CR and LF go too; the blank line
    // that ends the headers becomes empty.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

bool header_named(std::string_view line, std::string_view name, std::string_view& value) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Setting bit 0x20 lowers ASCII letters and leaves the hyphen as it is, so "retry-after"
        // matches "Retry-After".
        const char a = static_cast<char>(line[i] | 0x20);
        const char b = static_cast<char>(name[i] | 0x20);
        if (a != b) return false;
    }
    value = trim(line.substr(name.size() + 1));
    return true;
}

// Called by libcurl once per header line. Returning anything but the line's size makes libcurl
// abort with a write error, so a flag is set before each return of 0 to keep the real cause.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& a = *static_cast<HttpAttempt*>(user);
    const std::size_t n = size * count;
    a.header_bytes += n;
    if (a.header_bytes > kHttpMaxHeaderBytes) {
        a.header_overflow = true;
        return 0;
    }
    const std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {  // a new response (after an interim 1xx one)
        a.headers_done = false;
        a.status = 0;
        a.retry_after.clear();
        a.retry_after_seen = false;
        return n;
    }
    std::string_view value;
    if (header_named(line, "Retry-After", value)) {
        // Cut to 32 characters to bound what is kept; parse_retry_after refuses more than 10
        // digits, so the cut cannot turn a long number into a valid one.
        if (!a.retry_after_seen) a.retry_after.assign(value.substr(0, 32));
        a.retry_after_seen = true;
    } else if (header_named(line, "Content-Length", value)) {
        long code = 0;
        curl_easy_getinfo(a.curl, CURLINFO_RESPONSE_CODE, &code);
        std::uint64_t declared = 0;
        if (code == 200 && parse_decimal(value, 19, declared) && declared > a.limit) {
            a.over_limit = true;
            return 0;
        }
    } else if (trim(line).empty()) {
        long code = 0;
        curl_easy_getinfo(a.curl, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) {
            a.headers_done = true;
            a.status = static_cast<int>(code);
        }
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& a = *static_cast<HttpAttempt*>(user);
    const std::size_t n = size * count;
    if (a.status == 0) {
        long code = 0;
        curl_easy_getinfo(a.curl, CURLINFO_RESPONSE_CODE, &code);
        a.status = static_cast<int>(code);
        a.headers_done = true;
    }
    if (a.status != 200) {
        a.discarded += n;
        // Returning 0 past 64 KiB cuts the transfer short. The status is already stored, so
        // settle_failed_attempt still reports it rather than the write error.
        return a.discarded <= kMaxDiscardedBody ? n : 0;
    }
    // Since `received` never exceeds `limit`, the subtraction cannot wrap, whereas adding `n`
    // first might. With a limit of 100 and 90 received, a block of 10 passes and one of 11 is
    // refused whole.
    if (n > a.limit - a.received) {
        a.over_limit = true;
        return 0;
    }
    a.received += n;
    if (a.sink->data && !a.sink->data(data, n)) {
        a.sink_refused = true;
        return 0;
    }
    return n;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void wait_monotonic(std::chrono::milliseconds delay) {
    const Clock::time_point now = Clock::now();
    Clock::time_point deadline = Clock::time_point::max();
    if (delay.count() <= 0) return;
    if (std::chrono::duration_cast<Clock::duration>(delay) < Clock::time_point::max() - now) {
        deadline = now + std::chrono::duration_cast<Clock::duration>(delay);
    }
    while (Clock::now() < deadline) std::this_thread::sleep_until(deadline);
}

// Allows the time `body_limit` bytes take at deadline_bytes_per_second, on top of the base. Whole
// seconds and the remainder are converted apart to keep the fraction: 2500 bytes at 1000 per
// second give 2000 + 500 ms. The body part is capped at 24 hours, and the rate is at least 1 to
// avoid dividing by zero.
std::chrono::milliseconds HttpTimeouts::deadline_for(std::uint64_t body_limit) const {
    const std::uint64_t rate = std::max<std::uint64_t>(deadline_bytes_per_second, 1);
    const std::uint64_t body_ms =
        std::min<std::uint64_t>(body_limit / rate * 1000 + (body_limit % rate) * 1000 / rate, std::uint64_t{24} * 3600 * 1000);
    return deadline_base + std::chrono::milliseconds(body_ms);
}

HttpSession::HttpSession(std::string base_url, HttpTimeouts timeouts)
    : base_url_(std::move(base_url)), timeouts_(timeouts) {
    global_init();
    CURL* curl = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (curl == nullptr || multi == nullptr) {
        // The destructor does not run when a constructor throws, so whichever handle was made is
        // freed here; both cleanup calls accept null.
        curl_easy_cleanup(curl);
        curl_multi_cleanup(multi);
        throw std::runtime_error("HTTP client could not be created");
    }
    handle_ = curl;
    driver_ = multi;
}

HttpSession::~HttpSession() {
    curl_multi_cleanup(static_cast<CURLM*>(driver_));
    curl_easy_cleanup(static_cast<CURL*>(handle_));
}

HttpTransportError payload_limit_error() { return {20, "Exceeded maximum payload size", false}; }

// `connected` matters for time-outs alone. Codes without a case, among them the write error a
// callback causes, become a non-retryable 1; settle_failed_attempt replaces that with the cause
// the callback noted.
HttpTransportError map_transport_error(int curl_code, bool connected) {
    switch (static_cast<CURLcode>(curl_code)) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return {2, "Could not establish connection", true};
        case CURLE_INTERFACE_FAILED: return {3, "Failed to bind IP address", false};
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING: return {4, "Failed to read connection", true};
        case CURLE_OUT_OF_MEMORY:  // also a header line longer than the library takes
            return {4, "Failed to read connection", false};
        case CURLE_SEND_ERROR: return {5, "Failed to write connection", true};
        case CURLE_TOO_MANY_REDIRECTS: return {6, "Maximum redirect count exceeded", false};
        case CURLE_ABORTED_BY_CALLBACK: return {7, "Connection handling canceled", false};
        case CURLE_SSL_CONNECT_ERROR: return {8, "SSL connection failed", false};
        case CURLE_SSL_CERTPROBLEM: return {9, "SSL certificate loading failed", false};
        case CURLE_PEER_FAILED_VERIFICATION: return {10, "SSL server verification failed", false};
        case CURLE_FILESIZE_EXCEEDED: return payload_limit_error();
        case CURLE_OPERATION_TIMEDOUT:
            // Stalled or over its deadline: while connecting a connection time-out, afterwards a
            // failed read.
            return connected ? HttpTransportError{4, "Failed to read connection", true}
                             : HttpTransportError{14, "Connection timed out", true};
        default: break;
    }
    return {1, "Unknown", false};
}

std::string attempt_count_text(int count) {
    return std::to_string(count) + (count == 1 ? " attempt" : " attempts");
}

HttpRequest::HttpRequest(HttpSession& session, std::string path, std::uint64_t limit, const HttpBodySink& sink,
                         RetryWait wait, std::optional<Clock::time_point> not_after)
    : session_(session), path_(std::move(path)), limit_(limit), sink_(sink), wait_(std::move(wait)),
      not_after_(not_after), attempt_(std::make_unique<HttpAttempt>()) {
    start_attempt();
}

HttpRequest::~HttpRequest() {
    if (in_flight_) curl_multi_remove_handle(static_cast<CURLM*>(session_.driver()), static_cast<CURL*>(session_.handle()));
}

void HttpRequest::start_attempt() {
    ++number_;
    if (number_ < 1 || number_ > kHttpMaxAttempts) throw std::runtime_error("HTTP request retry state is invalid");
    CURL* curl = static_cast<CURL*>(session_.handle());
    const std::string url = session_.base_url() + path_;
    const HttpTimeouts& limits = session_.timeouts();
    std::chrono::milliseconds deadline = limits.deadline_for(limit_);
    if (not_after_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*not_after_ - Clock::now());
        // libcurl reads a time-out of 0 as no limit, so a moment already past, or less than 1 ms
        // away, becomes 1 ms.
        deadline = std::min(deadline, std::max(left, std::chrono::milliseconds(1)));
    }
    HttpAttempt& a = *attempt_;
    // Wipes the flags, counts and Retry-After of the previous attempt. The object keeps its
    // address, which the callbacks get below.
    a = HttpAttempt();
    a.curl = curl;
    a.limit = limit_;
    a.sink = &sink_;
    // Runs for every attempt, so a sink can drop the partial body of the one before.
    if (sink_.begin) sink_.begin();

    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // straight to the server, whatever the environment says
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP09_ALLOWED, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a);
    const CURLMcode added = curl_multi_add_handle(static_cast<CURLM*>(session_.driver()), curl);
    in_flight_ = added == CURLM_OK;
    // A failed add leaves nothing in flight, so poll() reports the end at once and this code,
    // which is not retryable, makes the request throw.
    result_ = in_flight_ ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

// Takes the code by value because the message it comes from is no longer valid once the handle is
// removed. The easy handle keeps its transfer details, which settle_failed_attempt reads
// afterwards.
void HttpRequest::end_attempt(int curl_code) {
    curl_multi_remove_handle(static_cast<CURLM*>(session_.driver()), static_cast<CURL*>(session_.handle()));
    in_flight_ = false;
    result_ = curl_code;
}

// Advances the transfer without blocking. True means that the attempt has ended, well or badly;
// succeeded() tells which.
bool HttpRequest::poll() {
    if (!in_flight_) return true;
    CURLM* multi = static_cast<CURLM*>(session_.driver());
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
        end_attempt(CURLE_OUT_OF_MEMORY);
        return true;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
            end_attempt(message->data.result);
            return true;
        }
    }
    return false;
}

bool HttpRequest::succeeded() const {
    return !in_flight_ && result_ == CURLE_OK && attempt_->status == 200 && !attempt_->sink_refused;
}

void HttpRequest::finish() {
    CURLM* multi = static_cast<CURLM*>(session_.driver());
    for (;;) {
        while (!poll()) {
            long timeout_ms = -1;
            curl_multi_timeout(multi, &timeout_ms);
            // A value of -1 means libcurl has no timer set. The wait is capped at one second and
            // ends sooner on socket activity.
            if (timeout_ms < 0 || timeout_ms > 1000) timeout_ms = 1000;
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout_ms), nullptr);
        }
        if (succeeded()) return;
        settle_failed_attempt();
        start_attempt();
    }
}

void HttpRequest::settle_failed_attempt() {
    const HttpAttempt& a = *attempt_;
    CURL* curl = static_cast<CURL*>(session_.handle());
    if (a.sink_refused) {
        throw std::runtime_error(sink_.failure ? sink_.failure() : "HTTP response could not be stored");
    }
    const auto code = static_cast<CURLcode>(result_);
    std::string reason;
    bool retryable = false;
    int status = a.status;
    // A status counts even when the transfer broke after the headers: a 503 with a 100 KiB page is
    // cut off by on_body, yet is reported as HTTP 503 and retried.
    if ((code == CURLE_OK || a.headers_done) && status != 200 && status != 0 && !a.over_limit) {
        // A status answer; its body was dropped (or cut short when it ran long).
        reason = "HTTP " + std::to_string(status) + " for " + path_;
        retryable = is_retryable_status(status);
    } else {
        curl_off_t request_sent_us = 0;
        curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &request_sent_us);
        // A time-out after the request went out, or after header bytes came in, counts as a failed
        // read rather than a failed connection.
        HttpTransportError error = map_transport_error(static_cast<int>(code), request_sent_us > 0 || a.header_bytes > 0);
        if (a.over_limit) error = payload_limit_error();
        if (a.header_overflow) error = {4, "Failed to read connection", false};
        reason = "HTTP transport error for " + path_ + ": " + std::string(error.text) + " (code " +
                 std::to_string(error.code) + ")";
        retryable = error.retryable;
        status = 0;
    }

    if (!retryable || number_ == kHttpMaxAttempts) {
        throw std::runtime_error(reason + " after " + attempt_count_text(number_));
    }
    // The first failure uses entry 0. The check above has already thrown on the last attempt, so
    // the index stays at most kHttpMaxAttempts - 2.
    std::chrono::milliseconds delay = kHttpBackoff[number_ - 1];
    std::chrono::milliseconds server_delay{};
    // Retry-After counts for 429 alone; a 503 that sends one still gets the fixed backoff.
    if (status == 429 && parse_retry_after(a.retry_after, server_delay)) delay = server_delay;
    // Gives up now rather than sleep until a point where no time would be left for the attempt.
    if (not_after_ && Clock::now() + delay >= *not_after_) {
        throw std::runtime_error(reason + " after " + attempt_count_text(number_));
    }
    if (wait_) wait_(delay);
    else wait_monotonic(delay);
}

void http_get_streamed(HttpSession& session, const std::string& path, std::uint64_t limit, const HttpBodySink& sink,
                       const RetryWait& wait, std::optional<Clock::time_point> not_after) {
    HttpRequest(session, path, limit, sink, wait, not_after).finish();
}

// Captures `body` by reference, so it must outlive the sink. Clearing in `begin` keeps a retried
// download from being appended to a partial one.
HttpBodySink body_into(std::string& body) {
    HttpBodySink sink;
    sink.begin = [&body] { body.clear(); };
    sink.data = [&body](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
    };
    return sink;
}

std::string http_get_with_retries(HttpSession& session, const std::string& path, std::uint64_t limit,
                                  const RetryWait& wait, std::optional<Clock::time_point> not_after) {
    std::string body;
    http_get_streamed(session, path, limit, body_into(body), wait, not_after);
    return body;
}

}  // namespace VekMP::Client
