// Game content of the simulated host game: engine and game classes, their functions and the
// asset table, registered once per run after the engine has booted. Each area has its own file
// with one registration function, listed in content.cpp in dependency order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <cstring>

#include "modhost/engine.hpp"
#include "modhost/script_set.hpp"

namespace VekSim {

using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;

// A class that content registered earlier ("/Script/Engine.Actor"); throws when it is missing.
UClass* find_class(std::u16string_view path);
UScriptStruct* find_struct(std::u16string_view path);

void register_engine_world(); // objects, actors, components, world, level, players, controllers
void register_component_functions(); // component and mesh script functions
void register_component_extras(); // scene component attachment, Niagara activation
void register_ui_and_materials();    // material instances and widgets
// Widget library, trees, images, animations, the area banner and chapter card (notification_widgets.cpp).
void register_notification_widgets();
// The game shows its own new-area banner (OnShowNotification on a fresh banner of the player);
// the banner.
UObject* show_native_area_banner(UObject* player_controller);
// The front end (front_end.cpp): disclaimer, change-log pop-up, front-end stack, main menu with
// its Continue, profile and saved-games pages.
void register_front_end();
void register_vek_game();     // the game's own classes under /Script/Vek
void register_ability_system(); // gameplay ability system, attribute sets, effects, character state
void register_local_player_content(); // the local character's animation, data modules, carry, inventory
// Driver verbs that play the local character (walk, run, jump, ladder, equip, draw, attack...);
// registered before a script is parsed.
void register_local_player_verbs();
// Rideable mounts, the AI spawning library, riding and its animation assets (mount_content.cpp).
void register_mount_content();
// Driver verbs: mount, dismount, ride X Y, pet.
void register_mount_verbs();
void register_assets();       // the asset table (/Game/...)
void register_nameplate_content(); // overhead widget components and the display-name widget
// The text an overhead widget component's display-name widget shows ("" when none).
std::u16string widget_component_text(UObject* component);
void register_identity_meshes(); // material slots, sections and levels of detail of mesh components
void register_effects_and_customization(); // effects, sound parameters, attributes, weapons, customization
void register_mod_hook_content(); // script classes loaded a few seconds into the run
void register_world_content();
void register_lever_content();    // levers, winches and the interactive subsystem
void register_door_content();     // doors: components, interact items, animated meshes, their graph    // what the world policy sweeps: quests, spawners, NPCs, items, fires, saves
void register_world_objects_content(); // static mesh actors, deferred spawning, line traces
void register_input_content();    // controller input switches, movement stop
void register_remote_proxy_content(); // destruction, component lists, single-node animation, proxy assets
void register_remote_animation_assets(); // locomotion and crouch animations, the overlay anim class
void register_monster_assets();          // creature meshes, anim classes, sequences and sounds
void register_remote_action_assets();    // interaction and scripted animations, their prop meshes
// The local character uses something: `montage_path` plays on its anim instance with the
// interaction movement action for `frames` frames (local_interactions.cpp). False when it cannot.
bool play_local_interaction(UObject* pawn, std::u16string_view montage_path, int frames);
void register_world_environment_content(); // game state, time and weather subsystems, rain sound
void register_world_state_content(); // text-render components added at run time, the test apple
// Niagara and emitter spawns, FMOD events with their play log, the blood component, effect, sound
// and weapon mesh assets.
void register_presentation_effects();

// The door interaction and trigger abilities (door_abilities.cpp): registered with the doors,
// granted to a player character when it is built; the close-door ability plays while the
// character closes a door.
void register_door_abilities();
// The quick-consume ability of a consumption: its entry, instance, montage and consume tasks.
void register_consume_abilities();
// The consume task starts in `stage`: 6 with the item already in the hand, 4 while the character
// still reaches for it (set_consume_task_stage steps it on).
void begin_consume_ability(UObject* pawn, UClass* item, UObject* montage, std::uint8_t stage = 6);
void set_consume_task_stage(UObject* pawn, std::uint8_t stage);
void finish_consume_ability(UObject* pawn);  // the consume task's last stage
void end_consume_ability(UObject* pawn);
void build_door_ability_parts(UObject* pawn);
void begin_door_close_ability(UObject* pawn, UObject* door);
void end_door_close_ability(UObject* pawn);

// Story region volumes with their traits and the game story (story_content.cpp).
void register_story_content();
// Makes the story the main story, with the game's chapter notification widget class.
void make_main_story(UObject* story);
// The path of the story's chapter notification widget class, "None" when it has none.
std::string story_chapter_class(UObject* story);

// A character state with its ability system component and the game's four attribute sets.
UObject* create_character_state(UObject* outer);
// Sets the current value of an attribute in whichever set of the component holds it.
void set_attribute_current_value(UObject* ability_system, std::u16string_view attribute, float value);
// The ability system component of a character's state; null without one.
UObject* ability_system_of(UObject* character);
// Grants an ability entry with one instance (made inside the component); the entry's index.
int32 grant_ability_entry(UObject* component, UObject* instance);
// Marks the entries that hold the instance active or not.
void set_ability_entry_active(UObject* component, UObject* instance, bool active);
// The component's local montage info (the montage it plays and the ability that plays it).
E::Parms local_montage_info(UObject* component);

// Makes loading an asset fail for good, or return nothing for the next `late_loads` loads.
void sim_asset_gate(std::u16string_view object_path, bool fail, int late_loads);
void clear_sim_asset_gates();
// The loads a gate has answered with nothing so far.
int sim_asset_gate_refusals(std::u16string_view object_path);
// False while a gate holds the asset back (a late load is counted).
bool sim_asset_gate_open(std::u16string_view object_path);
// An asset this game does not have: every load of it fails and prints "sim asset load refused: PATH".
void sim_missing_asset(std::u16string_view object_path);

// Every registration function in order.
void register_all_content();

// Runs `callback` with the frame number at the start of every frame of the world (before the
// engine tick callbacks), whatever hooks the mod installed; for content that appears or changes
// during a run. Registrations end with the engine run (a new SimWorld starts with none).
void on_frame(std::function<void(uint64 frame)> callback);
void run_frame_callbacks(uint64 frame);
void clear_frame_callbacks();

// What K2_DestroyActor does (set by the world when its map loads).
void set_actor_destroyer(std::function<void(AActor*)> fn);
// Deferred spawning of the gameplay statics: spawn without BeginPlay, then finish (set by the world).
using DeferredActorSpawner = std::function<AActor*(UObject* world, UClass* cls)>;
DeferredActorSpawner& deferred_actor_spawner();
std::function<void(AActor*)>& finish_spawning_hook();

// Component helpers shared by content files.
UObject* create_component(UObject* actor, UClass* cls, std::u16string_view name);
// A component the actor's class creates: held in "BlueprintCreatedComponents", not among the
// components added at run time ("InstanceComponents").
UObject* create_class_component(UObject* actor, UClass* cls, std::u16string_view name);
UObject* root_component(UObject* actor);
// The first local player's controller of the game engine (null when there is none or it is gone).
UObject* local_player_controller(UObject* engine);
// Ends play of an actor, takes it out of its level's actor list and marks it and its components
// as garbage.
void destroy_actor_in_level(AActor* actor);
// Whether an actor only holds an effect spawned at a location (a Niagara system or an emitter).
bool is_effect_holder(const UObject* actor);

}  // namespace VekSim
