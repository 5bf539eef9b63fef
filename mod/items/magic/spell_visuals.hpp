// The cast visual table of the spells that show one (fire bolt, ice bolt, the two fire balls,
// ball lightning, ice block, light, fist of wind) and the mod's cache of their effect assets.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct SpellCastVisualEntry {
    std::uint16_t spell;
    std::u16string_view projectile_effect;  // Niagara system of the flying projectile; empty for none
    std::u16string_view impact_effect;      // Niagara system at the impact
    std::u16string_view hand_socket;
    float projectile_scale;
    double hand_off_blend_ms;
    std::array<float, 4> hand_aura_color;  // linear colour (r, g, b, a) of the hand aura
    bool native_rune_aura;                  // the floating rune carries the rune aura and trail
};

// The row of a spell, or null.
const SpellCastVisualEntry* find_spell_cast_visual(std::uint16_t spell);

// The loaded projectile and impact systems by spell id (0..27); a missing one is loaded on
// demand, at most every 500 ms per spell and kind.
struct SpellEffectAssets {
    std::array<RC::Unreal::UObject*, 28> projectile{};
    std::array<RC::Unreal::UObject*, 28> impact{};
    std::array<double, 28> next_projectile_load_ms{};
    std::array<double, 28> next_impact_load_ms{};
    RC::Unreal::UObject* burn = nullptr;
    double next_burn_load_ms = 0;
};
RC::Unreal::UObject* projectile_effect_of(SpellEffectAssets& assets, std::uint16_t spell, double now_ms);
RC::Unreal::UObject* impact_effect_of(SpellEffectAssets& assets, std::uint16_t spell, double now_ms);
RC::Unreal::UObject* burn_effect_of(SpellEffectAssets& assets, double now_ms);

}  // namespace VekMP
