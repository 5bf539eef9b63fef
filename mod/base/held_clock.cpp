#include "mod/base/held_clock.hpp"

#include "platform/time/time.hpp"

namespace VekMP {
namespace {
struct HeldClocks {
    bool held = false;
    double now_ms = 0.0;
    std::uint64_t tick_ms = 0;
};
thread_local HeldClocks held_clocks;
}  // namespace

double held_monotonic_ms() { return held_clocks.held ? held_clocks.now_ms : Platform::monotonic_ms(); }
std::uint64_t held_tick_count_ms() { return held_clocks.held ? held_clocks.tick_ms : Platform::tick_count_ms(); }

HeldClockScope::HeldClockScope() : outer_(!held_clocks.held) {
    if (!outer_) return;
    const Platform::ClockReading reading = Platform::read_clocks();
    held_clocks.now_ms = reading.monotonic_ms;
    held_clocks.tick_ms = reading.tick_ms;
    held_clocks.held = true;
}

HeldClockScope::~HeldClockScope() {
    if (outer_) held_clocks.held = false;
}

}  // namespace VekMP
