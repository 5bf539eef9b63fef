// The engine hooks: their installers and the callback slots handed to the host. Every slot
// reaches the mod only through active_mod and returns at once while it is null; no exception
// travels back into the host from a slot.

#include <cstring>
#include <optional>
#include <string>

#include "mod/core/native_mod.hpp"
#include "mod/core/cursor_guard.hpp"
#include "mod/base/object_access.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// The armor hook's earliest next attempt is process-wide.
std::uint64_t armor_hook_next_ms = 0;

// Runs ahead of the engine's own tick, so the key state and viewport capture set in
// on_engine_tick_pre are in place before that tick starts.
void engine_tick_pre_slot(UEngine* engine, float delta) {
    if (VekNativeMod* mod = active_mod.load()) {
        try {
            mod->on_engine_tick_pre(engine, delta);
        } catch (...) {
        }
    }
}

void engine_tick_post_slot(UEngine* engine, float delta) {
    if (VekNativeMod* mod = active_mod.load()) {
        try {
            mod->on_engine_tick_post(engine, delta);
        } catch (...) {
        }
    }
}

// Fires after actor ticks, so it can run many times within one frame; work added behind it is
// multiplied by the number of ticking actors.
void actor_tick_post_slot(AActor* actor, float) {
    if (VekNativeMod* mod = active_mod.load()) {
        try {
            mod->on_actor_tick_proxy(actor);
        } catch (...) {
        }
    }
}

// ProcessEvent is one of the engine's busiest paths, so on_anim_feed_pre_hook has to turn away
// unrelated calls quickly. It gets the object and function but not the parameter block.
void process_event_pre_slot(UObject* object, UFunction* function, void*) {
    if (VekNativeMod* mod = active_mod.load()) {
        try {
            mod->on_anim_feed_pre_hook(object, function);
        } catch (...) {
        }
    }
}

void construct_post_slot(Hook::TCallbackIterationData<UObject*>& data, const FStaticConstructObjectParameters& params) {
    VekNativeMod* mod = active_mod.load();
    if (mod == nullptr) return;
    try {
        // The hook runs after construction, so the new object is the call's return value. The
        // class comes from the construction parameters, and a null in either one ends the slot
        // before the mod is called.
        UObject* object = data.GetReturnValue();
        UClass* cls = params.Class;
        if (cls == nullptr || object == nullptr) return;
        mod->on_game_state_subsystem_constructed(cls, object);
    } catch (...) {
    }
}

void begin_play_post_slot(AActor* actor) {
    if (VekNativeMod* mod = active_mod.load()) {
        try {
            mod->world_policy_begin_play_callback(actor);
        } catch (...) {
        }
    }
}

void end_play_pre_slot(AActor* actor, EEndPlayReason reason) {
    if (VekNativeMod* mod = active_mod.load()) {
        try {
            // The reason is passed on as a plain 32-bit integer, so the receiving callback does
            // not depend on the engine's enum type.
            mod->world_policy_end_play_callback(actor, static_cast<std::int32_t>(reason));
        } catch (...) {
        }
    }
}

// One slot serves all three consumable functions: install_consumable_authority_hooks registers
// each with its own UFunction as custom data, and that pointer tells the handler which function
// was called.
void consumable_pre_slot(UnrealScriptFunctionCallableContext& context, void* custom_data) {
    if (VekNativeMod* mod = active_mod.load()) {
        try {
            on_consumable_authority_call(*mod, context.Context, static_cast<UFunction*>(custom_data), context.Params);
        } catch (...) {
        }
    }
}

void armor_pre_slot(UnrealScriptFunctionCallableContext& context, void* custom_data) {
    if (VekNativeMod* mod = active_mod.load()) {
        try {
            on_set_new_armor_call(*mod, context.Context, static_cast<UFunction*>(custom_data), context.Params);
        } catch (...) {
        }
    }
}

// No try block is needed around this call, because reconcile_door_native_query does its work
// inside its own. For this hook the Params block is the query's 4-byte result.
void door_query_post_slot(UnrealScriptFunctionCallableContext& context, void*) {
    if (VekNativeMod* mod = active_mod.load()) mod->reconcile_door_native_query(context.Context, context.Params);
}

// FindObject only finds objects already in memory, so null can simply mean that the owning class
// is not loaded yet; the installers treat it as a reason to try again later. The IsA test must
// come before the cast, since a path can name an object of another kind.
UFunction* find_script_function(const char16_t* path) {
    UObject* object = UObjectGlobals::FindObject(nullptr, nullptr, path, false);
    if (!ObjectAccess::is_live(object)) return nullptr;
    if (!object->IsA(UFunction::StaticClass())) return nullptr;
    return static_cast<UFunction*>(object);
}

// The door query function takes nothing and returns one 32-bit integer.
bool door_query_signature_expected(UFunction* function) {
    // The size alone rejects most other shapes: one 32-bit input plus a 32-bit result would take 8
    // bytes. The checks below then prove that the 4 bytes are a single integer return value at
    // offset 0, which reconcile_door_native_query relies on when it copies from and to the start
    // of the block.
    if (function->GetParmsSize() != 4) return false;
    auto* ret = CastField<FIntProperty>(function->FindPropertyByName(FName(u"ReturnValue", FNAME_Find)));
    if (ret == nullptr || ret->GetArrayDim() * ret->GetElementSize() != 4 || ret->GetOffset_Internal() != 0 ||
        ret->GetArrayDim() != 1 || !ret->HasAnyPropertyFlags(CPF_ReturnParm)) {
        return false;
    }
    int parameters = 0;
    bool only_return = true;
    // Counts only properties flagged as parameters, so a function's local variables do not matter.
    // The signature passes when exactly one is counted and it is the return value itself.
    auto visit = [&](FProperty* property) {
        if (property == nullptr || !property->HasAnyPropertyFlags(CPF_Parm)) return;
        ++parameters;
        if (property != ret) only_return = false;
    };
    // From engine 4.25 on, properties are FField objects in the ChildProperties list; before that
    // they were UField objects in the Children list. Walking the wrong list would miss the
    // parameters.
    if (Version::IsAtLeast(4, 25)) {
        for (FField* field = function->GetChildProperties(); field != nullptr; field = field->GetNextFFieldUnsafe()) {
            visit(CastField<FProperty>(field));
        }
    } else {
        for (UField* field = function->GetChildren(); field != nullptr; field = field->GetNext()) {
            visit(CastField<FProperty>(static_cast<FField*>(field)));
        }
    }
    return only_return && parameters == 1;
}

}  // namespace

void VekNativeMod::on_engine_tick_pre(UEngine* engine, float) {
    if (engine == nullptr) return;
    // The held state is refreshed before the capture step, so anything there that reads it sees
    // this tick's value and not the last one's.
    client_bridge.requests.bound_key_held = cursor_guard_tick(client_bridge.requests.bound_keys);
    apply_viewport_input_capture(*this, engine);
}

void VekNativeMod::install_engine_tick_post_hook() {
    // Each callback has its own flag. If registering the post callback throws after the pre
    // callback went in, the next call registers only the missing one, and the pre slot does not
    // run twice per tick.
    if (engine_tick_pre_registered && engine_tick_hook_installed) return;
    try {
        if (!engine_tick_pre_registered) {
            Hook::RegisterEngineTickPreCallback(&engine_tick_pre_slot);
            engine_tick_pre_registered = true;
        }
        if (!engine_tick_hook_installed) {
            Hook::RegisterEngineTickPostCallback(&engine_tick_post_slot);
            engine_tick_hook_installed = true;
        }
        Hook::HookEngineTick();
        write_native_debug_log("engine tick input pre-hook and animation post-hook installed");
    } catch (...) {
        write_native_debug_log("engine tick hook install failed");
    }
}

void VekNativeMod::install_actor_tick_proxy_hook() {
    if (actor_tick_hook_installed) return;
    try {
        Hook::RegisterAActorTickPostCallback(&actor_tick_post_slot);
        Hook::HookAActorTick();
        actor_tick_hook_installed = true;
        // Reached only once the actor tick callback and hook went in without throwing. The engine
        // tick installer catches its own failures and keeps its own flags, so it can be called
        // from here or on its own.
        install_engine_tick_post_hook();
        tick_hook_drives = true;
        write_native_debug_log("actor tick proxy hook installed");
    } catch (...) {
        actor_tick_hook_installed = false;
        write_native_debug_log("actor tick proxy hook install failed");
    }
}

void VekNativeMod::install_anim_pre_hook() {
    if (anim_pre_hook_installed) return;
    Hook::RegisterProcessEventPreCallback(&process_event_pre_slot);
    // Set straight after registration, so a repeated call returns early and cannot add a second
    // callback, which would run the animation feed twice per event.
    anim_pre_hook_installed = true;
    write_native_debug_log("native anim pre hook installed");
    write_startup_status();
}

void VekNativeMod::install_subsystem_capture_hook() {
    if (subsystem_capture_hook_installed) return;
    try {
        // Both results are dropped. The calls stand before the registration, so a throw in either
        // of them reaches the catch with no callback registered yet.
        game_time_subsystem_name();
        weather_subsystem_name();
        Hook::FCallbackOptions options;
        options.bExclusive = false;
        // Matches construct_post_slot, which reads the constructed object and leaves the return
        // value as it is.
        options.bReadonly = true;
        options.OwnerModName = kModName;
        options.HookName = u"CaptureGameStateSubsystems";
        Hook::RegisterStaticConstructObjectPostCallback(&construct_post_slot, options);
        Hook::HookStaticConstructObject();
        subsystem_capture_hook_installed = true;
        write_native_debug_log("GameState subsystem construction capture hook installed");
    } catch (...) {
        subsystem_capture_hook_installed = false;
        write_native_debug_log("GameState subsystem construction capture hook install failed");
    }
}

void VekNativeMod::install_world_policy_begin_play_hook() {
    if (begin_play_hook_active) return;
    try {
        Hook::RegisterBeginPlayPostCallback(&begin_play_post_slot);
        begin_play_hook_active = true;
        write_native_debug_log("multiplayer world policy BeginPlay post hook installed");
    } catch (...) {
        begin_play_hook_active = false;
        write_native_debug_log("multiplayer world policy BeginPlay hook install failed");
    }
    // The policy is told the outcome on success and on failure alike, so it can tell whether
    // BeginPlay callbacks will reach it. Without a policy there is nobody to tell.
    if (world_policy) set_begin_play_hook_active(*world_policy, begin_play_hook_active);
}

void VekNativeMod::install_world_policy_end_play_hook() {
    if (end_play_hook_installed) return;
    try {
        Hook::RegisterEndPlayPreCallback(&end_play_pre_slot);
        Hook::HookEndPlay();
        end_play_hook_installed = true;
        write_native_debug_log("local spell projectile EndPlay pre-hook installed");
    } catch (...) {
        end_play_hook_installed = false;
        write_native_debug_log("local spell projectile EndPlay hook install failed");
    }
}

void VekNativeMod::install_consumable_authority_hooks() {
    if (consumable_hooks_installed) return;
    const std::uint64_t now = Platform::tick_count_ms();
    // The mask holds one bit per function, so 7 (1 + 2 + 4) means that all three are hooked. Calls
    // that come too early return without using up an attempt.
    if (consumable_hook_mask == 7 || consumable_hook_attempts >= kConsumableHookAttemptLimit ||
        now < consumable_hook_next_ms) {
        return;
    }
    ++consumable_hook_attempts;
    // Set before any lookup, so a pass that finds nothing also waits: an attempt at 5000 ms allows
    // the next one from 6000 ms.
    consumable_hook_next_ms = now + 1000;
    for (int i = 0; i < 3; ++i) {
        const auto bit = static_cast<std::uint8_t>(1u << i);
        // Keeps a function from being hooked twice across passes. With mask 5, functions 0 and 2
        // are done; only i = 1 is tried, and its bit 2 brings the mask to 7.
        if ((consumable_hook_mask & bit) != 0) continue;
        try {
            UFunction* function = find_script_function(kConsumableHookFunctions[i]);
            if (function == nullptr) continue;
            const std::int32_t id = function->RegisterPreHook(&consumable_pre_slot, function);
            registered_script_hooks.emplace_back(function, id);
            consumable_hook_mask = static_cast<std::uint8_t>(consumable_hook_mask | bit);
        } catch (...) {
            // An exception ends this pass, but the bits already set stay, so a later attempt goes
            // on with the functions still missing.
            break;
        }
    }
    consumable_hooks_installed = consumable_hook_mask == 7;
    // The first figure is the size of the list shared with the armor and door hooks, so it can be
    // above 3; the mask is what shows progress for the consumables.
    const std::string line = "consumable authority hooks=" + std::to_string(registered_script_hooks.size()) +
                             " mask=" + std::to_string(consumable_hook_mask) +
                             " attempts=" + std::to_string(consumable_hook_attempts);
    write_native_debug_log(std::string_view(line));
    append_tick_log_line(config.runtime_folder / EventLogName::kConsumableSync, std::string_view(line));
}

void VekNativeMod::install_armor_authority_hook() {
    const std::uint64_t now = Platform::tick_count_ms();
    if (now < armor_hook_next_ms) return;
    // Moved forward before the lookup, so a function that is not loaded yet is searched for at
    // most once a second and not on every call.
    armor_hook_next_ms = now + 1000;
    try {
        UFunction* function = find_script_function(kArmorHookFunction);
        if (function == nullptr) return;
        const std::int32_t id = function->RegisterPreHook(&armor_pre_slot, function);
        registered_script_hooks.emplace_back(function, id);
        armor_hook_installed = true;
        write_armor_authority_log(*this, u"optional-hook-installed");
    } catch (...) {
    }
}

// The door's current step as the game returned it (the query's block holds only the 32-bit
// result, at offset 0) is replaced by the step the door shows for a door another player moved.
void VekNativeMod::reconcile_door_native_query(UObject* component, void* result) {
    // The policy is consulted only on the game thread. On any other thread, or without a policy or
    // a result block, the game's own answer stands.
    if (current_thread_id() != game_thread_id || !world_policy || result == nullptr) return;
    try {
        std::int32_t native = 0;
        // Copying the bytes makes no assumption about the alignment or type of the untyped block;
        // the write back below does the same.
        std::memcpy(&native, result, sizeof native);
        const std::optional<std::int32_t> corrected = world_policy->override_door_current_step(component, native);
        // No override, or one equal to the game's answer, leaves the block untouched. If the game
        // returns 2 and the policy answers 3, the caller of the query receives 3.
        if (!corrected || *corrected == native) return;
        // Only the first 128 corrections are logged, because the query can run often; later ones
        // are still applied.
        if (door_query_correction_lines++ < 128) {
            append_tick_log_line(config.runtime_folder / EventLogName::kMechanismHandoff,
                                 "door native query corrected from=" + std::to_string(native) + " to=" + std::to_string(*corrected));
        }
        std::memcpy(result, &*corrected, sizeof native);
    } catch (...) {
    }
}

void VekNativeMod::install_mechanism_door_query_hook() {
    const std::uint64_t now = Platform::tick_count_ms();
    if (door_query_hook_installed || now < door_hook_next_ms) return;
    door_hook_next_ms = now + 1000;
    try {
        UFunction* function = find_script_function(kDoorQueryHookFunction);
        // A function of the wrong shape is left unhooked, as the post slot would otherwise read
        // and write 4 bytes of something else. The time set above makes both this case and a
        // missing function wait a second.
        if (function == nullptr || !door_query_signature_expected(function)) return;
        // A post hook is needed because the result exists only after the query has run. The slot
        // needs no custom data, as it serves this one function.
        const std::int32_t id = function->RegisterPostHook(&door_query_post_slot, nullptr);
        registered_script_hooks.emplace_back(function, id);
        door_query_hook_installed = true;
        append_tick_log_line(config.runtime_folder / EventLogName::kMechanismHandoff,
                             std::string_view("scoped door query post-hook installed"));
    } catch (...) {
    }
}

}  // namespace VekMP
