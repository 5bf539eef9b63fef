// The monster kinds of the server's monster messages: id, key and the assets of each kind's proxy
// (skeletal mesh, animation blueprint, animations, sound events) with its tuning values.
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
    float scale;              // proxy mesh scale
    float nameplate_height;   // centimetres above the actor's origin
    float hit_radius;         // widens a melee weapon's reach against the kind
};

// Kind ids 1..35; null for any other id.
const MonsterKind* find_monster_kind(std::uint16_t id);

std::u16string monster_mesh_path(const MonsterKind& kind);
std::u16string monster_anim_class_path(const MonsterKind& kind);
// Empty when the kind has no such animation or sound.
std::u16string monster_animation_path(const MonsterKind& kind, MonsterAnimation animation);
std::u16string monster_sound_event_path(const MonsterKind& kind, MonsterSound sound);

}  // namespace VekMP
