/*
 * Stores callbacks in the lists owned by ObjectSystem::Hooks() and sets the flags that switch some
 * of them on. Each Register function first checks for a pending refusal, then moves the callback
 * to the end of its list, so callbacks keep their registration order. The Hook functions and
 * PreventOriginalFunctionCall only set a flag and leave a pending refusal untouched.
 */
#include "modhost/object_system.hpp"

#include <optional>
#include <string>

namespace RC::Unreal::Hook {

namespace {

std::optional<std::string>& pending_refusal() {
    static std::optional<std::string> what;
    return what;
}

// A registration the host was told to refuse throws instead of registering.
void refuse_when_told() {
    // The text is moved out and the refusal cleared before the throw, so exactly one registration
    // fails and the next succeeds.
    if (std::optional<std::string>& what = pending_refusal()) {
        const std::string text = std::move(*what);
        what.reset();
        throw FEngineError(text);
    }
}

}  // namespace

// A second call before any registration replaces the text; refusals do not add up.
void RefuseNextRegistration(std::string what) { pending_refusal() = std::move(what); }

void RegisterEngineTickPreCallback(EngineTickCallback callback) { refuse_when_told(); ObjectSystem::Hooks().engine_tick_pre.push_back(std::move(callback)); }
void RegisterEngineTickPostCallback(EngineTickCallback callback) { refuse_when_told(); ObjectSystem::Hooks().engine_tick_post.push_back(std::move(callback)); }
void RegisterAActorTickPostCallback(AActorTickCallback callback) { refuse_when_told(); ObjectSystem::Hooks().actor_tick_post.push_back(std::move(callback)); }
// Held by pointer, so a callback keeps its address when the vector grows.
void RegisterProcessEventPreCallback(ProcessEventCallback callback) { refuse_when_told(); ObjectSystem::Hooks().process_event_pre.push_back(std::make_unique<const ProcessEventCallback>(std::move(callback))); }
void RegisterProcessEventPostCallback(ProcessEventCallback callback) { refuse_when_told(); ObjectSystem::Hooks().process_event_post.push_back(std::make_unique<const ProcessEventCallback>(std::move(callback))); }
void PreventOriginalFunctionCall() { ObjectSystem::PreventCurrentCall() = true; }
void RegisterBeginPlayPostCallback(BeginPlayCallback callback) { refuse_when_told(); ObjectSystem::Hooks().begin_play_post.push_back(std::move(callback)); }
void RegisterEndPlayPreCallback(EndPlayCallback callback) { refuse_when_told(); ObjectSystem::Hooks().end_play_pre.push_back(std::move(callback)); }
void RegisterStaticConstructObjectPostCallback(StaticConstructObjectPostCallback callback, const FCallbackOptions& options) {
    refuse_when_told();
    // The options stay with the callback, because StaticConstructObject reads bReadonly after each
    // run.
    ObjectSystem::Hooks().construct_post.emplace_back(std::move(callback), options);
}

void HookEngineTick() { ObjectSystem::Hooks().engine_tick_hooked = true; }
void HookAActorTick() { ObjectSystem::Hooks().actor_tick_hooked = true; }
void HookEndPlay() { ObjectSystem::Hooks().end_play_hooked = true; }
// StaticConstructObject tests this flag on each call, so callbacks may be registered before or
// after it is set.
void HookStaticConstructObject() { ObjectSystem::Hooks().construct_hooked = true; }

}  // namespace RC::Unreal::Hook
