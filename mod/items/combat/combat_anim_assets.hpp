#pragma once
// The combat animations every player's presentation shares: the loaded entry, the asset path and
// default duration of each (stance idles, hits, knockbacks, untrained attacks, defeated pushes,
// fist attack, dodges), the untrained attack a montage name holds, and the current attack montage
// of a character.

#include <cstdint>
#include <string>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// One loaded animation: the object and the id of its full name.
struct AnimAssetEntry {
    RC::Unreal::UObject* object = nullptr;
    std::uint32_t id = 0;
    std::int32_t duration_ms = 900;
};
bool entry_loaded(const AnimAssetEntry& entry);

// Asset paths (object path and the default duration in ms).
struct AnimAssetPath {
    std::u16string path;
    std::int32_t default_ms = 900;
};
AnimAssetPath stance_idle_path(std::uint8_t weapon_kind, std::uint8_t stance);  // empty path for 7 and above
AnimAssetPath directional_hit_path(int index);                                   // 0..23
AnimAssetPath knockback_path(int index);                                         // 0..11
AnimAssetPath untrained_attack_path(bool two_handed, int index);
AnimAssetPath defeated_push_in_path(int direction);  // 0..3: F, B, L, R
AnimAssetPath defeated_path(int which);             // 0 entry, 1 loop, 2 exit
AnimAssetPath fist_attack_path(bool montage);
AnimAssetPath dodge_path(bool two_handed);
// Index (R01, L01, B01, T01) of the first untrained attack montage name of the hand that occurs in
// the text, or -1.
int untrained_attack_index_in(std::u16string_view text, bool two_handed);

// The current attack montage of a character's anim instance (else of its combat data module).
struct AttackMontageInfo {
    RC::Unreal::UObject* montage = nullptr;
    std::uint32_t montage_id = 0;
    std::uint32_t duration_ms = 900;
    std::u16string full_name;
};
AttackMontageInfo read_current_attack_montage(RC::Unreal::UObject* anim_instance, RC::Unreal::UObject* combat_data_module);

}  // namespace VekMP
