/*
 * Builds the Unreal object paths of the humanoid combat animations, each paired with a duration in
 * milliseconds, and reads which montage a character is playing. The path functions only assemble
 * text: a weapon kind, direction or index picks a folder and an asset name, and one helper joins
 * them; loading is left to the caller. The montage reader works the other way, from live engine
 * objects to a name, id and length, and returns the defaults when a step fails.
 */
#include "mod/items/combat/combat_anim_assets.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "mod/engine/engine_anim_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

const std::u16string kItems = u"/Game/AnimLibrary/Humanoid/Man/Items/";

// An Unreal object path names the package and then the object inside it, so the asset name appears
// twice: Fist/Attack/Untrained with A_Man_Fists_Un_A_T01 ends in
// /A_Man_Fists_Un_A_T01.A_Man_Fists_Un_A_T01.
std::u16string object_path(std::u16string_view folder, std::u16string_view name) {
    std::u16string path = kItems;
    path.append(folder).append(u"/").append(name).append(u".").append(name);
    return path;
}

// The order of these tables is part of the index contract: callers' direction and attack numbers
// index them directly, and both duration tables follow the order of kAttackDirections.
constexpr const char16_t* kDirections[4] = {u"F", u"B", u"L", u"R"};
constexpr const char16_t* kAttackDirections[4] = {u"R01", u"L01", u"B01", u"T01"};
constexpr std::int32_t kAttackMs1h[4] = {2456, 2539, 2594, 2573};
constexpr std::int32_t kAttackMs2h[4] = {2867, 2967, 2967, 2967};

}  // namespace

// An id of 0 counts as not loaded even when the object is alive.
bool entry_loaded(const AnimAssetEntry& entry) { return entry.id != 0 && is_live_object(entry.object); }

AnimAssetPath stance_idle_path(std::uint8_t weapon_kind, std::uint8_t stance) {
    if (weapon_kind >= 7) return {};
    // Stances 1 and 3 select the blocking idle, other values the plain one. Kind 0 ends up in the
    // Fist folder, odd kinds in Sword1H and the remaining even kinds in Sword2H.
    const bool guard = stance == 1 || stance == 3;
    const bool two = weapon_kind == 2 || weapon_kind == 4 || weapon_kind == 6;
    const bool one = weapon_kind == 1 || weapon_kind == 3 || weapon_kind == 5;
    const char16_t* folder = two ? u"Sword2H" : one ? u"Sword1H" : u"Fist";
    const char16_t* name = two   ? (guard ? u"A_Man_S2H_IdleBlocking" : u"A_Man_S2H_Un_Idle")
                           : one ? (guard ? u"A_Man_S1H_IdleBlocking" : u"A_Man_S1H_Un_Idle")
                                 : (guard ? u"A_Man_Fists_IdleBlocking" : u"A_Man_Fists_Un_Idle");
    return {object_path(std::u16string(folder) + u"/Movement/Idles", name), 1000};
}

AnimAssetPath directional_hit_path(int index) {
    if (index < 0 || index >= 24) return {};
    static constexpr const char16_t* kFamilies[3] = {u"Fist", u"Sword1H", u"Sword2H"};
    static constexpr const char16_t* kPrefixes[3] = {u"A_Man_Fists_Un_", u"A_Man_S1H_Un_", u"A_Man_S2H_Un_"};
    // The index packs family * 8, then four right-hand and four left-hand directions. Index 13
    // gives family 1, remainder 5 (left hand) and direction 1, so
    // A_Man_S1H_Un_LH_Hit_SupAr_B_Montage with 1633 ms.
    const int family = index / 8;
    const bool right = index % 8 < 4;
    const int direction = index % 4;
    const std::u16string name =
        std::u16string(kPrefixes[family]) + (right ? u"RH" : u"LH") + u"_Hit_SupAr_" + kDirections[direction] + u"_Montage";
    return {object_path(std::u16string(kFamilies[family]) + u"/Hits/SupAr/Untrained", name), right && direction == 1 ? 1767 : 1633};
}

AnimAssetPath knockback_path(int index) {
    if (index < 0 || index >= 12) return {};
    static constexpr const char16_t* kFolders[3] = {u"NoWeapon/Hits/Knockback", u"Sword1H/Hits/Knockback/Untrained",
                                                    u"Sword2H/Hits/Knockback/Untrained"};
    static constexpr const char16_t* kPrefixes[3] = {u"A_Man_NWpn_", u"A_Man_S1H_Un_", u"A_Man_S2H_Un_"};
    // Four directions per family and no hand: index 6 gives family 1 and direction 2,
    // A_Man_S1H_Un_Hit_Knockback_L_Montage.
    const int family = index / 4;
    const std::u16string name = std::u16string(kPrefixes[family]) + u"Hit_Knockback_" + kDirections[index % 4] + u"_Montage";
    return {object_path(kFolders[family], name), 7000};
}

AnimAssetPath untrained_attack_path(bool two_handed, int index) {
    // A bad index becomes 0 (R01) instead of giving an empty path, which also keeps the table
    // lookups below in range.
    if (index < 0 || index > 3) index = 0;
    const std::u16string name =
        std::u16string(two_handed ? u"A_Man_S2H_Un_A_" : u"A_Man_S1H_Un_A_") + kAttackDirections[index] + u"_Montage";
    return {object_path(two_handed ? u"Sword2H/Attack/Untrained" : u"Sword1H/Attacks/Untrained", name),
            (two_handed ? kAttackMs2h : kAttackMs1h)[index]};
}

AnimAssetPath defeated_push_in_path(int direction) {
    if (direction < 0 || direction >= 4) return {};
    static constexpr std::int32_t kMs[4] = {1947, 1920, 2133, 2133};
    return {object_path(u"NoWeapon/Hits/Defeated",
                        std::u16string(u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_") + kDirections[direction] + u"_In"),
            kMs[direction]};
}

AnimAssetPath defeated_path(int which) {
    // Entry 0 names the same asset as direction 0 of defeated_push_in_path, but with 2433 ms
    // instead of 1947.
    static constexpr const char16_t* kNames[3] = {u"F_In", u"Loop_01", u"Out"};
    static constexpr std::int32_t kMs[3] = {2433, 11100, 5600};
    if (which < 0 || which >= 3) return {};
    return {object_path(u"NoWeapon/Hits/Defeated", std::u16string(u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_") + kNames[which]),
            kMs[which]};
}

AnimAssetPath fist_attack_path(bool montage) {
    return {object_path(u"Fist/Attack/Untrained", montage ? u"A_Man_Fists_Un_A_T01_Montage" : u"A_Man_Fists_Un_A_T01"), 2867};
}

AnimAssetPath dodge_path(bool two_handed) {
    return {two_handed ? object_path(u"Sword2H/Dodges/Untrained/RH", u"A_Man_S2H_Un_Dodge_RH_B")
                       : object_path(u"Sword1H/Dodges/Untrained/RH", u"A_Man_S1H_Un_Dodge_RH_B"),
            1167};
}

int untrained_attack_index_in(std::u16string_view text, bool two_handed) {
    // Names are tried in table order, so when the text holds several, the lowest index wins and
    // not the earliest position.
    for (int i = 0; i < 4; ++i) {
        const std::u16string name = std::u16string(two_handed ? u"A_Man_S2H_Un_A_" : u"A_Man_S1H_Un_A_") + kAttackDirections[i] + u"_Montage";
        if (text.find(name) != std::u16string_view::npos) return i;
    }
    return -1;
}

AttackMontageInfo read_current_attack_montage(UObject* instance, UObject* module) {
    AttackMontageInfo info;
    if (!is_live_object(instance)) return info;
    try {
        UObject* montage = call_object_getter(instance, u"GetCurrentActiveMontage");
        if (!is_live_object(montage) && is_live_object(module)) {
            UObject* attack = call_object_getter(module, u"GetCurrentAttack");
            if (is_live_object(attack)) montage = call_object_getter(attack, u"GetAttackMontage");
        }
        if (!is_live_object(montage)) return info;
        std::u16string name = montage->GetFullName();
        // The full name starts with the class name, so this prefix test rejects objects of another
        // class before any field is filled.
        if (name.rfind(u"AnimMontage ", 0) != 0) return info;
        info.montage = montage;
        info.full_name = name;
        info.montage_id = hash_object_path_id(name);
        const std::optional<double> length = read_float_property(montage, u"SequenceLength");
        // A missing, non-finite or tiny length keeps the default of 900 ms. Others are clamped:
        // 0.08 s becomes 100 ms and 12 s becomes 10000 ms.
        if (length && std::isfinite(*length) && *length > 0.05)
            info.duration_ms = static_cast<std::uint32_t>(std::clamp(*length * 1000.0, 100.0, 10000.0));
        return info;
    } catch (...) {
        // A fresh value, because info may be half filled when a call throws.
        return AttackMontageInfo{};
    }
}

}  // namespace VekMP
