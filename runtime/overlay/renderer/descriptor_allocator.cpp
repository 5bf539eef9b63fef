/*
 * Splits one range of offsets into used and free pieces, found through bit masks instead of a
 * search. Each piece is a record in two linked lists: its neighbours by offset, and, while free,
 * the ranges of its bin. allocate takes a range out of its bin and files what is left over; free
 * joins a range with its free neighbours and files the result. Nothing here takes a lock, so calls
 * must not overlap.
 */
#include "runtime/overlay/renderer/descriptor_allocator.hpp"

#include <bit>

namespace VekMP::Render {

namespace {
constexpr std::uint32_t kMantissaBits = 3;
constexpr std::uint32_t kMantissaValue = 1u << kMantissaBits;

// Sizes up to 15 get a bin each; above that, eight bins share each power of two. Size 100 has e =
// 6 and shift = 3, giving (6 - 2) * 8 + 4 = 36, the bin of 96 to 103; rounded up it is 37, which
// starts at 104.
std::uint32_t bin_of(std::uint32_t size, bool round_up) {
    if (size < kMantissaValue) return size;
    const std::uint32_t e = 31 - std::countl_zero(size);  // highest set bit
    const std::uint32_t shift = e - kMantissaBits;
    std::uint32_t bin = (e - 2) * 8 + ((size >> shift) & (kMantissaValue - 1));
    if (round_up && (size & ((1u << shift) - 1))) ++bin;  // carries into the exponent
    return bin;
}
}  // namespace

std::uint32_t DescriptorOffsetAllocator::bin_round_up(std::uint32_t size) { return bin_of(size, true); }
std::uint32_t DescriptorOffsetAllocator::bin_round_down(std::uint32_t size) { return bin_of(size, false); }

DescriptorOffsetAllocator::DescriptorOffsetAllocator(std::uint32_t size, std::uint32_t max_records)
    : size_(size), max_records_(max_records) {
    // Zero is a valid record index, so empty lists need kNone.
    for (auto& h : bin_heads_) h = kNone;
    if (size_) insert_free(0, size_);
}

bool DescriptorOffsetAllocator::record_available() const {
    return !free_records_.empty() || records_.size() < max_records_;
}

std::uint32_t DescriptorOffsetAllocator::insert_free(std::uint32_t offset, std::uint32_t size) {
    if (!record_available()) return kNone;
    // Records are made as ranges need them (a heap of 128 descriptors uses a few hundred at most),
    // up to the limit, and reused once given back.
    std::uint32_t r;
    if (free_records_.empty()) {
        r = std::uint32_t(records_.size());
        records_.emplace_back();
    } else {
        r = free_records_.back();
        free_records_.pop_back();
    }
    const std::uint32_t bin = bin_round_down(size);
    Record& rec = records_[r];
    // A reused record still holds old links. The neighbour links stay kNone here; the caller sets
    // them.
    rec = Record{};
    rec.offset = offset;
    rec.size = size;
    rec.bin_next = bin_heads_[bin];
    if (rec.bin_next != kNone) records_[rec.bin_next].bin_prev = r;
    bin_heads_[bin] = r;
    top_mask_ |= 1u << (bin >> 3);
    leaf_masks_[bin >> 3] |= std::uint8_t(1u << (bin & 7));
    free_bytes_ += size;
    return r;
}

void DescriptorOffsetAllocator::remove_free(std::uint32_t r) {
    Record& rec = records_[r];
    if (rec.bin_prev != kNone) {
        records_[rec.bin_prev].bin_next = rec.bin_next;
    } else {
        // The bin is worked out again from the size, so a record's size must not change while it
        // is filed.
        const std::uint32_t bin = bin_round_down(rec.size);
        bin_heads_[bin] = rec.bin_next;
        if (rec.bin_next == kNone) {
            leaf_masks_[bin >> 3] &= std::uint8_t(~(1u << (bin & 7)));
            if (!leaf_masks_[bin >> 3]) top_mask_ &= ~(1u << (bin >> 3));
        }
    }
    if (rec.bin_next != kNone) records_[rec.bin_next].bin_prev = rec.bin_prev;
    rec.bin_prev = rec.bin_next = kNone;
    free_bytes_ -= rec.size;
}

DescriptorOffsetAllocator::Allocation DescriptorOffsetAllocator::allocate(std::uint32_t size) {
    Allocation out;
    // Asking for a spare record even for an exact fit makes sure that a remainder can be filed.
    if (size == 0 || !record_available()) return out;
    // Rounding up means that any range in the bin found is large enough, so its head is taken
    // unchecked.
    const std::uint32_t min_bin = bin_round_up(size);
    if (min_bin >= 256) return out;
    std::uint32_t top = min_bin >> 3, bin = kNone;
    const std::uint32_t leaf = leaf_masks_[top] & std::uint8_t(0xFFu << (min_bin & 7));
    if (leaf) {
        bin = (top << 3) | std::uint32_t(std::countr_zero(leaf));
    } else if (top + 1 < 32) {
        // Every bin of a higher group fits, so the lowest set bits give the smallest.
        const std::uint32_t higher = top_mask_ & (~0u << (top + 1));
        if (higher) {
            top = std::uint32_t(std::countr_zero(higher));
            bin = (top << 3) | std::uint32_t(std::countr_zero(std::uint32_t(leaf_masks_[top])));
        }
    }
    if (bin == kNone) return out;
    const std::uint32_t r = bin_heads_[bin];
    remove_free(r);
    Record& rec = records_[r];
    const std::uint32_t remainder = rec.size - size;
    rec.size = size;
    rec.used = true;
    if (remainder) {
        // insert_free may grow records_ and leave rec dangling; from here records are reached by
        // index.
        const std::uint32_t n = insert_free(rec.offset + size, remainder);
        if (n == kNone) {  // no record for the rest: hand out the whole range
            records_[r].size += remainder;
        } else {
            Record& rest = records_[n];
            Record& cur = records_[r];
            rest.neighbor_prev = r;
            rest.neighbor_next = cur.neighbor_next;
            if (cur.neighbor_next != kNone) records_[cur.neighbor_next].neighbor_prev = n;
            cur.neighbor_next = n;
        }
    }
    out.offset = records_[r].offset;
    out.record = r;
    return out;
}

void DescriptorOffsetAllocator::free(Allocation a) {
    // A failed allocation carries kNoSpace as its record and is ignored here.
    if (a.record >= records_.size() || !records_[a.record].used) return;
    const std::uint32_t r = a.record;
    std::uint32_t offset = records_[r].offset, size = records_[r].size;
    std::uint32_t prev = records_[r].neighbor_prev, next = records_[r].neighbor_next;
    // One step each way is enough, as two free ranges never lie side by side.
    if (prev != kNone && !records_[prev].used) {
        remove_free(prev);
        offset = records_[prev].offset;
        size += records_[prev].size;
        const std::uint32_t pp = records_[prev].neighbor_prev;
        free_records_.push_back(prev);
        prev = pp;
    }
    if (next != kNone && !records_[next].used) {
        remove_free(next);
        size += records_[next].size;
        const std::uint32_t nn = records_[next].neighbor_next;
        free_records_.push_back(next);
        next = nn;
    }
    // Given back before insert_free, which therefore always finds a record and takes this one
    // again.
    free_records_.push_back(r);
    records_[r].used = false;
    const std::uint32_t n = insert_free(offset, size);
    records_[n].neighbor_prev = prev;
    records_[n].neighbor_next = next;
    if (prev != kNone) records_[prev].neighbor_next = n;
    if (next != kNone) records_[next].neighbor_prev = n;
}

}  // namespace VekMP::Render
