#include "bench/common/busy_threads.hpp"

#include <cstdint>
#include <vector>

namespace VekBench {

void BusyThreads::start(int count) {
    stop();
    stop_ = false;
    for (int i = 0; i < count; ++i) {
        threads_.emplace_back([this, i] {
            // Integer work and writes all over 4 MiB of its own: the processor stays busy without
            // sleeping or yielding and the caches are shared with it, as with a game's busy thread.
            constexpr std::size_t kWords = 4 * 1024 * 1024 / sizeof(std::uint64_t);
            std::vector<std::uint64_t> table(kWords, 1);
            std::uint64_t x = 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(i);
            while (!stop_.load(std::memory_order_relaxed)) {
                for (int n = 0; n < 4096; ++n) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    table[x & (kWords - 1)] += x;
                }
                rounds_.fetch_add(1, std::memory_order_relaxed);
            }
            volatile std::uint64_t sink = table[0] + table[kWords - 1];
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
