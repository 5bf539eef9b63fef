/*
 * Decides whether work on replacing the asset of a remote player's body mesh may go on, and
 * settles the customization state first. The request must come from the recorded game thread,
 * concern the selected player, and name both the mesh found on the live proxy and the asset that
 * mesh has now. Where the player has a customization entry, its body ownership is retired, and
 * only then are the role flags set dirty and the results cleared.
 */
#include "mod/identity/replacement_gate.hpp"

#include <optional>
#include <vector>

#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/customization_materials.hpp"
#include "mod/identity/identity_messages.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// The mesh's "OverrideMaterials"; nothing when they cannot be read.
std::optional<std::vector<UObject*>> override_materials(UObject* mesh) {
    try {
        auto* property = CastField<FArrayProperty>(find_property_in_chain(mesh, u"OverrideMaterials"));
        if (property == nullptr || CastField<FObjectPropertyBase>(property->GetInner()) == nullptr) return std::nullopt;
        const auto* array = property->ContainerPtrToValuePtr<FScriptArray>(mesh);
        // A count outside 0..256 is treated as unreadable, so a bad array header cannot cause a
        // huge copy. A count of 0 yields an empty vector, which the caller tells apart from
        // nullopt.
        if (array->Num() < 0 || array->Num() > 256) return std::nullopt;
        const auto* items = static_cast<UObject* const*>(array->GetData());
        return std::vector<UObject*>(items, items + array->Num());
    } catch (...) {
        return std::nullopt;
    }
}

// Handle and full name must both agree; a null object or a zero handle matches nothing.
bool same_object(UObject* object, const ObjectRef& ref) {
    if (object == nullptr || ref.handle == 0) return false;
    const ObjectRef other = make_object_ref(object);
    return other.handle == ref.handle && other.full_name == ref.full_name;
}

bool resolves_to_itself(UObject* object) {
    const ObjectRef ref = make_verified_object_ref(object);
    return ref.handle != 0 && resolve_tracked_object_or_null(ref) == object;
}

}  // namespace

bool apply_visual_replacement_overrides(const ReplacementGateInputs& in, std::uint32_t player_id, UObject* mesh, UObject* asset) {
    if (in.game_thread == 0 || in.game_thread != in.current_thread || mesh == nullptr || asset == nullptr || player_id == 0 ||
        player_id != in.selected_player) {
        return false;
    }
    try {
        // The mesh pointer is compared with the one found on the live proxy before it is
        // dereferenced for its outer, so a stale pointer drops out by value.
        if (!is_live_object(in.proxy) || find_remote_proxy_character_mesh(in.proxy) != mesh || mesh->GetOuterPrivate() != in.proxy) return false;
    } catch (...) {
        return false;
    }
    if (!resolves_to_itself(mesh) || !resolves_to_itself(asset) || get_skinned_asset(mesh) != asset) return false;
    if (in.table == nullptr) return true;
    const auto found = in.table->entries.find(player_id);
    if (found == in.table->entries.end()) return true;
    CustomizationEntry& entry = found->second;
    CustomizationWork& body = entry.work[0];
    if (!body.slots.empty() && !same_object(asset, body.mesh_asset)) {
        // Only unreadable overrides hold the replacement back: owned materials still on the mesh
        // are given back below, and ones already gone leave nothing to wait for.
        if (!override_materials(mesh)) {
            log_customization_restore_pending(*in.table, body, "replacement-overrides-owned-or-unreadable");
            return false;
        }
    }
    // Has to succeed before the flags below change; on failure they keep their values.
    if (!retire_customization_ownership(*in.table, body, false)) return false;
    entry.role_dirty[0] = entry.role_dirty[1] = true;
    entry.body_result = entry.head_result = false;
    return true;
}

}  // namespace VekMP
