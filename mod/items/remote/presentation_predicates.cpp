/*
 * Decides whether remote presentation work may go on, from recorded identities and slot numbers
 * alone. The object checks first resolve a tracked reference and then compare it with the pointer
 * in use now, so a dead or replaced object answers no. The slot functions turn an interaction kind
 * and category into an index of the table that the missing-asset check reads.
 */
#include "mod/items/remote/presentation_predicates.hpp"

#include "mod/engine/engine_object_refs.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/catalogue/action_tables.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

bool is_pickup_montage_state(bool action_flag, std::uint8_t action_state, std::uint32_t montage_hash) {
    return !action_flag && action_state == 9 && find_pickup_montage_index(montage_hash) < kPickupMontages.size();
}

bool is_capture_context_current(const CaptureContext& context, const std::array<std::uint32_t, 4>& generations,
                                UObject* proxy_actor, UObject* proxy_mesh) {
    if (context.proxy.empty() || context.proxy_mesh.empty() || context.applied.empty()) return false;
    if (context.generations != generations) return false;
    UObject* proxy = resolve_tracked_object_or_null(context.proxy);
    if (proxy == nullptr || proxy != proxy_actor) return false;
    UObject* mesh = resolve_tracked_object_or_null(context.proxy_mesh);
    if (mesh == nullptr || mesh != proxy_mesh) return false;
    // The context holds only while the object recorded as applied still resolves to the pointer
    // kept in applying.
    UObject* applied = resolve_tracked_object_or_null(context.applied);
    return applied != nullptr && applied == context.applying;
}

bool is_instance_of_tracked_class(const CachedClassRef& tracked, UObject* object) {
    try {
        if (!is_live_object(object) || tracked.class_ptr == nullptr) return false;
        if (!is_rooted_handle_of(tracked, tracked.class_ptr)) return false;
        return object->IsA(tracked.class_ptr);
    } catch (...) {
        return false;
    }
}

bool is_cached_asset_missing(const InteractionAssetSlots& slots, std::size_t slot) {
    // A slot of -1 turned into std::size_t is huge, so an interaction without an asset reports
    // nothing missing.
    if (slot >= slots.objects.size()) return false;
    const bool live = is_live_object(slots.objects[slot]);
    const bool mesh_slot = slot >= 7 && slot <= 12;
    // A live montage with load stamp 0 still counts as missing; a mesh only has to be live.
    return mesh_slot ? !live : !live || slots.load_stamps[slot] == 0;
}

int interaction_montage_slot(std::uint8_t kind, std::uint8_t category) {
    // Category 1 gives slot 2 and category 5 gives slot 6.
    if (kind >= 4 && kind <= 6) return category >= 1 && category <= 5 ? category + 1 : -1;
    // Kinds 7, 8 and 9 give slots 13, 14 and 15.
    if (kind >= 7 && kind <= 9) return kind + 6;
    return -1;
}

int interaction_mesh_slot(std::uint8_t kind, std::uint8_t category) {
    if (kind >= 4 && kind <= 6 && category >= 1 && category <= 5) return category + 7;
    return -1;
}

}  // namespace VekMP
