#pragma once
// Clocks of the process: the millisecond tick count (the system's monotonic clock), the
// high-resolution performance counter and the local wall-clock time. Tests install a fake clock.

#include <cstdint>

namespace VekMP::Platform {

struct LocalTime {
    unsigned year = 0;
    unsigned month = 0;  // 1..12
    unsigned day = 0;    // 1..31
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    unsigned millisecond = 0;
};

// Milliseconds since an arbitrary fixed point (CLOCK_MONOTONIC), never going back.
std::uint64_t tick_count_ms();

// The performance counter and its ticks per second (nanoseconds of CLOCK_MONOTONIC).
std::int64_t performance_counter();
std::int64_t performance_frequency();

// Monotonic milliseconds with sub-millisecond resolution from the performance counter.
double monotonic_ms();

// The tick count and the monotonic milliseconds of one reading (one clock read instead of two).
struct ClockReading {
    std::uint64_t tick_ms = 0;
    double monotonic_ms = 0.0;
};
ClockReading read_clocks();

// The current local time (localtime_r).
LocalTime local_time();

// The clock the functions above read. A test installs its own with ScopedClock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint64_t tick_count_ms() = 0;
    virtual std::int64_t performance_counter() = 0;
    virtual LocalTime local_time() = 0;
};

// A settable clock for tests.
class FakeClock final : public Clock {
public:
    std::uint64_t tick_ms = 1000;
    std::int64_t counter_ns = 1'000'000'000;
    LocalTime now{2024, 1, 2, 3, 4, 5, 6};

    std::uint64_t tick_count_ms() override { return tick_ms; }
    std::int64_t performance_counter() override { return counter_ns; }
    LocalTime local_time() override { return now; }
    void advance_ms(std::uint64_t ms) {
        tick_ms += ms;
        counter_ns += static_cast<std::int64_t>(ms) * 1'000'000;
    }
};

// Installs a clock for the lifetime of the object (not nestable across threads; tests only).
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

// Reads CLOCK_MONOTONIC directly, ignoring any installed clock; async-signal-safe.
std::uint64_t raw_tick_count_ms();

}  // namespace VekMP::Platform
