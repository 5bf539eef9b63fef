// The raster threads' parallel loop: every index of every call runs exactly once, also when calls
// follow each other faster than the workers wake (a worker late from one call takes nothing of the
// next).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/internal.hpp"

using namespace VekMP::Gpu;

TEST(RasterThreads, EachIndexRunsOnceInBackToBackCalls) {
    set_raster_threads(8);
    std::vector<std::atomic<int>> runs(16);
    int wrong = 0;
    for (int call = 0; call < 5000 && wrong == 0; ++call) {
        const int n = 2 + call % 9;
        for (int i = 0; i < n; ++i) runs[std::size_t(i)].store(0);
        parallel_for(n, [&](int i) {
            // Long enough that the workers join in, short enough that they come late to the next call.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1 + i % 3);
            while (std::chrono::steady_clock::now() < until) {
            }
            runs[std::size_t(i)].fetch_add(1);
        });
        for (int i = 0; i < n; ++i) wrong += runs[std::size_t(i)].load() != 1;
    }
    EXPECT_EQ(wrong, 0);
    set_raster_threads(0);
}
