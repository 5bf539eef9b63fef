#pragma once
// A server-link message for tests: the header of its type, fields put in by offset, and its bytes
// as hex for the devserver's control commands.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/packet.hpp"

namespace vektest {

struct TestMessage {
    std::vector<std::uint8_t> bytes;
    TestMessage(VekMP::MessageType type, std::size_t size) : bytes(size, 0) {
        const VekMP::PacketHeader header = VekMP::make_header(type);
        std::memcpy(bytes.data(), &header, sizeof header);
    }
    template <typename T>
    TestMessage& put(std::size_t offset, T value) {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return *this;
    }
    TestMessage& text(std::size_t offset, const std::string& value) {
        std::memcpy(bytes.data() + offset, value.data(), value.size());
        return *this;
    }
    // The bytes from `from` on, as hex.
    std::string hex(std::size_t from = 0) const {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (std::size_t i = from; i < bytes.size(); ++i) {
            out += digits[bytes[i] >> 4];
            out += digits[bytes[i] & 15];
        }
        return out;
    }
};

}  // namespace vektest
