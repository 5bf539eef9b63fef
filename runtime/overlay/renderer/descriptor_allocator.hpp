#pragma once
// Hands out byte offsets into the shader-visible descriptor heap: a two-level segregated-fit
// allocator (32 top bins of 8 bins each, sizes coded as small floats) that merges freed ranges
// with their free neighbours.

#include <cstdint>
#include <vector>

namespace VekMP::Render {

class DescriptorOffsetAllocator {
public:
    static constexpr std::uint32_t kNoSpace = 0xFFFFFFFFu;
    static constexpr std::uint32_t kMaxRecords = 0x20000;

    struct Allocation {
        std::uint32_t offset = kNoSpace;
        std::uint32_t record = kNoSpace;
    };

    explicit DescriptorOffsetAllocator(std::uint32_t size, std::uint32_t max_records = kMaxRecords);

    Allocation allocate(std::uint32_t size);
    void free(Allocation allocation);
    std::uint32_t free_bytes() const { return free_bytes_; }

    // Bin of a size: rounded up when looking for space, down when filing a free range.
    static std::uint32_t bin_round_up(std::uint32_t size);
    static std::uint32_t bin_round_down(std::uint32_t size);

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    struct Record {
        std::uint32_t offset = 0, size = 0;
        std::uint32_t bin_prev = kNone, bin_next = kNone;
        std::uint32_t neighbor_prev = kNone, neighbor_next = kNone;
        bool used = false;
    };
    bool record_available() const;
    std::uint32_t insert_free(std::uint32_t offset, std::uint32_t size);  // returns record or kNone
    void remove_free(std::uint32_t record);

    std::uint32_t size_;
    std::uint32_t max_records_;
    std::uint32_t free_bytes_ = 0;
    std::uint32_t top_mask_ = 0;
    std::uint8_t leaf_masks_[32] = {};
    std::uint32_t bin_heads_[256];
    std::vector<Record> records_;              // made on demand, at most max_records_
    std::vector<std::uint32_t> free_records_;  // records given back
};

}  // namespace VekMP::Render
