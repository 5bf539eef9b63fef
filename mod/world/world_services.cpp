/*
 * Keeps the world code's long-lived state behind accessor functions and tears down the objects
 * spawned for client resources. The accessors build their object on the first call and never
 * delete it, so a returned reference stays good until the process ends. Clearing the registry
 * walks from owner to record, asks each actor that still resolves to destroy itself, then drops
 * the owners and the remembered world.
 */
#include "mod/world/world_policy.hpp"
#include "mod/world/world_state.hpp"
#include "mod/world/state/world_environment.hpp"
#include "mod/world/state/world_texts.hpp"
#include "mod/world/mounts/mount_spawn_trial.hpp"

#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UObject;

// ---- world state


UObject* resolve_weak_object_path_ref(const ObjectReference& reference) {
    // The serial number sits in the upper 32 bits: 0x0000000500000012 carries serial 5 and goes on
    // to be resolved, while 0x12 carries none and gives null.
    if ((reference.handle >> 32) == 0 || reference.object == nullptr) return nullptr;
    return resolve_object_reference(reference);
}

WorldObjectRegistry& world_object_registry() {
    static auto* registry = new WorldObjectRegistry();
    return *registry;
}

void reset_world_object_record(WorldObjectRecord& record) {
    if (UObject* actor = resolve_weak_object_path_ref(record.actor)) {
        try {
            if (auto* destroy = actor->GetFunctionByNameInChain(u"K2_DestroyActor")) {
                // The extra byte keeps the buffer non-empty even for a function whose parameters
                // take zero bytes.
                std::vector<std::uint8_t> parms(destroy->GetParmsSize() + 1u, 0);
                actor->ProcessEvent(destroy, parms.data());
            }
        } catch (...) {
        }
    }
    // Runs even when the actor was gone or the destroy call threw, so a failed destroy is not
    // retried from this record. The entry itself stays in its owner's map.
    record = WorldObjectRecord{};
}

void clear_world_object_registry() {
    auto& registry = world_object_registry();
    for (auto& [name, owner] : registry.owners) {
        for (auto& [id, record] : owner.objects) reset_world_object_record(record);
    }
    registry.owners.clear();
    registry.world = ObjectReference{};
}

WorldEnvironmentApplier& world_environment_applier() {
    static auto* applier = new WorldEnvironmentApplier();
    return *applier;
}

WorldTexts& world_texts() {
    static auto* texts = new WorldTexts();
    return *texts;
}

bool is_policy_exempt_object(UObject* object) { return is_mount_trial_object(object); }

const RC::Unreal::FName& game_time_subsystem_name() {
    static const auto* name = new RC::Unreal::FName(u"GameTimeSubsystem", RC::Unreal::FNAME_Add);
    return *name;
}

const RC::Unreal::FName& weather_subsystem_name() {
    static const auto* name = new RC::Unreal::FName(u"WeatherSubsystem", RC::Unreal::FNAME_Add);
    return *name;
}

}  // namespace VekMP
