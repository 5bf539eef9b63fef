/*
 * Gives the tests a disposable directory, a bounded polling loop, and conversions between resource
 * events and the forms the tests send or compare. Events are built as encoded messages, which can
 * be decoded again, flattened to a line of text, or stripped of their header and turned into hex.
 * The encoded messages carry no frame length; a bare length prefix is made separately, so that a
 * test can announce a size that no body backs.
 */
#pragma once
// Shared helpers of the pipe tests: a private folder, waiting on a condition, messages.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/resource_event.hpp"

namespace PipeTest {

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/vek-bridge-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path, ignored);
    }
};

// Polls `step` and tests `done` until it holds or 10 seconds passed.
inline bool wait_for(const std::function<bool()>& done, const std::function<void()>& step = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // The step runs before the test in each round, so a condition that depends on polling sees
        // the result of this round's poll.
        if (step) step();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last test without another step, for a condition that came true during the final sleep.
    return done();
}

// The defaults describe an event that does not come from the server: no flags and sequence 0.
inline std::vector<std::uint8_t> event_bytes(const std::string& resource, const std::string& event,
                                             VekMP::ScriptValueList arguments = {}, std::uint16_t flags = 0,
                                             std::uint32_t sequence = 0) {
    VekMP::Net::ResourceEventMessage message;
    message.resource = resource;
    message.event = event;
    message.arguments = std::move(arguments);
    message.flags = flags;
    message.sequence = sequence;
    std::vector<std::uint8_t> bytes;
    VekMP::Net::encode_resource_event_message(message, bytes);
    return bytes;
}

inline VekMP::Net::ResourceEventMessage decode(const std::vector<std::uint8_t>& bytes) {
    VekMP::Net::ResourceEventMessage message;
    VekMP::Net::decode_resource_event_message(bytes.data(), bytes.size(), message);
    return message;
}

// A message as one line: "event arg..." for internal events, "resource:event arg..." otherwise.
inline std::string describe(const std::vector<std::uint8_t>& bytes) {
    const auto m = decode(bytes);
    std::string line = m.resource == "__vekmp_internal" ? m.event : m.resource + ":" + m.event;
    for (const auto& a : m.arguments) {
        // At most one of the three get_if calls matches; an argument of another type, such as a
        // double, adds nothing to the line. A chat event "say" with "hi" and 7 becomes "chat:say
        // hi 7".
        if (auto* b = std::get_if<bool>(&a)) line += *b ? " true" : " false";
        if (auto* i = std::get_if<std::int64_t>(&a)) line += " " + std::to_string(*i);
        if (auto* s = std::get_if<std::string>(&a)) line += " " + *s;
    }
    return line;
}

// The body (after the 7-byte header) of a server event, hex encoded, as the devserver's
// "message" control command takes it.
inline std::string server_event_body(const std::string& resource, const std::string& event,
                                     VekMP::ScriptValueList arguments, std::uint32_t sequence) {
    const auto bytes = event_bytes(resource, event, std::move(arguments), VekMP::Net::kResourceEventFromServer, sequence);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 7; i < bytes.size(); ++i) {
        // High half first, so the byte 0xAF becomes "af".
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 15]);
    }
    return hex;
}

inline std::vector<std::uint8_t> frame_of_length(std::uint32_t length) {
    std::vector<std::uint8_t> frame(4);
    // Lowest byte first: 65537 (0x00010001) becomes 01 00 01 00.
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    return frame;
}

}  // namespace PipeTest
