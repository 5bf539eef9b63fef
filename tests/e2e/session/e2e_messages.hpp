#pragma once
// Messages put together by field offset for the devserver's control commands ("send", "message").

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/packet.hpp"

namespace VekE2E {

// A message with its header; fields are put in by offset; as hex for the control port.
struct Msg {
    std::vector<std::uint8_t> b;
    Msg(VekMP::MessageType type, std::size_t size) : b(size, 0) {
        const VekMP::PacketHeader h = VekMP::make_header(type);
        std::memcpy(b.data(), &h, sizeof h);
    }
    template <typename T>
    Msg& put(std::size_t offset, T value) {
        std::memcpy(b.data() + offset, &value, sizeof value);
        return *this;
    }
    Msg& text(std::size_t offset, const std::string& value) {
        std::memcpy(b.data() + offset, value.data(), value.size());
        return *this;
    }
    std::string hex(std::size_t from = 0) const {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (std::size_t i = from; i < b.size(); ++i) {
            out += digits[b[i] >> 4];
            out += digits[b[i] & 15];
        }
        return out;
    }
};

}  // namespace VekE2E
