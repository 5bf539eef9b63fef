// The nocked-arrow slot of a remote player's ranged presentation: the arrow shown on the bow
// before it leaves as a projectile.
#pragma once

#include <cstdint>
#include <string>

namespace VekMP {

struct NockedArrowSlot {
    void* visual_component = nullptr;  // engine component
    bool visible = false;
    std::uint32_t transitions = 0;  // shown <-> hidden changes
    std::int32_t bound_generation = 0;
    std::uint64_t bound_ms = 0;
    std::u16string status;
};

}  // namespace VekMP
