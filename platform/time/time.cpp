/*
 * Supplies the process's clock readings, taken from the system clocks or from a Clock that has
 * been put in their place. The readers load the shared pointer installed_clock once per call and
 * fall back to the system when it is null; raw_tick_count_ms skips that step. ScopedClock swaps
 * the pointer and later restores the earlier value, so nested scopes must end in reverse order and
 * the installed Clock must outlive its scope.
 */
#include "platform/time/time.hpp"

#include <atomic>
#include <ctime>

namespace VekMP::Platform {
namespace {

std::atomic<Clock*> installed_clock{nullptr};

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

std::uint64_t raw_tick_count_ms() {
    return static_cast<std::uint64_t>(monotonic_ns() / 1'000'000);
}

std::uint64_t tick_count_ms() {
    if (Clock* clock = installed_clock.load(std::memory_order_acquire)) return clock->tick_count_ms();
    return raw_tick_count_ms();
}

std::int64_t performance_counter() {
    if (Clock* clock = installed_clock.load(std::memory_order_acquire)) return clock->performance_counter();
    return monotonic_ns();
}

// Fixed even while a Clock is installed, so an installed Clock has to count in nanoseconds.
std::int64_t performance_frequency() { return 1'000'000'000; }

double monotonic_ms() {
    return static_cast<double>(performance_counter()) * 1000.0 /
           static_cast<double>(performance_frequency());
}

ClockReading read_clocks() {
    if (Clock* clock = installed_clock.load(std::memory_order_acquire)) {
        return {clock->tick_count_ms(), static_cast<double>(clock->performance_counter()) * 1000.0 /
                                            static_cast<double>(performance_frequency())};
    }
    // Both fields come from this one value and therefore agree: 1,234,567,890 ns gives tick 1234
    // and 1234.56789 ms.
    const std::int64_t ns = monotonic_ns();
    return {static_cast<std::uint64_t>(ns / 1'000'000), static_cast<double>(ns) * 1000.0 / static_cast<double>(performance_frequency())};
}

LocalTime local_time() {
    if (Clock* clock = installed_clock.load(std::memory_order_acquire)) return clock->local_time();
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    const std::time_t secs = ts.tv_sec;
    ::localtime_r(&secs, &tm);
    LocalTime out;
    // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
    out.year = static_cast<unsigned>(tm.tm_year + 1900);
    out.month = static_cast<unsigned>(tm.tm_mon + 1);
    out.day = static_cast<unsigned>(tm.tm_mday);
    out.hour = static_cast<unsigned>(tm.tm_hour);
    out.minute = static_cast<unsigned>(tm.tm_min);
    out.second = static_cast<unsigned>(tm.tm_sec);
    out.millisecond = static_cast<unsigned>(ts.tv_nsec / 1'000'000);
    return out;
}

ScopedClock::ScopedClock(Clock& clock)
    : previous_(installed_clock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { installed_clock.store(previous_, std::memory_order_release); }

}  // namespace VekMP::Platform
