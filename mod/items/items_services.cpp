#include "mod/items/items_services.hpp"

#include "modhost/unreal.hpp"

namespace VekMP {

void update_work_prop_tracking(const std::filesystem::path&, bool) {}
bool has_incomplete_remote_presentation(VekNativeMod&) { return false; }
void update_local_hit_displacement(VekNativeMod&) {}
void update_remote_spell_presentation(VekNativeMod&) {}
void update_remote_equipment_transitions(VekNativeMod&) {}
void confirm_projectile_owner_visual(VekNativeMod&) {}
void retry_pending_hit_effects(PendingHitEffects&, const HitEffectContext&, VekNativeMod&) {}

RC::Unreal::UObject* find_object_by_index_and_names(std::int32_t index, std::u16string_view name,
                                                    std::u16string_view outer_name) {
    try {
        auto* item = RC::Unreal::FUObjectArray::IndexToObject(index);
        if (item == nullptr || !item->IsValid()) return nullptr;
        RC::Unreal::UObject* object = item->GetUObject();
        if (object == nullptr || object->GetName() != name) return nullptr;
        RC::Unreal::UObject* outer = object->GetOuter();
        if (outer == nullptr || outer->GetName() != outer_name) return nullptr;
        return object;
    } catch (...) {
        return nullptr;
    }
}

void track_spawned_spell_actor(VekNativeMod&, RC::Unreal::UObject*, std::uint16_t) {}
void on_local_projectile_end_play(VekNativeMod&, RC::Unreal::UObject*, std::int32_t) {}

}  // namespace VekMP
