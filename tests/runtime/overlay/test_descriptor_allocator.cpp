// The descriptor heap's offset allocator: a range is never smaller than asked, a second free of the
// same allocation changes nothing, and it keeps no more records than its limit.
#include <gtest/gtest.h>

#include "runtime/overlay/renderer/descriptor_allocator.hpp"

namespace {

using VekMP::Render::DescriptorOffsetAllocator;

TEST(DescriptorOffsetAllocator, RangesAreNeverSmallerThanAsked) {
    DescriptorOffsetAllocator heap(1000);
    const auto a = heap.allocate(16);
    const auto b = heap.allocate(1);
    ASSERT_EQ(a.offset, 0u);
    ASSERT_EQ(b.offset, 16u);
    heap.free(a);  // a free range of 16 at 0, filed in the bin of 16
    // 17 does not fit there; the bin search rounds up and takes the rest after b.
    const auto c = heap.allocate(17);
    ASSERT_NE(c.offset, DescriptorOffsetAllocator::kNoSpace);
    EXPECT_GE(c.offset, 17u);
    EXPECT_LE(c.offset + 17, 1000u);
    EXPECT_GT(DescriptorOffsetAllocator::bin_round_up(17), DescriptorOffsetAllocator::bin_round_down(17));
    EXPECT_EQ(DescriptorOffsetAllocator::bin_round_up(16), DescriptorOffsetAllocator::bin_round_down(16));
}

TEST(DescriptorOffsetAllocator, ASecondFreeOfTheSameAllocationIsIgnored) {
    DescriptorOffsetAllocator heap(1000);
    const auto a = heap.allocate(100);
    const auto b = heap.allocate(100);
    heap.free(a);
    EXPECT_EQ(heap.free_bytes(), 900u);
    heap.free(a);
    EXPECT_EQ(heap.free_bytes(), 900u);
    // The range is handed out once: two allocations of its size do not share it.
    const auto c = heap.allocate(100);
    const auto d = heap.allocate(100);
    EXPECT_NE(c.offset, d.offset);
    const std::uint32_t offsets[] = {b.offset, c.offset, d.offset};
    for (int i = 0; i < 3; ++i) {
        for (int j = i + 1; j < 3; ++j) {
            EXPECT_TRUE(offsets[i] + 100 <= offsets[j] || offsets[j] + 100 <= offsets[i]) << offsets[i] << " " << offsets[j];
        }
    }
}

TEST(DescriptorOffsetAllocator, RecordsStayWithinTheLimitAndAreReused) {
    DescriptorOffsetAllocator heap(1024, 3);  // sizes of whole bins: a free range fits its own size
    const auto a = heap.allocate(16);  // its rest takes the second record
    const auto b = heap.allocate(16);  // its rest the third
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(b.offset, 16u);
    EXPECT_EQ(heap.allocate(16).offset, DescriptorOffsetAllocator::kNoSpace) << "no record left for the rest";
    EXPECT_EQ(heap.free_bytes(), 1024u - 32);
    heap.free(b);
    heap.free(a);
    EXPECT_EQ(heap.free_bytes(), 1024u);
    for (int round = 0; round < 3; ++round) {
        const auto all = heap.allocate(1024);
        EXPECT_EQ(all.offset, 0u) << "records given back are used again";
        heap.free(all);
    }
}

}  // namespace
