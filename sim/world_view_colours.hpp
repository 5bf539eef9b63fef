// Colours of the game window's top-down picture (0xRRGGBB), apart so tests can find the markers.
#pragma once

#include <cstdint>

namespace VekSim {

struct WorldViewColours {
    static constexpr std::uint32_t kGround = 0x2f6090;  // the game's colour
    static constexpr std::uint32_t kLocal = 0xffd23c;   // the local pawn
    static constexpr std::uint32_t kOther = 0x3cc8ff;   // every other character
    static constexpr std::uint32_t kItem = 0x9cff6e;
    static constexpr std::uint32_t kDoor = 0xb07840;
    static constexpr std::uint32_t kMount = 0xd070ff;
    static constexpr std::uint32_t kLabel = 0xffffff;
};

}  // namespace VekSim
