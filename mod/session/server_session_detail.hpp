#pragma once
// Helpers shared by the session's own source files.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace VekMP::session_detail {

// A value of type T read from unaligned message bytes at the offset.
template <typename T>
T read_at(const std::uint8_t* data, std::size_t offset) {
    T value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

}  // namespace VekMP::session_detail
