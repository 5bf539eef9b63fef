// The visuals of the server's spell projectiles: an effect that flies along the server's motion,
// blended out of the caster's hand at its start and into the impact point at its end, with a
// plain sphere actor where no effect can be shown. The local player's own projectiles show
// nothing while the local game's own projectile is visible.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mod/engine/engine_properties.hpp"
#include "mod/items/magic/projectile_motion.hpp"
#include "mod/items/magic/projectile_visual_state.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct SpellEffectAssets;

struct ProjectileVisualCounters {
    std::uint32_t projectileNiagaraSpawns = 0, handAnchors = 0, lateVisualSpawns = 0, visualSpawnFailures = 0;
    std::uint32_t ownerNativeSuppressions = 0, ownerFallbacks = 0;
};

struct ProjectileVisualContext {
    RC::Unreal::UObject* local_pawn = nullptr;  // world context of every spawn
    double now_ms = 0;
    bool local_records = false;
    // The local game's last own spell projectile (tick count ms, 0 for none) and its spell.
    std::uint64_t tick_ms = 0;
    std::uint64_t native_spawn_ms = 0;
    std::uint16_t native_spawn_spell = 0;
    SpellEffectAssets* assets = nullptr;
    ProjectileVisualCounters* counters = nullptr;
    std::u16string* status = nullptr;  // the magic status text
    std::function<RC::Unreal::UObject*(std::uint32_t player)> caster_mesh;
    // The spell's projectile loop sound (an FMOD event), null when it has none or it is not loaded.
    std::function<RC::Unreal::UObject*(std::uint16_t spell)> loop_sound;
    std::function<void(RC::Unreal::UObject* actor)> protect;
    std::function<void(std::string_view)> log;  // main log
};

// Rotation (pitch, yaw, roll in degrees) that looks along a velocity.
Vector3d rotation_of_velocity(double vx, double vy, double vz);
// The effect's scale: the row's (1.65 without a row), and for the spells other than 2 and 5 the
// radius against the spell's base radius and the level, within 0.85..1.65.
float projectile_scale_multiplier(std::uint16_t spell, std::uint8_t level, float radius);

bool spawn_projectile_visual(SpellProjectileSlot& record, const ProjectileVisualContext& context);
// One tick of one in-use record: owner confirmation, spawn, placement, end.
void present_spell_projectile(SpellProjectileSlot& record, const ProjectileVisualContext& context);
// Deactivates and destroys the record's visual and frees the record.
void clear_spell_projectile(SpellProjectileSlot& record);

}  // namespace VekMP
