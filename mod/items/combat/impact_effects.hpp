// Spell impact effects: the spell's impact system with its impact sound at the impact point, and
// the burn effect on a player that a burning impact struck, refreshed by every further burning hit.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mod/items/magic/slot_table.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

inline constexpr double kBurnLifetimeMs = 2400.0;

// The fields of a spell impact message this code reads.
struct SpellImpactView {
    std::uint32_t projectile_id = 0;
    std::uint32_t target_id = 0;
    std::uint16_t spell_id = 0;
    std::uint8_t effect = 0;  // 2: burning
    std::uint8_t kind = 0;    // 1: a player was hit
    float x = 0, y = 0, z = 0;
};

struct BurnEffectEntry {
    std::uint32_t target_id = 0;
    RC::Unreal::UObject* target = nullptr;
    RC::Unreal::UObject* effect = nullptr;
    double expiry_ms = 0;
    bool attached = false;
    bool in_use = false;
};

// The per-tick upkeep acts only on entries in use.
inline bool slot_free(const BurnEffectEntry& entry) { return !entry.in_use; }
using BurnEffectSlots = SlotTable<BurnEffectEntry, 4>;

struct ImpactEffectCounters {
    std::uint32_t impactNiagaraSpawns = 0, burnSpawns = 0, burnAttachSuccesses = 0, burnAttachFailures = 0;
    std::uint32_t visualSpawnFailures = 0;
};

struct ImpactEffectContext {
    RC::Unreal::UObject* local_pawn = nullptr;
    // The spell's impact system and impact sound (none for a spell without a visual row).
    RC::Unreal::UObject* impact_system = nullptr;
    RC::Unreal::UObject* impact_sound = nullptr;
    RC::Unreal::UObject* burn_asset = nullptr;
    std::function<RC::Unreal::UObject*(std::uint32_t player_id)> player_actor;
    std::function<void(std::u16string_view)> log;  // native-debug.log
    double now_ms = 0;
};

// The per-record state: four burn entries and the projectile whose impact sound played last.
struct ImpactEffectState {
    BurnEffectSlots burns;
    std::uint32_t last_impact_sound_projectile = 0;
};

bool spawn_spell_impact_vfx(ImpactEffectState& state, ImpactEffectCounters& counters, std::u16string& status,
                            const ImpactEffectContext& context, const SpellImpactView& impact);
bool refresh_burn_vfx(ImpactEffectState& state, ImpactEffectCounters& counters, std::u16string& status,
                      const ImpactEffectContext& context, const SpellImpactView& impact);
// Deactivates and destroys an entry's effect and clears the entry.
void release_burn_entry(BurnEffectEntry& entry);

}  // namespace VekMP
