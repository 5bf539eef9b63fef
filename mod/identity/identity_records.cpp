/*
 * Drops the root-set pins of a remote player's cached meshes, for one record or for the whole
 * cache.
 */
#include "mod/identity/identity_records.hpp"

#include "mod/engine/engine_objects.hpp"

namespace VekMP {

void reset_identity_visual_record(IdentityMeshCacheRecord& record) {
    // Saved first, because assigning the fresh record wipes this pointer together with the ones
    // unpinned here.
    RC::Unreal::UObject* kept = record.private_visuals_component;
    unpin_object_from_root_set(record.mutable_clone);
    unpin_object_from_root_set(record.generated_mesh);
    record = IdentityMeshCacheRecord{};
    record.private_visuals_component = kept;
}

void release_identity_mesh_cache(RemoteIdentityState& state) {
    for (IdentityMeshCacheRecord& record : state.identity_mesh_cache) {
        reset_identity_visual_record(record);
        unpin_object_from_root_set(record.private_visuals_component);
    }
    state.appearance_asset = nullptr;
}

}  // namespace VekMP
