#pragma once
// One reading of the process clocks held on the game thread for a span of work (one remote
// player's step of a tick): a clock read is a system call on some machines, and every stamp of
// the span may share it. Outside a hold the functions read the clocks.

#include <cstdint>

namespace VekMP {

// The held monotonic milliseconds and tick count, or a fresh reading when none is held.
double held_monotonic_ms();
std::uint64_t held_tick_count_ms();

// Reads both clocks once and holds that reading for its lifetime; nested holds keep the outer one.
class HeldClockScope {
public:
    HeldClockScope();
    ~HeldClockScope();
    HeldClockScope(const HeldClockScope&) = delete;
    HeldClockScope& operator=(const HeldClockScope&) = delete;

private:
    bool outer_ = false;
};

}  // namespace VekMP
