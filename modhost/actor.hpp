// Engine value types and the host's own actor helpers (they call the actor's script functions).
#pragma once

#include <array>

#include "modhost/reflection.hpp"

namespace RC::Unreal {

// A location or direction; stored by the engine as floats before 5.0 and doubles from 5.0.
struct FVector {
    double X = 0, Y = 0, Z = 0;
};
struct FRotator {
    double Pitch = 0, Yaw = 0, Roll = 0;
    double GetPitch() const { return Pitch; }
    double GetYaw() const { return Yaw; }
    double GetRoll() const { return Roll; }
};
// A hit record as the engine fills it (its bytes, up to this size).
struct FHitResult {
    alignas(8) std::array<uint8, 256> Data{};
};

// The host's helpers on actors. Each finds the actor's script function by name and runs it with
// ProcessEvent; a missing function throws FEngineError.
namespace ActorHelpers {
bool K2_SetActorLocation(AActor* actor, const FVector& location, bool sweep, FHitResult& hit, bool teleport);
bool K2_SetActorRotation(AActor* actor, const FRotator& rotation, bool teleport_physics);
FVector K2_GetActorLocation(AActor* actor);
FRotator K2_GetActorRotation(AActor* actor);
FVector GetActorForwardVector(AActor* actor);
void SetActorHiddenInGame(AActor* actor, bool hidden);
void SetActorEnableCollision(AActor* actor, bool enable);
void SetActorTickEnabled(AActor* actor, bool enabled);
}  // namespace ActorHelpers

}  // namespace RC::Unreal
