#pragma once
// Gates between data received from the game server and the code that shows or applies it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace VekMP {

// UTF-16 text of 1..256 bytes of strictly valid UTF-8 that give 1..256 UTF-16 units, none below
// U+0020 and none equal to U+007F; none otherwise (no replacement characters).
std::optional<std::u16string> utf8_to_printable_wide(const void* bytes, std::size_t size);
inline std::optional<std::u16string> utf8_to_printable_wide(std::string_view text) {
    return utf8_to_printable_wide(text.data(), text.size());
}

// One observation of a rider and its mount, as carried in the first 30 arguments of the mount
// sync events.
struct MountPoseSample {
    std::uint64_t id = 0;        // grant id of the observed mount
    std::uint64_t revision = 0;  // observation counter
    std::uint8_t phase = 0;      // 0 none, 1 mounting, 2 riding, 3 dismounting, 4 petting
    std::uint8_t locomotion = 0; // 0 idle, 1 walk, 2 run, 3 sprint, 4 falling, 5 swimming
    // 0-2 mount location, 3-5 mount rotation, 6-8 rider offset, 9-11 rider rotation,
    // 12-14 mesh relative location, 15-17 mesh relative rotation,
    // 18-20 root relative location, 21-23 root relative rotation.
    std::array<double, 24> pose{};
    double clock = 0.0;          // seconds
    std::uint8_t variant = 0;    // montage variant
    bool valid = false;          // set only by a successful parse
};

// Range checks of a received mount state: ids 1..2^63-1, phase <= 4, locomotion <= 5, variant
// <= 3 in phase 4 else <= 2, clock finite in 0..4294967295, every pose value finite and within
// its bound.
bool validate_mount_sync_state(const MountPoseSample& sample);

}  // namespace VekMP
