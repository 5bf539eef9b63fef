#pragma once
// Deferred actor spawning through the gameplay statics: the actor is made but has not begun play
// until it is finished, so its settings can be written first.

#include "mod/engine/engine_properties.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

// "BeginDeferredActorSpawnFromClass" at the transform (location, rotation as pitch, yaw, roll in
// degrees, scale 1), always spawned, no owner: the new actor, or null when the call cannot be made.
RC::Unreal::UObject* begin_deferred_actor_spawn(RC::Unreal::UObject* world_context, RC::Unreal::UClass* cls,
                                                const Vector3d& location, const Vector3d& rotation_deg);
// "FinishSpawningActor" at the same transform: the actor it returns, or null.
RC::Unreal::UObject* finish_deferred_actor_spawn(RC::Unreal::UObject* actor, const Vector3d& location,
                                                 const Vector3d& rotation_deg);

}  // namespace VekMP
