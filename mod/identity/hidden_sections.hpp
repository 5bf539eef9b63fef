// Material sections hidden by the mod, per level of detail 0..7 (bit k: material section k).
#pragma once

#include <bitset>

namespace VekMP {

using SectionBits = std::bitset<256>;

struct HiddenSectionSet {
    SectionBits lods[8];
    void clear() {
        for (auto& row : lods) row.reset();
    }
    bool any() const {
        for (const auto& row : lods)
            if (row.any()) return true;
        return false;
    }
};

}  // namespace VekMP
