#pragma once
// World mechanisms and world policy: the policy object the mod owns and the operations the mod
// core calls. Until the policy lands it keeps its settings and callbacks but sweeps nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "mod/core/runtime_config.hpp"

namespace RC::Unreal {
class UObject;
}
namespace RC::Unreal {
struct UnrealScriptFunctionCallableContext;
}

namespace VekMP {

// What the policy reports about a world object it observed.
struct WorldObjectObservation {
    std::uint64_t object_key = 0;
    std::uint8_t kind = 0;
    bool flags[3] = {false, false, false};
};

class MultiplayerWorldPolicy {
public:
    // The object filter: true for objects the policy must leave alone.
    std::function<bool(RC::Unreal::UObject*)> object_filter;
    std::function<RC::Unreal::UObject*(std::int32_t door_step)> door_animation_resolver;
    std::function<bool(const std::uint8_t* message52)> mechanism_intent_sender;
    std::function<bool(const WorldObjectObservation&)> observation_sender;
    WorldPolicySettings settings;
    std::filesystem::path report_folder;
    bool begin_play_hook_active = false;
    std::uint32_t begin_play_count = 0;
    std::vector<RC::Unreal::UObject*> protected_objects;
};

void configure_world_policy(MultiplayerWorldPolicy& policy, const WorldPolicySettings& settings,
                            const std::filesystem::path& report_folder);
void set_begin_play_hook_active(MultiplayerWorldPolicy& policy, bool active);
void set_observation_sender(MultiplayerWorldPolicy& policy, std::function<bool(const WorldObjectObservation&)> sender);
void tick_world_policy(MultiplayerWorldPolicy& policy, RC::Unreal::UObject* local_pawn,
                       const std::vector<RC::Unreal::UObject*>& remote_proxies,
                       const std::vector<RC::Unreal::UObject*>& owned_actors, bool armed);
void protect_owned_object(MultiplayerWorldPolicy& policy, RC::Unreal::UObject* actor);
void on_actor_begin_play(MultiplayerWorldPolicy& policy, RC::Unreal::UObject* actor);
void on_actor_end_play(MultiplayerWorldPolicy& policy, RC::Unreal::UObject* actor);
void reconcile_door_native_query(RC::Unreal::UnrealScriptFunctionCallableContext& context, void* custom_data);

}  // namespace VekMP
