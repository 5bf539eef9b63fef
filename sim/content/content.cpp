/*
 * Finds content classes and structs by path, runs the registration functions of the content areas
 * in a fixed order and keeps the list of per-frame callbacks. The lookups throw on an unknown
 * path, so a registration that runs too early stops with an error instead of going on with a null
 * class. Registrations add callbacks to one shared list, which run_frame_callbacks calls in the
 * order they were added until the list is cleared. The remaining helpers create components, enter
 * them in their actor's lists and read an actor's root or the first player's controller.
 */
#include "sim/content/content.hpp"

#include "modhost/native_field.hpp"
#include "sim/content/customizable_character.hpp"
#include "sim/content/local_ranged_magic.hpp"

#include "sim/content/camera_content.hpp"

#include <cstring>

namespace VekSim {

UClass* find_class(std::u16string_view path) {
    UObject* found = UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, path);
    if (found == nullptr) throw FEngineError("content class is missing");
    return static_cast<UClass*>(found);
}

UScriptStruct* find_struct(std::u16string_view path) {
    UObject* found = UObjectGlobals::FindObject(UScriptStruct::StaticClass(), nullptr, path);
    if (found == nullptr) throw FEngineError("content struct is missing");
    return static_cast<UScriptStruct*>(found);
}

namespace {
std::vector<std::function<void(uint64)>>& frame_callbacks() {
    static std::vector<std::function<void(uint64)>> callbacks;
    return callbacks;
}
}  // namespace

void on_frame(std::function<void(uint64 frame)> callback) { frame_callbacks().push_back(std::move(callback)); }

// A callback added during a frame is first called in the next one, and clearing the list from
// inside a callback does not stop the calls of the current frame.
void run_frame_callbacks(uint64 frame) {
    auto callbacks = frame_callbacks();  // a callback may add another
    for (auto& callback : callbacks) callback(frame);
}

void clear_frame_callbacks() { frame_callbacks().clear(); }

// A step that looks up a class must stand after the step that builds it. For example,
// register_customizable_character expects the skeletal mesh and material instance classes to exist
// already.
void register_all_content() {
    register_engine_world();
    register_component_functions();
    register_ui_and_materials();
    register_nameplate_content();
    register_notification_widgets();
    register_front_end();
    register_vek_game();
    register_world_content();
    register_assets();
    register_world_objects_content();
    register_identity_meshes();
    register_customizable_character();
    register_effects_and_customization();
    register_component_extras();
    register_mod_hook_content();
    register_remote_proxy_content();
    register_door_content();
    register_lever_content();
    register_story_content();
    register_remote_animation_assets();
    register_remote_action_assets();
    register_input_content();
    register_world_environment_content();
    register_world_state_content();
    register_presentation_effects();
    register_monster_assets();  // after the effects: its sounds are FMOD events
    register_local_player_content();
    register_mount_content();
    register_character_definitions();
    register_camera_content();
    register_game_item_classes();  // last: the item classes no other content registered
}

UObject* create_component(UObject* actor, UClass* cls, std::u16string_view name) {
    UObject* component = NewObject(actor, cls, FName(name));
    E::Parms actor_fields = E::fields(actor);
    auto& list = actor_fields.ref<FScriptArray>(u"InstanceComponents");
    // Add may move the list's storage, so the data pointer is taken after it, never before.
    int32 index = list.Add(1, sizeof(UObject*));
    static_cast<UObject**>(list.GetData())[index] = component;
    return component;
}

UObject* create_class_component(UObject* actor, UClass* cls, std::u16string_view name) {
    UObject* component = NewObject(actor, cls, FName(name));
    auto& list = E::fields(actor).ref<FScriptArray>(u"BlueprintCreatedComponents");
    int32 index = list.Add(1, sizeof(UObject*));
    static_cast<UObject**>(list.GetData())[index] = component;
    return component;
}

UObject* root_component(UObject* actor) {
    static const E::NativeField root{u"RootComponent"};
    return root.ref<UObject*>(actor);
}

// Walks from the engine over the game instance to the first local player and gives null as soon as
// one link is missing. A controller already marked as garbage counts as missing too.
UObject* local_player_controller(UObject* engine) {
    UObject* instance = engine != nullptr ? E::fields(engine).get<UObject*>(u"GameInstance") : nullptr;
    if (instance == nullptr) return nullptr;
    const auto& players = E::fields(instance).ref<FScriptArray>(u"LocalPlayers");
    UObject* player = players.Num() > 0 ? static_cast<UObject**>(players.GetData())[0] : nullptr;
    UObject* pc = player != nullptr ? E::fields(player).get<UObject*>(u"PlayerController") : nullptr;
    return pc != nullptr && !pc->IsGarbage() ? pc : nullptr;
}

}  // namespace VekSim
