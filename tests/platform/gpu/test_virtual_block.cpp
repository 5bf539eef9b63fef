// The sub-allocator of byte ranges: placement, alignment, merging, stale handles, and a random
// workload checked against a model of the block.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/gpu/gpu.hpp"

using namespace VekMP::Gpu;

namespace {

// The block hands out the handle and offset; size is what the test asked for, kept so that ranges
// can be compared later.
struct Allocation {
    VirtualAllocation handle;
    std::uint64_t offset = 0, size = 0;
};

bool allocate(VirtualBlock& b, std::uint64_t size, std::uint64_t alignment, Allocation& out) {
    out.size = size;
    return !failed(b.allocate(size, alignment, out.handle, out.offset));
}

TEST(VirtualBlock, FillsExactlyAndMergesOnFree) {
    VirtualBlock b(1024);
    Allocation a[4];
    for (auto& x : a) ASSERT_TRUE(allocate(b, 256, 1, x));
    Allocation extra;
    // Four times 256 fills all 1024 bytes, so even one more byte must be refused.
    EXPECT_FALSE(allocate(b, 1, 1, extra));
    EXPECT_EQ(b.free_bytes(), 0u);
    EXPECT_EQ(b.allocation_count(), 4u);
    // Freeing two neighbours makes room for one range of both sizes.
    b.free(a[1].handle);
    b.free(a[2].handle);
    Allocation big;
    ASSERT_TRUE(allocate(b, 512, 1, big));
    // Only the merged hole at 256 to 767 can hold 512 bytes, as the first and last quarters are
    // still taken.
    EXPECT_EQ(big.offset, 256u);
    b.free(big.handle);
    b.free(a[0].handle);
    b.free(a[3].handle);
    EXPECT_EQ(b.free_bytes(), 1024u);
    // The middle range was freed first, then its left and right neighbours, so merging has to work
    // in both directions for the whole block to fit again.
    ASSERT_TRUE(allocate(b, 1024, 1, big));
    EXPECT_EQ(big.offset, 0u);
}

TEST(VirtualBlock, AlignedRangesFitEvenWhenTheBlockIsTight) {
    // Four 1 MiB textures at 64 KiB alignment fill a 4 MiB heap exactly.
    VirtualBlock b(4u << 20);
    Allocation t[4];
    for (auto& x : t) {
        ASSERT_TRUE(allocate(b, 1u << 20, 64u << 10, x));
        EXPECT_EQ(x.offset % (64u << 10), 0u);
    }
    EXPECT_EQ(b.free_bytes(), 0u);
    // An alignment gap stays free and usable.
    VirtualBlock g(1024);
    Allocation small, aligned, gap;
    ASSERT_TRUE(allocate(g, 8, 1, small));
    ASSERT_TRUE(allocate(g, 256, 256, aligned));
    // The small range ends at 8 and the next multiple of 256 is 256, which leaves 248 free bytes
    // between them.
    EXPECT_EQ(aligned.offset, 256u);
    EXPECT_EQ(g.free_bytes(), 1024u - 8 - 256);
    ASSERT_TRUE(allocate(g, 200, 1, gap));
    // 200 bytes would also fit behind the aligned range, at 512; ending by 256 shows that the gap
    // was used.
    EXPECT_LT(gap.offset + gap.size, 257u);
}

TEST(VirtualBlock, StaleOrUnknownHandlesAreIgnored) {
    VirtualBlock b(512);
    Allocation a, c;
    ASSERT_TRUE(allocate(b, 128, 1, a));
    b.free(a.handle);
    ASSERT_TRUE(allocate(b, 128, 1, c));  // may reuse the same record
    b.free(a.handle);                     // the old handle must not free the new range
    EXPECT_EQ(b.allocation_count(), 1u);
    EXPECT_EQ(b.free_bytes(), 384u);
    b.free(VirtualAllocation{0});
    b.free(VirtualAllocation{999999});
    EXPECT_EQ(b.allocation_count(), 1u);
    EXPECT_FALSE(allocate(b, 0, 1, a));
    EXPECT_FALSE(allocate(b, 1024, 1, a));
}

// The map mirrors the block's live ranges by offset. The fixed seed keeps the random numbers the
// same from run to run, so a failure can be repeated.
TEST(VirtualBlock, RandomWorkloadNeverOverlapsAndAccountsEveryByte) {
    VirtualBlock b(1u << 20);
    std::mt19937 rng(7);
    std::map<std::uint64_t, Allocation> live;  // by offset
    std::uint64_t used = 0;
    for (int step = 0; step < 20000; ++step) {
        // About two steps in three allocate. An empty map must allocate, since the other branch
        // takes a remainder by its size.
        if (live.empty() || rng() % 3) {
            const std::uint64_t size = 1 + rng() % (rng() % 8 ? 512 : 20000);
            const std::uint64_t alignment = std::uint64_t(1) << (rng() % 9);
            Allocation a;
            // A full or fragmented block may refuse; the model then stays as it was.
            if (!allocate(b, size, alignment, a)) continue;
            ASSERT_EQ(a.offset % alignment, 0u);
            ASSERT_LE(a.offset + size, b.size());
            // The live ranges do not overlap each other, so comparing with the nearest one on each
            // side is enough. A range at an offset already in use is found as next and fails,
            // because sizes are at least 1.
            auto next = live.lower_bound(a.offset);
            if (next != live.end()) {
                ASSERT_LE(a.offset + size, next->first);
            }
            if (next != live.begin()) {
                ASSERT_LE(std::prev(next)->first + std::prev(next)->second.size, a.offset);
            }
            live[a.offset] = a;
            used += size;
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            b.free(it->second.handle);
            used -= it->second.size;
            live.erase(it);
        }
        // Only requested sizes count as used; bytes skipped for alignment must stay free.
        ASSERT_EQ(b.used_bytes(), used);
        ASSERT_EQ(b.allocation_count(), live.size());
    }
    for (auto& [offset, a] : live) b.free(a.handle);
    Allocation whole;
    // This succeeds only if all the freed pieces have merged back into one range.
    EXPECT_TRUE(allocate(b, b.size(), 1, whole));
}

}  // namespace
