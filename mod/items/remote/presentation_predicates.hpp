// Yes/no checks the remote presentation asks before it acts: a pickup animation, a remembered
// appearance context still current, an instance of one of the two tracked remote animation
// classes, and an interaction asset that still has to be loaded.
#pragma once

#include <array>
#include <cstdint>

#include "mod/engine/engine_objects.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// The record's action flag is clear, its action state is 9 (interaction) and its montage is one
// of the pickup montages.
bool is_pickup_montage_state(bool action_flag, std::uint8_t action_state, std::uint32_t montage_hash);

// The objects remembered before a mesh swap step and the record's appearance generations then.
struct CaptureContext {
    ObjectRef proxy, proxy_mesh, applied;
    std::array<std::uint32_t, 4> generations{};
    RC::Unreal::UObject* applying = nullptr;
};
// `proxy_actor` is the record's proxy actor now, `proxy_mesh` its character mesh now.
bool is_capture_context_current(const CaptureContext& context, const std::array<std::uint32_t, 4>& generations,
                                RC::Unreal::UObject* proxy_actor, RC::Unreal::UObject* proxy_mesh);

// The object is live, the class is the one its rooted cache holds, and the object is an instance.
bool is_instance_of_tracked_class(const CachedClassRef& tracked, RC::Unreal::UObject* object);

// The interaction assets: slots 0..6 and 13..15 montages with their load stamps, 7..12 meshes.
struct InteractionAssetSlots {
    std::array<RC::Unreal::UObject*, 16> objects{};
    std::array<std::uint32_t, 16> load_stamps{};
};
bool is_cached_asset_missing(const InteractionAssetSlots& slots, std::size_t slot);
// The montage and mesh slots of a consume interaction's category (1..5), or the montage slot of a
// door or winch interaction; -1 when the interaction has none.
int interaction_montage_slot(std::uint8_t interaction_kind, std::uint8_t category);
int interaction_mesh_slot(std::uint8_t interaction_kind, std::uint8_t category);

}  // namespace VekMP
