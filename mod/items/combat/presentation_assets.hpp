// The assets of the combat presentation: the weapon sound events by hand class, the melee impact
// and block contact sounds, the block spark and the blood splash. Loaded when missing (or
// collected), at most every 500 ms.
#pragma once

#include <cstdint>

#include "mod/items/remote/remote_weapon.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct CombatPresentationAssets {
    WeaponSoundEvents weapon;
    RC::Unreal::UObject* impact[2] = {nullptr, nullptr};  // one-handed, two-handed
    RC::Unreal::UObject* block_contact = nullptr;
    RC::Unreal::UObject* block_spark = nullptr;
    std::uint64_t next_load_ms = 0;
    std::uint64_t live_on_tick = 0;  // the engine tick in which every asset was last found live
};

// Loads what is not live; returns true when everything is. With an engine tick (not 0), a set
// found whole earlier in the same tick answers without checking again (assets are collected
// between ticks, and only this loader fills the slots).
bool load_combat_presentation_assets(CombatPresentationAssets& assets, std::uint64_t now_ms, std::uint64_t engine_tick = 0);
// The impact sound of a weapon kind's hand class (two-handed for 2, 4, 6).
RC::Unreal::UObject* impact_sound_of(const CombatPresentationAssets& assets, std::uint8_t weapon_kind);

inline constexpr const char16_t* kBloodSplashAssetPath =
    u"/Game/Assets/VFX/Particles/Blood_3/RealisticBlood/Splash/Niagara/NS_BloodSplash_Low.NS_BloodSplash_Low";

}  // namespace VekMP
