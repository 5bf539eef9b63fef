#pragma once
// A message the devserver sends: its header for the type and size, fields put in by offset; and
// the read of a field of a received message.

#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/packet.hpp"

namespace VekMP::DevServer {

struct Message {
    std::vector<std::uint8_t> bytes;
    Message(MessageType type, std::size_t size) : bytes(size, 0) {
        const PacketHeader header = make_header(type);
        std::memcpy(bytes.data(), &header, sizeof header);
    }
    template <typename T>
    Message& put(std::size_t offset, T value) {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return *this;
    }
    Message& copy(std::size_t offset, const std::uint8_t* from, std::size_t size) {
        std::memcpy(bytes.data() + offset, from, size);
        return *this;
    }
};

template <typename T>
T get(const std::uint8_t* data, std::size_t offset) {
    T value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

}  // namespace VekMP::DevServer
