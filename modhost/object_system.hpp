// Internal state of the engine stand-in shared by its source files (not part of the API).
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "modhost/engine.hpp"
#include "modhost/hooks.hpp"

namespace RC::Unreal {

// Objects a level of a game holds at once (a few hundred thousand): the path and name tables are
// sized for them from the start.
inline constexpr std::size_t kLevelObjects = std::size_t(1) << 18;

struct CoreClasses {
    UClass* Object = nullptr;
    UClass* Class = nullptr;
    UClass* Struct = nullptr;
    UClass* ScriptStruct = nullptr;
    UClass* Function = nullptr;
    UClass* Enum = nullptr;
    UClass* Package = nullptr;
    UScriptStruct* Vector = nullptr;
    UScriptStruct* Vector2D = nullptr;
    UScriptStruct* Rotator = nullptr;
    UScriptStruct* LinearColor = nullptr;
    UScriptStruct* Color = nullptr;
    UScriptStruct* Guid = nullptr;
};

struct HookRegistry {
    std::vector<Hook::EngineTickCallback> engine_tick_pre;
    std::vector<Hook::EngineTickCallback> engine_tick_post;
    std::vector<Hook::AActorTickCallback> actor_tick_post;
    // Each callback in a place of its own: a registration while the list is dispatched may move the
    // list, never a callback, so each runs in place (no copy per engine call).
    std::vector<std::unique_ptr<const Hook::ProcessEventCallback>> process_event_pre;
    std::vector<std::unique_ptr<const Hook::ProcessEventCallback>> process_event_post;
    std::vector<Hook::BeginPlayCallback> begin_play_post;
    std::vector<Hook::EndPlayCallback> end_play_pre;
    std::vector<std::pair<Hook::StaticConstructObjectPostCallback, Hook::FCallbackOptions>> construct_post;
    bool engine_tick_hooked = false;
    bool actor_tick_hooked = false;
    bool end_play_hooked = false;
    bool construct_hooked = false;
    int32 next_script_hook_id = 1;
    Engine::ActorSpawner spawner;
};

struct ObjectSystem {
    // Memory that is never given back; every object start is remembered with its size.
    static void* Allocate(std::size_t size);
    static bool IsObjectStart(const void* address);
    // Inline: every engine call checks its object and function. An address checked as an object
    // start is answered by the accessors' cache (a start stays one).
    static bool IsLive(const UObjectBase* object) {
        if (object == nullptr) return false;
        const auto key = reinterpret_cast<uintptr_t>(object);
        if (UObjectBase::CheckedStarts[UObjectBase::CheckedSlot(key)].load(std::memory_order_relaxed) != key + 1 &&
            !RememberObjectStart(object))
            return false;
        FUObjectItem* item = FUObjectArray::IndexToObject(object->InternalIndex);
        return item != nullptr && item->Object == object && item->IsValid(true);
    }
    // IsObjectStart, an object start kept in the accessors' cache.
    static bool RememberObjectStart(const UObjectBase* object);

    static int32 AddToArray(UObjectBase* object);
    static UObject* Construct(UClass* cls, UObject* outer, FName name, EObjectFlags flags, UObject* template_object);
    static UObject* FindByPath(StringViewType path);
    static void Index(UObject* object);
    static int32 Collect();
    static void Reset();
    static void ForEachLive(const std::function<bool(UObject*, int32)>& visit);
    static int32 LiveCount();

    // Bootstraps the core classes for the running version.
    static void BootCore();

    static CoreClasses& Core();
    static HookRegistry& Hooks();
    // Set by a ProcessEvent pre-callback that stops the call being dispatched on this thread.
    static bool& PreventCurrentCall();
    static bool& NativePhase();
    static void SetStructSizes(UStruct* s, int32 native_size);
    // True when the struct's values need nothing done at their end (as its properties are now),
    // with the bytes a value starts as in `image` (empty: zeros).
    static bool FixedValues(const UStruct* s, std::vector<uint8>& image);
    static void SetClassDefaultObject(UClass* cls, UObject* cdo) { cls->ClassDefaultObject = cdo; }
    static void SetHeader(UObjectBase* o, UClass* cls, UObject* outer, FName name, EObjectFlags flags) {
        o->ClassPrivate = cls;
        o->OuterPrivate = outer;
        o->NamePrivate = name;
        o->ObjectFlags = flags;
    }
    static void SetSuper(UStruct* s, UStruct* super) { s->SuperStruct = super; }
};

}  // namespace RC::Unreal
