/*
 * Reads both clocks together and stores them per thread, so a hold never affects another thread's
 * stamps.
 */
#include "mod/base/held_clock.hpp"

namespace VekMP {

constinit thread_local HeldClocks held_clocks;

void HeldClockScope::hold() {
    const Platform::ClockReading reading = Platform::read_clocks();
    held_clocks.now_ms = reading.monotonic_ms;
    held_clocks.tick_ms = reading.tick_ms;
    held_clocks.held = true;
}

}  // namespace VekMP
