// The montages the local player's attack and dodge actions report: the game's current attack when
// the attack catalogue knows it for the weapon's hand count, else the untrained montage of the
// swing's direction; the untrained dodge of the hand. Game thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "mod/items/combat/combat_anim_assets.hpp"

namespace VekMP {

// Object, montage path id, attack id, duration (ms) and full name; empty: no object, ids 0,
// 900 ms, no name.
using AnimAssetRecord = AttackMontageInfo;

inline constexpr std::u16string_view kFistAttackMontagePath =
    u"/Game/AnimLibrary/Humanoid/Man/Items/Fist/Attack/Untrained/A_Man_Fists_Un_A_T01_Montage.A_Man_Fists_Un_A_T01_Montage";
inline constexpr std::int32_t kFistAttackMs = 2867;
inline constexpr std::int32_t kDodgeMs = 1167;

// The dodge montages the dodge choice keeps: one-handed, two-handed.
struct DodgeMontageCache {
    AnimAssetEntry entries[2];
};

// The caches the choices fill. The untrained attacks (by direction R01, L01, B01, T01) are the
// remote combat tables' (`default_1h` is their default one-handed attack); any of them may be
// null, which loads without keeping.
struct ActionMontageCaches {
    AnimAssetEntry* attacks_1h = nullptr;  // 4 entries
    AnimAssetEntry* attacks_2h = nullptr;  // 4 entries
    AnimAssetEntry* default_1h = nullptr;
    DodgeMontageCache* dodges = nullptr;
};

// Default duration (ms) of the untrained attack of a direction (0 R01, 1 L01, 2 B01, 3 T01).
std::int32_t untrained_attack_default_ms(bool two_handed, int direction);

// The attack montage of attack number n (odd numbers swing R01, even ones L01) with the local
// weapon kind, read from the anim instance and the pawn's combat data module.
AnimAssetRecord resolve_attack_montage(std::uint32_t attack_number, std::uint8_t weapon_kind, RC::Unreal::UObject* anim_instance,
                                       RC::Unreal::UObject* combat_module, const ActionMontageCaches& caches);
// The untrained dodge of the weapon's hand; empty for kinds other than 1..6.
AnimAssetRecord resolve_dodge_montage(std::uint8_t weapon_kind, const ActionMontageCaches& caches);

}  // namespace VekMP
