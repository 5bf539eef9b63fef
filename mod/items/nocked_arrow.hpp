// The nocked-arrow slot of a remote player's ranged presentation: the arrow shown on the bow
// before it leaves as a projectile, and in the right hand while the next one is drawn.
#pragma once

#include <cstdint>
#include <string>

namespace VekMP {

struct NockedArrowSlot {
    void* visual_component = nullptr;  // engine component (a static mesh component of the proxy)
    std::uint64_t handle = 0;          // its weak handle
    void* parent = nullptr;            // the bow component or the character mesh it is attached to
    bool visible = false;
    std::uint8_t placement = 0;     // 0 hidden, 1 on the bow string, 2 in the right hand
    std::uint32_t transitions = 0;  // shown <-> hidden and placement changes
    std::int32_t bound_generation = 0;  // identity mesh generation at the attach
    std::uint64_t bound_ms = 0;
    double retry_ms = 0;  // now_ms
    bool available = false;
    std::uint32_t fallbacks = 0, failures = 0;
    std::u16string status;
};

}  // namespace VekMP
