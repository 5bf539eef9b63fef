#pragma once
// Upkeep of the world objects that client scripts place: the per-tick registry upkeep, the
// search for the engine objects the feature needs, and the placement of one object's actor.

#include <cstdint>
#include <string>
#include <string_view>

#include "mod/world/world_state.hpp"

namespace VekMP {

class VekNativeMod;
class ClientPipeBridge;
struct LocalPlayerSample;

// A process-wide reference to an engine support object: handle and full name.
struct EngineSupportReference {
    std::uint64_t handle = 0;
    std::u16string full_name;
};
struct EngineSupportReferences {
    EngineSupportReference static_mesh_actor_class;
    EngineSupportReference system_library_defaults;
    EngineSupportReference gameplay_statics_defaults;
    std::uint32_t scan_cursor = 0;
};
EngineSupportReferences& engine_support_references();

inline constexpr std::int32_t kSupportScanStep = 4096;

void update_world_object_registry(const LocalPlayerSample& sample, ClientPipeBridge* bridge);
void scan_world_object_engine_support();
// Applies the state JSON (x y z in metres, pitch yaw roll, sx sy sz, hidden, collision,
// selected) to the record's actor and verifies the placement.
bool set_actor_world_object_state(WorldObjectRecord& record, std::string_view state_json);

}  // namespace VekMP
