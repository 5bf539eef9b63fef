#pragma once
// One reading of the process clocks held on the game thread for a span of work (one remote
// player's step of a tick): a clock read is a system call on some machines, and every stamp of
// the span may share it. Outside a hold the functions read the clocks.

#include <cstdint>

#include "platform/time/time.hpp"

namespace VekMP {

// The game thread's held reading. Inline readers: every stamp of a player's passes reads it (a
// few dozen a player and tick).
struct HeldClocks {
    bool held = false;
    double now_ms = 0.0;
    std::uint64_t tick_ms = 0;
};
extern constinit thread_local HeldClocks held_clocks;

// The held monotonic milliseconds and tick count, or a fresh reading when none is held.
inline double held_monotonic_ms() { return held_clocks.held ? held_clocks.now_ms : Platform::monotonic_ms(); }
inline std::uint64_t held_tick_count_ms() { return held_clocks.held ? held_clocks.tick_ms : Platform::tick_count_ms(); }

// Reads both clocks once and holds that reading for its lifetime; nested holds keep the outer one.
class HeldClockScope {
public:
    HeldClockScope() : outer_(!held_clocks.held) {
        if (outer_) hold();
    }
    ~HeldClockScope() {
        if (outer_) held_clocks.held = false;
    }
    HeldClockScope(const HeldClockScope&) = delete;
    HeldClockScope& operator=(const HeldClockScope&) = delete;

private:
    static void hold();
    bool outer_ = false;
};

}  // namespace VekMP
