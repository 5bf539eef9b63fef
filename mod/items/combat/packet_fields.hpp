#pragma once
// A little-endian field of a received message at a byte offset (the messages are packed records).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace VekMP {

template <class T>
T packet_field(const std::uint8_t* packet, std::size_t offset) {
    T value;
    std::memcpy(&value, packet + offset, sizeof value);
    return value;
}

}  // namespace VekMP
