#include "modhost/object_system.hpp"

namespace RC::Unreal::Hook {

void RegisterEngineTickPreCallback(EngineTickCallback callback) { ObjectSystem::Hooks().engine_tick_pre.push_back(std::move(callback)); }
void RegisterEngineTickPostCallback(EngineTickCallback callback) { ObjectSystem::Hooks().engine_tick_post.push_back(std::move(callback)); }
void RegisterAActorTickPostCallback(AActorTickCallback callback) { ObjectSystem::Hooks().actor_tick_post.push_back(std::move(callback)); }
void RegisterProcessEventPreCallback(ProcessEventCallback callback) { ObjectSystem::Hooks().process_event_pre.push_back(std::make_unique<const ProcessEventCallback>(std::move(callback))); }
void RegisterProcessEventPostCallback(ProcessEventCallback callback) { ObjectSystem::Hooks().process_event_post.push_back(std::make_unique<const ProcessEventCallback>(std::move(callback))); }
void PreventOriginalFunctionCall() { ObjectSystem::PreventCurrentCall() = true; }
void RegisterBeginPlayPostCallback(BeginPlayCallback callback) { ObjectSystem::Hooks().begin_play_post.push_back(std::move(callback)); }
void RegisterEndPlayPreCallback(EndPlayCallback callback) { ObjectSystem::Hooks().end_play_pre.push_back(std::move(callback)); }
void RegisterStaticConstructObjectPostCallback(StaticConstructObjectPostCallback callback, const FCallbackOptions& options) {
    ObjectSystem::Hooks().construct_post.emplace_back(std::move(callback), options);
}

void HookEngineTick() { ObjectSystem::Hooks().engine_tick_hooked = true; }
void HookAActorTick() { ObjectSystem::Hooks().actor_tick_hooked = true; }
void HookEndPlay() { ObjectSystem::Hooks().end_play_hooked = true; }
void HookStaticConstructObject() { ObjectSystem::Hooks().construct_hooked = true; }

}  // namespace RC::Unreal::Hook
