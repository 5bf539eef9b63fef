#pragma once
// Reading and writing the packed little-endian fields of a message body by offset.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace VekMP::handlers {

template <typename T>
T get(const std::uint8_t* data, std::size_t offset) {
    T value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

template <typename T>
void put(std::uint8_t* data, std::size_t offset, T value) {
    std::memcpy(data + offset, &value, sizeof value);
}

inline std::uint16_t u16(const std::uint8_t* d, std::size_t o) { return get<std::uint16_t>(d, o); }
inline std::uint32_t u32(const std::uint8_t* d, std::size_t o) { return get<std::uint32_t>(d, o); }
inline std::uint64_t u64(const std::uint8_t* d, std::size_t o) { return get<std::uint64_t>(d, o); }
inline float f32(const std::uint8_t* d, std::size_t o) { return get<float>(d, o); }

inline bool finite3(const std::uint8_t* d, std::size_t o) {
    return std::isfinite(f32(d, o)) && std::isfinite(f32(d, o + 4)) && std::isfinite(f32(d, o + 8));
}

inline float clamp_or(float value, float low, float high, float fallback) {
    if (!std::isfinite(value)) return fallback;
    return value < low ? low : value > high ? high : value;
}

// ASCII text as a stage word.
inline std::u16string wide(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// Newer by serial-number arithmetic: (a - b) as a signed 32-bit value is positive.
inline bool serial_newer(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace VekMP::handlers
