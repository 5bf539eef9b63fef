// What the world policy meets in a level: the save subsystem and the cooperative game mode,
// quests and their subsystem, spawning managers and requests, world settings with their AI spawn
// configurations, world points, NPC states, NPCs, loose items, containers, usable objects with
// fires, doors, and actor destruction.
#include "sim/content/content.hpp"

namespace VekSim {

namespace {
// Holds the one destroy callback shared by set_actor_destroyer and K2_DestroyActor. As a
// function-local static it is constructed on first use, so it does not depend on the order in
// which globals are initialised. It is empty until something is installed.
std::function<void(AActor*)>& destroyer() {
    static std::function<void(AActor*)> fn;
    return fn;
}
}  // namespace

// Replaces any earlier callback. Installing an empty function makes K2_DestroyActor do nothing
// again.
void set_actor_destroyer(std::function<void(AActor*)> fn) { destroyer() = std::move(fn); }

// Returns a reference to a single shared spawner, so assigning through it installs the spawner for
// later callers.
DeferredActorSpawner& deferred_actor_spawner() {
    static DeferredActorSpawner fn;
    return fn;
}

// Works like the spawner above: assign through the reference to install the hook. It starts empty,
// and calling an empty std::function throws, so test it before the call.
std::function<void(AActor*)>& finish_spawning_hook() {
    static std::function<void(AActor*)> fn;
    return fn;
}

// Run this after register_vek_game. The lookups below need ThalozCharacter and
// InteractiveComponent as well as the engine's actor, actor component and scene component classes.
void register_world_content() {
    UClass* object = UObject::StaticClass();
    UClass* actor = find_class(u"/Script/Engine.Actor");
    UClass* actor_component = find_class(u"/Script/Engine.ActorComponent");
    UClass* scene = find_class(u"/Script/Engine.SceneComponent");

    E::FunctionBuilder(actor, u"K2_DestroyActor")
        .body([](UObject* self, E::Parms&) {
            // The callback is fetched when the function is called, not when it is registered, so
            // it may be installed or replaced later. With none installed the actor is left as it
            // is. The cast holds because the function is declared on the actor class.
            if (destroyer()) destroyer()(static_cast<AActor*>(self));
        })
        .finish();

    // Both flags are single bits that may share a byte with others, so they are written through
    // set_bool. Writing a whole byte could overwrite a neighbouring flag. Both start true, so
    // saving is allowed until something turns it off.
    E::ClassBuilder(u"/Script/Vek.PersistentDataSubsystem", object)
        .add(E::Prop::Bitfield(u"bAllowSaveLoad"))
        .add(E::Prop::Bitfield(u"m_IsAutosaveAllowedInCurrentMap"))
        .construct([](UObject* self) {
            E::fields(self).set_bool(u"bAllowSaveLoad", true);
            E::fields(self).set_bool(u"m_IsAutosaveAllowedInCurrentMap", true);
        })
        .finish();
    // This autosave flag is separate from the two on the save subsystem and also starts true.
    // Changing one object does not change the other.
    E::ClassBuilder(u"/Script/Vek.VekGameModeCooperative", actor)
        .add(E::Prop::Bool(u"m_CanAutosave"))
        .construct([](UObject* self) { E::fields(self).set_bool(u"m_CanAutosave", true); })
        .finish();

    // The quest class comes first because the subsystem's arrays use it as their element type. The
    // State byte and the three arrays are independent data: writing State moves no quest from one
    // array to another, so code that changes a state has to update the lists itself.
    UClass* quest = E::ClassBuilder(u"/Script/Vek.Quest", object).add(E::Prop::Byte(u"State")).finish();
    E::ClassBuilder(u"/Script/Vek.QuestSubsystem", object)
        .add(E::Prop::Array(u"TickingQuestsWhenInStateNone", E::Prop::Object(u"", quest)))
        .add(E::Prop::Array(u"TickingQuestsWhenInStateRunning", E::Prop::Object(u"", quest)))
        .add(E::Prop::Array(u"TickingQuestsWhenInStateAvailable", E::Prop::Object(u"", quest)))
        .finish();

    // Built before the manager, whose request array is typed by this class.
    UClass* request = E::ClassBuilder(u"/Script/Vek.SpawningRequest", object)
                          .add(E::Prop::Object(u"m_ItemDefinition", nullptr))
                          .add(E::Prop::Object(u"m_SpawningDefinition", nullptr))
                          .finish();
    E::ClassBuilder(u"/Script/Vek.SpawningManager", actor)
        .add(E::Prop::Array(u"m_SpawningRequests", E::Prop::Object(u"", request)))
        .finish();

    // m_AIBudget is a 64-bit integer while the radii are 32-bit floats. Read it at its full width,
    // because a 32-bit read would see only half of the value.
    UClass* spawning_config = E::ClassBuilder(u"/Script/Vek.SpawningManagerConfig", object)
                                  .add(E::Prop::UInt64(u"m_AIBudget"))
                                  .add(E::Prop::Float(u"m_SpawnAreaRadius"))
                                  .add(E::Prop::Float(u"m_NoSpawnAreaRadius"))
                                  .add(E::Prop::Float(u"m_NoSpawnVisibleAreaRadius"))
                                  .add(E::Prop::Float(u"m_UnpawnAreaRadius"))
                                  .finish();
    UClass* spawnpoint_config = E::ClassBuilder(u"/Script/Vek.SpawnpointManagerConfig", object)
                                    .add(E::Prop::Array(u"m_AISpawnpointConfigs", E::Prop::Name(u"")))
                                    .add(E::Prop::Array(u"m_AIAmbientSpawnpointConfigs", E::Prop::Name(u"")))
                                    .finish();
    // The engine's base class is registered first so that the game's settings can derive from it.
    // The settings hold only pointers to the two configuration objects, so a change to a
    // configuration is seen through each settings object that points to it.
    UClass* world_settings = E::ClassBuilder(u"/Script/Engine.WorldSettings", actor).finish();
    E::ClassBuilder(u"/Script/Vek.ThalozWorldSettings", world_settings)
        .add(E::Prop::Object(u"SpawningManagerConfig", spawning_config))
        .add(E::Prop::Object(u"SpawnpointManagerConfig", spawnpoint_config))
        .finish();

    // Creatures, items and events each have one list of names to handle and another of names
    // already handled. m_ItemsToDeInstantiate differs in holding object pointers, so its elements
    // must not be read as names.
    E::ClassBuilder(u"/Script/Vek.WorldPointScript", actor)
        .add(E::Prop::Array(u"m_CreaturesToSpawn", E::Prop::Name(u"")))
        .add(E::Prop::Array(u"m_CreaturesSpawned", E::Prop::Name(u"")))
        .add(E::Prop::Array(u"m_ItemsToSpawn", E::Prop::Name(u"")))
        .add(E::Prop::Array(u"m_ItemsSpawned", E::Prop::Name(u"")))
        .add(E::Prop::Array(u"m_ItemsToDeInstantiate", E::Prop::Object(u"", nullptr)))
        .add(E::Prop::Array(u"m_EventsToCall", E::Prop::Name(u"")))
        .add(E::Prop::Array(u"m_EventsAlreadyCalled", E::Prop::Name(u"")))
        .finish();
    E::ClassBuilder(u"/Script/Vek.AmbientItemSpawner", actor).finish();

    // VisualCharacterClass is a soft reference: it names a class by path and can be set without
    // that class being loaded. Code that needs the class itself has to resolve the path first.
    E::ClassBuilder(u"/Script/Vek.ThalozNPCState", object)
        .add(E::Prop::Bool(u"bRemovedFromWorld"))
        .add(E::Prop::Byte(u"SpawnState"))
        .add(E::Prop::Float(u"ForcedSignificanceOverride"))
        .add(E::Prop::Object(u"CharacterConfig", nullptr))
        .add(E::Prop::SoftClass(u"VisualCharacterClass", nullptr))
        .add(E::Prop::Object(u"AbilitySystemComponent", nullptr))
        .finish();
    // Both derived classes inherit Health, MaxHealth and the component pointers, so code that
    // reads those by property name works on them as well as on players.
    UClass* character = find_class(u"/Script/Vek.ThalozCharacter");
    E::ClassBuilder(u"/Script/Vek.AIAgentCharacter", character).finish();
    E::ClassBuilder(u"/Script/Vek.AmbientCharacter", character).finish();
    // A world item: its item definition class and count, and the same as the game replicates them.
    UScriptStruct* world_data = E::StructBuilder(u"/Script/Vek.ReplicatedWorldData")
                                    .add(E::Prop::Class(u"m_WorldItemDefinition", nullptr))
                                    .add(E::Prop::Int(u"m_ItemCount"))
                                    .finish();
    // The item definition and count are stored twice, directly and inside m_ReplicatedWorldData,
    // and nothing here copies one to the other. Code that changes a count must write both if they
    // are to agree.
    E::ClassBuilder(u"/Script/Vek.ItemVisualWorld", actor)
        .add(E::Prop::Class(u"m_WorldItemDefinition", nullptr))
        .add(E::Prop::Int(u"m_ItemCount"))
        .add(E::Prop::Struct(u"m_ReplicatedWorldData", world_data))
        .finish();

    // The container data module class itself is script content loaded a few seconds in.
    UClass* module_component = E::ClassBuilder(u"/Script/Vek.DataModuleComponent", actor_component)
                                   .add(E::Prop::Array(u"m_DataModules", E::Prop::Object(u"", nullptr)))
                                   .finish();
    UClass* interactive_actor = E::ClassBuilder(u"/Script/Vek.InteractiveObjectActor", actor)
                                    .add(E::Prop::Object(u"m_InteractiveComponent", find_class(u"/Script/Vek.InteractiveComponent")))
                                    .add(E::Prop::Object(u"m_DataModuleComponent", module_component))
                                    .add(E::Prop::Object(u"m_InteractiveObjectDefinition", nullptr))
                                    .finish();
    // Adds no properties, but inherits the interactive component, data module component and
    // definition pointers. Code that handles usable objects by property name therefore finds them
    // on ladders too.
    E::ClassBuilder(u"/Script/Vek.LadderObject", interactive_actor).finish();

    // A fire: lit while "m_Lit"; "m_Refuse" makes it ignore StartLit and EndLit.
    UClass* fire = E::ClassBuilder(u"/Script/Vek.FireVisualComponent", scene)
                       .add(E::Prop::Bool(u"m_StartActive"))
                       .add(E::Prop::Bool(u"m_Lit"))
                       .add(E::Prop::Bool(u"m_Refuse"))
                       .finish();
    // Reports m_Lit alone. A fire with m_StartActive set and m_Lit clear still reads as off.
    E::FunctionBuilder(fire, u"IsFireOn")
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) { p.set_bool(u"ReturnValue", E::fields(self).get_bool(u"m_Lit")); })
        .finish();
    for (const char16_t* name : {u"StartLit", u"EndLit"}) {
        // Comparing through a view compares the characters. Comparing the raw pointers would
        // depend on whether the two equal literals share storage.
        const bool lit = std::u16string_view(name) == u"StartLit";
        E::FunctionBuilder(fire, name)
            .param(E::Prop::Bool(u"check"))
            .param(E::Prop::Bool(u"isPlayer"))
            .body([lit](UObject* self, E::Parms&) {
                // The loop gives each body its own copy of lit: true for StartLit, false for
                // EndLit. Neither argument is read. A refused call returns like a successful one,
                // so the caller has to ask IsFireOn for the outcome.
                if (!E::fields(self).get_bool(u"m_Refuse")) E::fields(self).set_bool(u"m_Lit", lit);
            })
            .finish();
    }
}

}  // namespace VekSim
