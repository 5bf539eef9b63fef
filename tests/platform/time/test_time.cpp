/*
 * Compares the real clocks with each other and with the C library, then puts a fake clock in their
 * place for the length of a scope.
 */
#include "platform/time/time.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace VekMP::Platform;

TEST(PlatformTime, RealClocksMoveForwardAndAgree) {
    const std::uint64_t t0 = tick_count_ms();
    const std::int64_t c0 = performance_counter();
    // A pause of 3 ms, checked against 2 ms because whole-millisecond ticks can lose part of one.
    // The counter runs in nanoseconds, so its bound is 2,000,000.
    timespec pause{0, 3'000'000};
    ::nanosleep(&pause, nullptr);
    const std::uint64_t t1 = tick_count_ms();
    const std::int64_t c1 = performance_counter();
    EXPECT_GE(t1, t0 + 2);
    EXPECT_GE(c1 - c0, 2'000'000);
    EXPECT_EQ(performance_frequency(), 1'000'000'000);
    EXPECT_NEAR(monotonic_ms(), static_cast<double>(tick_count_ms()), 2.0);
    EXPECT_LE(raw_tick_count_ms() - tick_count_ms(), 1u);
    // Both clocks of one reading: the tick count is the whole milliseconds of the monotonic one.
    const ClockReading r = read_clocks();
    EXPECT_EQ(r.tick_ms, static_cast<std::uint64_t>(r.monotonic_ms));
    EXPECT_GE(r.tick_ms, t1);
}

TEST(PlatformTime, LocalTimeMatchesLocaltime) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    const LocalTime lt = local_time();
    // tm_year counts from 1900: 124 stands for 2024.
    EXPECT_EQ(lt.year, static_cast<unsigned>(tm.tm_year + 1900));
    EXPECT_GE(lt.month, 1u);
    EXPECT_LE(lt.month, 12u);
    EXPECT_LT(lt.millisecond, 1000u);
}

TEST(PlatformTime, FakeClockIsInstalledAndRemoved) {
    FakeClock fake;
    fake.tick_ms = 42;
    {
        ScopedClock scope(fake);
        EXPECT_EQ(tick_count_ms(), 42u);
        fake.advance_ms(8);
        EXPECT_EQ(tick_count_ms(), 50u);
        EXPECT_EQ(local_time().year, 2024u);
        // advance_ms moves both fake clocks by 8: ticks from 42 to 50, the monotonic one from 1000
        // to 1008. Setting tick_ms alone left the latter untouched.
        EXPECT_DOUBLE_EQ(monotonic_ms(), 1008.0);
        const ClockReading r = read_clocks();
        EXPECT_EQ(r.tick_ms, 50u);
        EXPECT_DOUBLE_EQ(r.monotonic_ms, 1008.0);
        // The raw clock ignores the fake one.
        EXPECT_GT(raw_tick_count_ms(), 50u);
    }
    EXPECT_NE(tick_count_ms(), 50u);
}
