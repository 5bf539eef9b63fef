#pragma once
// Actors and their components through guarded engine calls: hiding, showing and scaling actors,
// destroying actors and components, adding components by class and finishing deferred ones, and
// the body mesh of a proxy character. Each call is false (or null) when an object is not live, a
// function or parameter is missing or the call throws.

#include <cstdint>
#include <string_view>

namespace RC::Unreal {
class AActor;
class UClass;
class UObject;
}  // namespace RC::Unreal

namespace VekMP {

inline constexpr const char16_t* kSkeletalMeshComponentClass = u"/Script/Engine.SkeletalMeshComponent";

bool set_actor_hidden(RC::Unreal::AActor* actor, bool hidden);
// Shows the actor, stops its tick and resets its scale; false when an engine call failed.
bool show_actor_untick(RC::Unreal::UObject* actor);
// show_actor_untick for a proxy, whose engine calls are made only when something may have
// changed since the last time: set_actor_hidden, or the actor's hidden flag found set.
bool show_proxy_untick(RC::Unreal::AActor* proxy);
bool set_actor_unit_scale(RC::Unreal::AActor* actor);
bool destroy_actor_quietly(RC::Unreal::AActor* actor);
bool destroy_component(RC::Unreal::UObject* component);

// The identity transform is sized by the running engine (96 bytes from 5.0, 48 before).
RC::Unreal::UObject* add_component_by_class(RC::Unreal::UObject* actor, RC::Unreal::UClass* component_class, bool manual_attachment,
                                            bool deferred_finish);
std::int32_t engine_transform_size();
// Completes a component added with deferred finishing, at the identity transform.
bool finish_add_component(RC::Unreal::UObject* actor, RC::Unreal::UObject* component, bool manual_attachment);

// K2_AttachToComponent of the component to the parent's socket: location kept relative or
// snapped, rotation and scale snapped, no welding; true when the call ran and did not answer false.
bool attach_to_component_socket(RC::Unreal::UObject* component, RC::Unreal::UObject* parent, std::u16string_view socket,
                                bool keep_relative_location);

// The mod's own-spawn counter: raised around an actor spawn of the mod, never below 0.
std::int32_t own_spawn_counter();
class OwnSpawnScope {
public:
    OwnSpawnScope();
    ~OwnSpawnScope();
    OwnSpawnScope(const OwnSpawnScope&) = delete;
    OwnSpawnScope& operator=(const OwnSpawnScope&) = delete;
};

// The proxy actor's own "CharacterMesh0" skeletal mesh component, or null.
RC::Unreal::UObject* find_remote_proxy_character_mesh(RC::Unreal::UObject* proxy_actor);

}  // namespace VekMP
