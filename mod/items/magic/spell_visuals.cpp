/*
 * Looks up the fixed visual row of a spell and turns its asset paths into loaded engine objects,
 * which stay in the caller's SpellEffectAssets. The three getters share one helper: it hands back
 * the slot's object while that is live, otherwise loads it by path and holds back the next try.
 * Null is an ordinary answer here (no row, an empty path, a wait still running, a failed load), so
 * a caller has to cope with it and may ask again on a later tick.
 */
#include "mod/items/magic/spell_visuals.hpp"

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_objects.hpp"

namespace VekMP {

namespace {

// A macro, since adjacent string literals are joined at compile time and a constexpr variable
// could not be joined that way.
#define VEK_MAGIC u"/Game/Assets/VFX/Particles/Magic/"

// The hand aura keeps the system's own colour: every row gives white.
constexpr std::array<float, 4> kWhite{1.0f, 1.0f, 1.0f, 1.0f};

// Row order as the game lists them. The impact systems' names follow the projectiles' folders.
constexpr SpellCastVisualEntry kSpellVisualsRows[] = {
    {2, VEK_MAGIC u"P_Firebolt_ProjectileBall_NEW.P_Firebolt_ProjectileBall_NEW", VEK_MAGIC u"P_Firebolt_Impact.P_Firebolt_Impact",
     u"Hand_R", 1.9f, 125, kWhite, true},
    {7, VEK_MAGIC u"Icebolt/P_Icebolt_Projectile.P_Icebolt_Projectile", VEK_MAGIC u"Icebolt/P_Icebolt_Impact.P_Icebolt_Impact",
     u"Hand_R", 1.35f, 125, kWhite, false},
    {5, VEK_MAGIC u"P_Fireball_ProjectileBall_v1.P_Fireball_ProjectileBall_v1", VEK_MAGIC u"P_Fireball_Impact.P_Fireball_Impact",
     u"Hand_R", 10.0f, 130, kWhite, false},
    {6, VEK_MAGIC u"P_Fireball_ProjectileBall_v3.P_Fireball_ProjectileBall_v3", VEK_MAGIC u"P_Fireball_Impact.P_Fireball_Impact",
     u"Hand_R", 1.9f, 130, kWhite, false},
    {12, VEK_MAGIC u"P_Ball_Lightning_01.P_Ball_Lightning_01", VEK_MAGIC u"P_Ball_Lightning_Impact.P_Ball_Lightning_Impact",
     u"Hand_R", 1.5f, 140, kWhite, false},
    {11, VEK_MAGIC u"IceBlock/P_IceBlock_Trail.P_IceBlock_Trail", VEK_MAGIC u"IceBlock/P_IceBlock_Impact.P_IceBlock_Impact",
     u"Hand_R", 1.1f, 120, kWhite, false},
    {1, u"", u"", u"Hand_R", 1.0f, 120, kWhite, false},
    {4, VEK_MAGIC u"P_FistOfWind_Projectile.P_FistOfWind_Projectile", VEK_MAGIC u"P_FistOfWind_Impact.P_FistOfWind_Impact",
     u"Hand_R", 1.3f, 125, kWhite, false},
};

#undef VEK_MAGIC

// A slot whose object died is cleared first, so a dead pointer is not handed out. The next time is
// set before the load, so a failed load waits too: a try at 1000 blocks further ones until 1500.
RC::Unreal::UObject* cached(RC::Unreal::UObject*& slot, double& next, std::u16string_view path, double now) {
    if (is_live_object(slot)) return slot;
    slot = nullptr;
    if (path.empty() || now < next) return nullptr;
    next = now + 500.0;
    slot = load_soft_object_path(path);
    return is_live_object(slot) ? slot : nullptr;
}

}  // namespace

// Scans in order because the rows are not sorted by id. The pointer refers to the static table, so
// it stays valid.
const SpellCastVisualEntry* find_spell_cast_visual(std::uint16_t spell) {
    for (const SpellCastVisualEntry& row : kSpellVisualsRows)
        if (row.spell == spell) return &row;
    return nullptr;
}

// The check against 28 keeps the id inside the cache arrays. Spell 1 has a row with an empty path,
// so it gives null without starting a wait.
RC::Unreal::UObject* projectile_effect_of(SpellEffectAssets& a, std::uint16_t spell, double now) {
    const SpellCastVisualEntry* row = spell < 28 ? find_spell_cast_visual(spell) : nullptr;
    return row != nullptr ? cached(a.projectile[spell], a.next_projectile_load_ms[spell], row->projectile_effect, now) : nullptr;
}

// Slots go by spell, not by path: spells 5 and 6 name the same impact system but each has its own
// slot and wait.
RC::Unreal::UObject* impact_effect_of(SpellEffectAssets& a, std::uint16_t spell, double now) {
    const SpellCastVisualEntry* row = spell < 28 ? find_spell_cast_visual(spell) : nullptr;
    return row != nullptr ? cached(a.impact[spell], a.next_impact_load_ms[spell], row->impact_effect, now) : nullptr;
}

// Belongs to no spell, so it has one slot and a fixed path.
RC::Unreal::UObject* burn_effect_of(SpellEffectAssets& a, double now) {
    return cached(a.burn, a.next_burn_load_ms, u"/Game/Assets/VFX/Particles/Creatures_States/P_FireState.P_FireState", now);
}

}  // namespace VekMP
