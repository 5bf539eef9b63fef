#pragma once
// The 19 ranged animations of bows and crossbows (draw, idles, aim, string, shots, reloads): their
// table, and each slot's path id.

#include <cstdint>

namespace VekMP {

inline constexpr int kRangedSlots = 19;

struct RangedAnimRow {
    const char16_t* path;
    std::uint32_t duration_ms;
    bool loop;
};
const RangedAnimRow& ranged_anim_row(int slot);
// The slot's path id (0 above slot 18), computed once.
std::uint32_t ranged_anim_id_by_slot(int slot);
// The slot whose path id is the id, or -1.
int ranged_slot_of_id(std::uint32_t id);

}  // namespace VekMP
