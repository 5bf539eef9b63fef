#pragma once
// A packed little-endian field of a wire record at a byte offset, read or written whole (the
// records are packed, so a field may be unaligned).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace VekMP {

template <class T>
T read_le(const std::uint8_t* data, std::size_t offset) {
    T value{};
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

template <class T>
void write_le(std::uint8_t* data, std::size_t offset, T value) {
    std::memcpy(data + offset, &value, sizeof value);
}

}  // namespace VekMP
