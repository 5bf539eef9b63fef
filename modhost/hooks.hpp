// The mod host's hook registry. Registrations are kept for the life of the engine; the engine
// fires them from its tick, actor ticks, ProcessEvent, BeginPlay, EndPlay and object construction.
// Engine tick, actor tick, EndPlay and construction callbacks run only after the matching
// Hook*() call; BeginPlay and ProcessEvent callbacks run as soon as they are registered.
#pragma once

#include "modhost/globals.hpp"

namespace RC::Unreal::Hook {

template <class T>
class TCallbackIterationData {
public:
    explicit TCallbackIterationData(T value) : ReturnValue(value) {}
    T GetReturnValue() const { return ReturnValue; }
    void OverrideReturnValue(T value) { ReturnValue = value; Overridden = true; }
    bool IsOverridden() const { return Overridden; }

private:
    T ReturnValue;
    bool Overridden = false;
};

struct FCallbackOptions {
    bool bExclusive = false;  // first flag
    bool bReadonly = false;   // second flag: the callback may not override the result
    StringType OwnerModName;
    StringType HookName;
};

using EngineTickCallback = std::function<void(UEngine* engine, float delta_seconds)>;
using AActorTickCallback = std::function<void(AActor* actor, float delta_seconds)>;
using ProcessEventCallback = std::function<void(UObject* object, UFunction* function, void* parms)>;
using BeginPlayCallback = std::function<void(AActor* actor)>;
using EndPlayCallback = std::function<void(AActor* actor, EEndPlayReason reason)>;
using StaticConstructObjectPostCallback =
    std::function<void(TCallbackIterationData<UObject*>& data, const FStaticConstructObjectParameters& params)>;

void RegisterEngineTickPreCallback(EngineTickCallback callback);
void RegisterEngineTickPostCallback(EngineTickCallback callback);
void RegisterAActorTickPostCallback(AActorTickCallback callback);
void RegisterProcessEventPreCallback(ProcessEventCallback callback);
// From inside a ProcessEvent pre-callback: the script function of this call is not run (its
// script hooks neither).
void PreventOriginalFunctionCall();
// After the script function of a ProcessEvent call (and its script post-hooks) ran; not called
// when a pre-callback prevented the call.
void RegisterProcessEventPostCallback(ProcessEventCallback callback);
void RegisterBeginPlayPostCallback(BeginPlayCallback callback);
void RegisterEndPlayPreCallback(EndPlayCallback callback);
void RegisterStaticConstructObjectPostCallback(StaticConstructObjectPostCallback callback, const FCallbackOptions& options = {});

// Tests: the next Register*Callback throws FEngineError with this text instead of registering (a
// host that refuses a callback); later registrations work again.
void RefuseNextRegistration(std::string what);

void HookEngineTick();
void HookAActorTick();
void HookEndPlay();
void HookStaticConstructObject();

}  // namespace RC::Unreal::Hook
