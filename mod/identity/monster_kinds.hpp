// The monster kinds of the server's monster messages: id, key, the asset paths of each kind's proxy
// (skeletal mesh, animation blueprint, idle/run/attack/hit/death animations, attack/hit/death sound
// events) and its tuning values (mesh offset, capsule, blood height, turn rate, animation rates, run
// speed, ground snap) with the hit radius that widens a melee reach against the kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace VekMP {

enum class MonsterAnimation : std::uint8_t { Idle, Run, Attack, Hit, Death };
enum class MonsterSound : std::uint8_t { Attack, Hit, Death };

struct MonsterKind {
    std::uint16_t id;
    std::string_view key;
    // Asset folder and variant: ".../Creatures/<folder>/SK_<folder>_<variant>".
    std::u16string_view folder;
    std::u16string_view variant;
    std::uint8_t animations;  // bit per MonsterAnimation the kind has
    std::uint8_t sounds;      // bit per MonsterSound the kind has
    float mesh_z;             // mesh relative Z (X, Y 0; mesh yaw -90, placement yaw offset 0)
    float capsule_radius;
    float capsule_half_height;
    float blood_height;       // centimetres above the placement
    float turn_rate;          // degrees a second
    float run_rate, attack_rate, hit_rate;
    float run_speed;          // centimetres a second
    bool ground_snap;
    float hit_radius;         // widens a melee weapon's reach against the kind
};

inline constexpr float kMonsterMeshYaw = -90.0f;
inline constexpr float kMonsterPlacementYawOffset = 0.0f;

// Kind ids 1..35; null for any other id.
const MonsterKind* find_monster_kind(std::uint16_t id);

std::u16string monster_mesh_path(const MonsterKind& kind);
std::u16string monster_anim_class_path(const MonsterKind& kind);
// Empty when the kind has no such animation or sound.
std::u16string monster_animation_path(const MonsterKind& kind, MonsterAnimation animation);
std::u16string monster_sound_event_path(const MonsterKind& kind, MonsterSound sound);

}  // namespace VekMP
