#pragma once
// The fixed progression rows the appliers write into the game.

#include <array>
#include <string_view>

namespace VekMP {

struct StatRow {
    std::string_view key;
    std::u16string_view attribute_set;  // found among the spawned attribute sets by this name part
    std::u16string_view attribute;
    float minimum, maximum;
};
struct EffectRow {
    std::string_view key;
    std::u16string_view effect_class;  // empty: none
};

extern const std::array<StatRow, 59> kStatRows;
extern const std::array<EffectRow, 71> kSkillRows;
extern const std::array<EffectRow, 14> kGuildRows;

}  // namespace VekMP
