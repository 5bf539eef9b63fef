#include "modhost/actor.hpp"

#include <algorithm>
#include <cstring>

#include "modhost/object_system.hpp"

namespace RC::Unreal {

namespace {

Engine::CallResult call(AActor* actor, StringViewType name, const std::function<void(Engine::Parms&)>& fill = {}) {
    if (actor == nullptr) RaiseStructuredException(actor, "actor helper on a null actor");
    return Engine::call_function(actor, name, fill);
}

FRotator as_rotator(const FVector& v) { return FRotator{v.X, v.Y, v.Z}; }

}  // namespace

namespace ActorHelpers {

bool K2_SetActorLocation(AActor* actor, const FVector& location, bool sweep, FHitResult& hit, bool teleport) {
    auto result = call(actor, u"K2_SetActorLocation", [&](Engine::Parms& p) {
        p.set_vector(u"NewLocation", location);
        p.set_bool(u"bSweep", sweep);
        p.set_bool(u"bTeleport", teleport);
    });
    Engine::Parms p = result.parms();
    FProperty* hit_property = p.property(u"SweepHitResult");
    std::size_t n = std::min<std::size_t>(hit.Data.size(), static_cast<std::size_t>(hit_property->GetSize()));
    std::memcpy(hit.Data.data(), p.value_ptr(u"SweepHitResult"), n);
    return p.get_bool(u"ReturnValue");
}

bool K2_SetActorRotation(AActor* actor, const FRotator& rotation, bool teleport_physics) {
    auto result = call(actor, u"K2_SetActorRotation", [&](Engine::Parms& p) {
        p.set_vector(u"NewRotation", FVector{rotation.Pitch, rotation.Yaw, rotation.Roll});
        p.set_bool(u"bTeleportPhysics", teleport_physics);
    });
    return result.parms().get_bool(u"ReturnValue");
}

FVector K2_GetActorLocation(AActor* actor) { return call(actor, u"K2_GetActorLocation").parms().get_vector(u"ReturnValue"); }
FRotator K2_GetActorRotation(AActor* actor) { return as_rotator(call(actor, u"K2_GetActorRotation").parms().get_vector(u"ReturnValue")); }
FVector GetActorForwardVector(AActor* actor) { return call(actor, u"GetActorForwardVector").parms().get_vector(u"ReturnValue"); }
void SetActorHiddenInGame(AActor* actor, bool hidden) {
    call(actor, u"SetActorHiddenInGame", [&](Engine::Parms& p) { p.set_bool(u"bNewHidden", hidden); });
}
void SetActorEnableCollision(AActor* actor, bool enable) {
    call(actor, u"SetActorEnableCollision", [&](Engine::Parms& p) { p.set_bool(u"bNewActorEnableCollision", enable); });
}
void SetActorTickEnabled(AActor* actor, bool enabled) {
    call(actor, u"SetActorTickEnabled", [&](Engine::Parms& p) { p.set_bool(u"bEnabled", enabled); });
}

}  // namespace ActorHelpers

bool AActor::K2_SetActorLocation(const FVector& location, bool sweep, FHitResult& hit, bool teleport) {
    return ActorHelpers::K2_SetActorLocation(this, location, sweep, hit, teleport);
}
bool AActor::K2_SetActorRotation(const FRotator& rotation, bool teleport_physics) {
    return ActorHelpers::K2_SetActorRotation(this, rotation, teleport_physics);
}
FVector AActor::K2_GetActorLocation() { return ActorHelpers::K2_GetActorLocation(this); }
FRotator AActor::K2_GetActorRotation() { return ActorHelpers::K2_GetActorRotation(this); }
FVector AActor::GetActorForwardVector() { return ActorHelpers::GetActorForwardVector(this); }
void AActor::SetActorHiddenInGame(bool hidden) { ActorHelpers::SetActorHiddenInGame(this, hidden); }
void AActor::SetActorEnableCollision(bool enable) { ActorHelpers::SetActorEnableCollision(this, enable); }
void AActor::SetActorTickEnabled(bool enabled) { ActorHelpers::SetActorTickEnabled(this, enabled); }

void Engine::set_actor_spawner(ActorSpawner spawner) { ObjectSystem::Hooks().spawner = std::move(spawner); }

AActor* UWorld::SpawnActor(UClass* cls, const FVector* location, const FRotator* rotation) {
    if (!ObjectSystem::IsLive(this)) RaiseStructuredException(this, "SpawnActor on a world that is not live");
    auto& spawner = ObjectSystem::Hooks().spawner;
    if (!spawner || cls == nullptr || !ObjectSystem::IsLive(cls)) return nullptr;
    return spawner(this, cls, location != nullptr ? *location : FVector{}, rotation != nullptr ? *rotation : FRotator{});
}

}  // namespace RC::Unreal
