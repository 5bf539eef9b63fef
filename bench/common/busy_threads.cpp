#include "bench/common/busy_threads.hpp"

#include <cstdint>

namespace VekBench {

void BusyThreads::start(int count) {
    stop();
    stop_ = false;
    for (int i = 0; i < count; ++i) {
        threads_.emplace_back([this, i] {
            // Integer work on registers and a small array: the processor stays busy without
            // sleeping or yielding, as a game's busy thread would.
            std::uint64_t x = 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(i);
            std::uint64_t table[64] = {};
            while (!stop_.load(std::memory_order_relaxed)) {
                for (int n = 0; n < 4096; ++n) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    table[x & 63] += x;
                }
                rounds_.fetch_add(1, std::memory_order_relaxed);
            }
            volatile std::uint64_t sink = table[0] + table[63];
            (void)sink;
        });
    }
}

void BusyThreads::stop() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

}  // namespace VekBench
