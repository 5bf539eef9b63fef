#pragma once
// Items, equipment and combat presentation: the operations the mod core calls. Until the
// subsystem lands, each operation does nothing and reports its neutral result; the object-array
// match is a plain rule and works already.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mod/items/catalogue/weapon_kinds.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class VekNativeMod;

// Hit effects waiting for their assets.
struct PendingHitEffect {
    std::uint64_t arrival_ms = 0;
};
struct PendingHitEffects {
    std::vector<PendingHitEffect> entries;
    std::size_t index = 0;
    RC::Unreal::UObject* blood_splash = nullptr;
    std::uint64_t last_blood_splash_attempt_ms = 0;
};
struct HitEffectContext {
    VekNativeMod* mod = nullptr;
    std::uint64_t now_ms = 0;
};

void update_work_prop_tracking(const std::filesystem::path& runtime_folder, bool force);
bool has_incomplete_remote_presentation(VekNativeMod& mod);
void update_local_hit_displacement(VekNativeMod& mod);
void update_remote_spell_presentation(VekNativeMod& mod);
void update_remote_equipment_transitions(VekNativeMod& mod);
void confirm_projectile_owner_visual(VekNativeMod& mod);
void retry_pending_hit_effects(PendingHitEffects& effects, const HitEffectContext& context, VekNativeMod& mod);
// The object at the index when its name and its outer's name are the given ones.
RC::Unreal::UObject* find_object_by_index_and_names(std::int32_t index, std::u16string_view name,
                                                    std::u16string_view outer_name);
void track_spawned_spell_actor(VekNativeMod& mod, RC::Unreal::UObject* actor, std::uint16_t kind);
void on_local_projectile_end_play(VekNativeMod& mod, RC::Unreal::UObject* actor, std::int32_t reason);

}  // namespace VekMP
