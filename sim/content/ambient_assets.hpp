// The montages of the ambient (scripted) actions: one for every action of the mod's catalogue,
// generated from the catalogue's own list by tools/gen_item_tables.py.
#pragma once

#include <array>
#include <string_view>

namespace VekSim {

struct SimAmbientAsset {
    std::u16string_view path;
    float length;  // seconds
};

extern const std::array<SimAmbientAsset, 118> kSimAmbientAssets;

}  // namespace VekSim
