// Presentation effects of the game: Niagara systems and classic particle emitters spawned at a
// location (as effect actors that destroy themselves a while later when asked to, and go with
// their effect component when it is destroyed), FMOD events played attached to a component (a
// sound component on the component's actor, destroyed when the sound ends if it was played to
// destroy itself, and a line on standard output: the play log), the
// character's blood component, and the effect, sound and weapon mesh assets.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/content/content.hpp"

namespace VekSim {

namespace {

// Self-destroying effects live this long (seconds of frames at 60 Hz).
constexpr uint64 kEffectLifeFrames = 150;
// A played sound lasts this long.
constexpr uint64 kSoundLifeFrames = 120;

// Each UTF-16 unit at or above 0x80 becomes one question mark, so the log lines stay plain ASCII;
// a character held as two units gives two.
std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// A null object gives the word null, so a log line keeps its field.
std::string path_of(const UObject* object) { return object == nullptr ? "null" : narrow(object->GetPathName()); }

// Prints one decimal per number and no spaces: 1, 2.5, -3 gives 1.0,2.5,-3.0. snprintf cuts a text
// longer than the buffer short and still ends it with a zero.
std::string presentation_effects_vector_text(const E::FVector& v) {
    char text[96];
    std::snprintf(text, sizeof text, "%.1f,%.1f,%.1f", v.X, v.Y, v.Z);
    return text;
}

// Adds up the relative locations from the component through its AttachParent chain. A component at
// 10,0,0 on a parent at 0,0,90 gives 10,0,90; the parents' rotation and scale take no part. The
// limit of 32 steps ends the walk even if the chain loops.
E::FVector world_location_of(UObject* component) {
    E::FVector sum;
    for (int depth = 0; component != nullptr && depth < 32; ++depth) {
        const E::FVector at = E::fields(component).get_vector(u"RelativeLocation");
        sum = {sum.X + at.X, sum.Y + at.Y, sum.Z + at.Z};
        component = E::fields(component).get<UObject*>(u"AttachParent");
    }
    return sum;
}

// The frame is absolute, not a count that runs down: an effect spawned at frame 100 has 250 here.
struct Expiry {
    AActor* actor;
    uint64 frame;
};
// Filled by spawn_effect and emptied by the frame callback. The static list outlasts a single
// engine, so register_effect_spawns clears it; old entries would otherwise point at actors of the
// previous one.
std::vector<Expiry>& expiring() {
    static std::vector<Expiry> list;
    return list;
}
// The frame number last reported. Both frame callbacks write it, and spawn_effect and
// PlayEventAttached add their lifetimes to it, so something spawned between two callbacks counts
// from the earlier one.
uint64& current_frame() {
    static uint64 frame = 0;
    return frame;
}

// An effect actor of the class at the location, its root component the effect component.
UObject* spawn_effect(UObject* context, UClass* actor_class, const E::FVector& location, const E::FVector& rotation,
                      const E::FVector& scale, bool auto_destroy) {
    // The world comes from the context object; without one, or while no actor spawner is
    // installed, nothing is spawned and the caller gets null.
    UObject* world = context != nullptr ? context->GetWorld() : nullptr;
    if (world == nullptr || !deferred_actor_spawner()) return nullptr;
    AActor* actor = deferred_actor_spawner()(world, actor_class);
    if (actor == nullptr) return nullptr;
    // The transform goes on the root, so the actor class has to make one in its constructor, as
    // NiagaraActor and Emitter do below.
    UObject* root = root_component(actor);
    E::fields(root).set_vector(u"RelativeLocation", location);
    E::fields(root).set_vector(u"RelativeRotation", rotation);
    E::fields(root).set_vector(u"RelativeScale3D", scale);
    // The transform is written before this, so whatever the hook runs sees the actor in place. An
    // unset hook is skipped.
    if (finish_spawning_hook()) finish_spawning_hook()(actor);
    // Only effects spawned with auto_destroy get an expiry; setting bAutoDestroy on the component
    // later adds none.
    if (auto_destroy) expiring().push_back({actor, current_frame() + kEffectLifeFrames});
    return root;
}

// Makes the NiagaraSystem, ParticleSystem and FMODEvent classes that register_presentation_assets
// later finds by path, then the two spawn functions. Both go through spawn_effect and differ in
// the actor class and in the component fields they fill.
void register_effect_spawns() {
    expiring().clear();
    UScriptStruct* vec = E::vector_struct();
    UScriptStruct* rot = E::rotator_struct();
    UClass* actor = find_class(u"/Script/Engine.Actor");
    UClass* niagara_system = E::ClassBuilder(u"/Script/Niagara.NiagaraSystem", nullptr).finish();
    UClass* particle_system = E::ClassBuilder(u"/Script/Engine.ParticleSystem", nullptr).finish();
    E::ClassBuilder(u"/Script/FMODStudio.FMODEvent", nullptr).finish();

    UClass* niagara_component = find_class(u"/Script/Niagara.NiagaraComponent");
    UClass* niagara_actor = E::ClassBuilder(u"/Script/Niagara.NiagaraActor", actor)
                                .construct([niagara_component](UObject* self) {
                                    // The class default object stays without a component; other
                                    // instances get the root that spawn_effect relies on.
                                    if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
                                    E::fields(self).set<UObject*>(u"RootComponent", create_component(self, niagara_component, u"NiagaraComponent0"));
                                })
                                .finish();
    UClass* library = E::ClassBuilder(u"/Script/Niagara.NiagaraFunctionLibrary", nullptr).finish();
    // PoolingMethod and bPreCullCheck are accepted but not read by the body.
    E::FunctionBuilder(library, u"SpawnSystemAtLocation")
        .param(E::Prop::Object(u"WorldContextObject", nullptr))
        .param(E::Prop::Object(u"SystemTemplate", niagara_system))
        .param(E::Prop::Struct(u"Location", vec))
        .param(E::Prop::Struct(u"Rotation", rot))
        .param(E::Prop::Struct(u"Scale", vec))
        .param(E::Prop::Bool(u"bAutoDestroy"))
        .param(E::Prop::Bool(u"bAutoActivate"))
        .param(E::Prop::Byte(u"PoolingMethod"))
        .param(E::Prop::Bool(u"bPreCullCheck"))
        .ret(E::Prop::Object(u"", niagara_component))
        .body([niagara_actor](UObject*, E::Parms& p) {
            UObject* system = p.get<UObject*>(u"SystemTemplate");
            // With no system nothing is spawned and ReturnValue is not written; the same holds
            // when spawn_effect gives null.
            if (system == nullptr) return;
            UObject* component = spawn_effect(p.get<UObject*>(u"WorldContextObject"), niagara_actor, p.get_vector(u"Location"),
                                              p.get_vector(u"Rotation"), p.get_vector(u"Scale"), p.get_bool(u"bAutoDestroy"));
            if (component == nullptr) return;
            auto f = E::fields(component);
            // Set after spawn_effect returns, so code that runs while the actor finishes spawning
            // does not yet see the asset.
            f.set<UObject*>(u"Asset", system);
            f.set<bool>(u"bAutoDestroy", p.get_bool(u"bAutoDestroy"));
            f.set<bool>(u"bActive", p.get_bool(u"bAutoActivate"));
            // Printed only once the component exists, so a line means an actor was spawned; the
            // location is the one asked for.
            std::cout << "vek-sim-game: effect spawned system=" << path_of(system) << " at=" << presentation_effects_vector_text(p.get_vector(u"Location"))
                      << std::endl;
            p.set<UObject*>(u"ReturnValue", component);
        })
        .finish();

    // Classic emitters: a particle system component with activation calls.
    UClass* particle_component = E::ClassBuilder(u"/Script/Engine.ParticleSystemComponent", find_class(u"/Script/Engine.PrimitiveComponent"))
                                     .add(E::Prop::Object(u"Template", particle_system))
                                     .add(E::Prop::Map(u"ActorParameters", E::Prop::Name(u""), E::Prop::Object(u"", nullptr)))
                                     .add(E::Prop::Bool(u"bAutoDestroy"))
                                     .add(E::Prop::Bool(u"bActive"))
                                     .finish();
    // Makes one call that writes a bool property. With fixed, the property gets value whatever the
    // argument, so ActivateSystem(false) still sets bActive to true; without it the argument is
    // copied, as in SetAutoDestroy. A null parameter declares a call without arguments and needs
    // fixed.
    auto flag = [particle_component](const char16_t* function, const char16_t* parameter, const char16_t* property, bool fixed, bool value) {
        std::u16string param(parameter != nullptr ? parameter : u""), prop(property);
        auto builder = E::FunctionBuilder(particle_component, function);
        if (parameter != nullptr) builder.param(E::Prop::Bool(parameter));
        builder.body([param, prop, fixed, value](UObject* self, E::Parms& p) { E::fields(self).set<bool>(prop, fixed ? value : p.get_bool(param)); })
            .finish();
    };
    flag(u"SetAutoDestroy", u"bInAutoDestroy", u"bAutoDestroy", false, false);
    flag(u"ActivateSystem", u"bFlagAsJustAttached", u"bActive", true, true);
    flag(u"Activate", u"bReset", u"bActive", true, true);
    flag(u"DeactivateSystem", nullptr, u"bActive", true, false);
    flag(u"Deactivate", nullptr, u"bActive", true, false);
    E::FunctionBuilder(particle_component, u"SetActorParameter")
        .param(E::Prop::Name(u"ParameterName"))
        .param(E::Prop::Object(u"Param", actor))
        .body([](UObject* self, E::Parms& p) {
            // The map is a reflected property with no C++ member behind it, so it is reached
            // through FScriptMapHelper.
            auto* map = CastField<FMapProperty>(self->GetPropertyByNameInChain(u"ActorParameters"));
            FScriptMapHelper helper(map, map->ContainerPtrToValuePtr<void>(self));
            // FindOrAdd gives the place of the value for this key, so setting a name twice keeps
            // one entry with the later object.
            const FName key = p.get<FName>(u"ParameterName");
            *reinterpret_cast<UObject**>(helper.FindOrAdd(&key)) = p.get<UObject*>(u"Param");
        })
        .finish();
    UClass* emitter = E::ClassBuilder(u"/Script/Engine.Emitter", actor)
                          .construct([particle_component](UObject* self) {
                              if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
                              E::fields(self).set<UObject*>(u"RootComponent", create_component(self, particle_component, u"ParticleSystemComponent0"));
                          })
                          .finish();
    // Takes the same course as SpawnSystemAtLocation, but the asset goes to Template instead of
    // Asset, the activation flag is bAutoActivateSystem, and no log line is printed.
    // GameplayStatics gets the function added, so that class must exist already.
    E::FunctionBuilder(find_class(u"/Script/Engine.GameplayStatics"), u"SpawnEmitterAtLocation")
        .param(E::Prop::Object(u"WorldContextObject", nullptr))
        .param(E::Prop::Object(u"EmitterTemplate", particle_system))
        .param(E::Prop::Struct(u"Location", vec))
        .param(E::Prop::Struct(u"Rotation", rot))
        .param(E::Prop::Struct(u"Scale", vec))
        .param(E::Prop::Bool(u"bAutoDestroy"))
        .param(E::Prop::Byte(u"PoolingMethod"))
        .param(E::Prop::Bool(u"bAutoActivateSystem"))
        .ret(E::Prop::Object(u"", particle_component))
        .body([emitter](UObject*, E::Parms& p) {
            UObject* templ = p.get<UObject*>(u"EmitterTemplate");
            if (templ == nullptr) return;
            UObject* component = spawn_effect(p.get<UObject*>(u"WorldContextObject"), emitter, p.get_vector(u"Location"),
                                              p.get_vector(u"Rotation"), p.get_vector(u"Scale"), p.get_bool(u"bAutoDestroy"));
            if (component == nullptr) return;
            E::fields(component).set<UObject*>(u"Template", templ);
            E::fields(component).set<bool>(u"bAutoDestroy", p.get_bool(u"bAutoDestroy"));
            E::fields(component).set<bool>(u"bActive", p.get_bool(u"bAutoActivateSystem"));
            p.set<UObject*>(u"ReturnValue", component);
        })
        .finish();

    on_frame([](uint64 frame) {
        current_frame() = frame;
        auto& list = expiring();
        for (auto it = list.begin(); it != list.end();) {
            // An effect due at 250 is kept at frame 249 and goes at 250.
            if (frame < it->frame) {
                ++it;
                continue;
            }
            // An actor destroyed earlier by something else is already garbage; its entry is
            // dropped without a second destroy.
            if (!it->actor->IsGarbage()) destroy_actor_in_level(it->actor);
            // erase returns the next entry, so the iterator moves on here and not in the loop
            // head.
            it = list.erase(it);
        }
    });
}

// A sound played with bAutoDestroy: its component goes when the sound ends.
struct EndingSound {
    UObject* component;
    // Kept beside the component because ending the sound means editing the owner's
    // InstanceComponents array.
    UObject* owner;
    uint64 frame;
};
// Filled by PlayEventAttached and emptied by the frame callback in register_sounds, which also
// clears the list at its start because the static outlives a single engine.
std::vector<EndingSound>& ending_sounds() {
    static std::vector<EndingSound> list;
    return list;
}

// FMOD events attached to a component: a sound component on the component's owner, attached to
// it, and a play-log line with the event, the component and where it played. A sound played with
// bAutoDestroy ends after kSoundLifeFrames and its component is destroyed then, as the engine does.
void register_sounds() {
    ending_sounds().clear();
    UScriptStruct* vec = E::vector_struct();
    UClass* sound = find_class(u"/Script/FMODStudio.FMODAudioComponent");
    UClass* statics = E::ClassBuilder(u"/Script/FMODStudio.FMODBlueprintStatics", nullptr).finish();
    // AttachPointName, Location, LocationType, bStopWhenAttachedToDestroyed and bAutoPlay are
    // accepted but not read: the sound is attached to the component itself and logged at its
    // place.
    E::FunctionBuilder(statics, u"PlayEventAttached")
        .param(E::Prop::Object(u"Event", nullptr))
        .param(E::Prop::Object(u"AttachToComponent", nullptr))
        .param(E::Prop::Name(u"AttachPointName"))
        .param(E::Prop::Struct(u"Location", vec))
        .param(E::Prop::Byte(u"LocationType"))
        .param(E::Prop::Bool(u"bStopWhenAttachedToDestroyed"))
        .param(E::Prop::Bool(u"bAutoPlay"))
        .param(E::Prop::Bool(u"bAutoDestroy"))
        .ret(E::Prop::Object(u"", sound))
        .body([sound](UObject*, E::Parms& p) {
            UObject* event = p.get<UObject*>(u"Event");
            UObject* parent = p.get<UObject*>(u"AttachToComponent");
            // No event, no parent or a parent already destroyed means no sound and no log line,
            // and ReturnValue is not written.
            if (event == nullptr || parent == nullptr || parent->IsGarbage()) return;
            UObject* owner = parent->GetOuterPrivate();
            // The parent's outer is taken as its actor. InstanceComponents is the test for that,
            // since the frame callback later takes the sound out of that array.
            if (owner == nullptr || owner->GetPropertyByNameInChain(u"InstanceComponents") == nullptr) return;
            UObject* component = create_component(owner, sound, {});
            E::fields(component).set<UObject*>(u"AttachParent", parent);
            E::fields(component).set<UObject*>(u"Event", event);
            // Logs the path and place of the parent, not those of the new sound component.
            std::cout << "vek-sim-game: sound played event=" << path_of(event) << " component=" << path_of(parent)
                      << " at=" << presentation_effects_vector_text(world_location_of(parent)) << std::endl;
            // Due 120 frames on, two seconds at 60 Hz: played at frame 300, it goes at 420.
            // Without bAutoDestroy the component is not entered here and stays.
            if (p.get_bool(u"bAutoDestroy")) ending_sounds().push_back({component, owner, current_frame() + kSoundLifeFrames});
            p.set<UObject*>(u"ReturnValue", component);
        })
        .finish();

    // A second frame callback beside the one for effects; each sets the frame number itself, so
    // neither depends on the other having run first.
    on_frame([](uint64 frame) {
        current_frame() = frame;
        auto& list = ending_sounds();
        for (auto it = list.begin(); it != list.end();) {
            if (frame < it->frame) {
                ++it;
                continue;
            }
            // An owner that went first took its components with it.
            if (!it->component->IsGarbage() && !it->owner->IsGarbage()) {
                // The component leaves the array before it is marked, so the owner does not keep a
                // pointer to a garbage object.
                FScriptArray& components = E::fields(it->owner).ref<FScriptArray>(u"InstanceComponents");
                auto** items = static_cast<UObject**>(components.GetData());
                for (int32 i = 0; i < components.Num(); ++i) {
                    // The loop ends at the first match, because Remove shifts the later entries
                    // down and the index would no longer fit.
                    if (items[i] != it->component) continue;
                    components.Remove(i, 1, sizeof(UObject*));
                    break;
                }
                it->component->MarkAsGarbage();
            }
            it = list.erase(it);
        }
    });
}

// The character's blood component: hits registered with their place, size and severity.
void register_blood() {
    UScriptStruct* vec = E::vector_struct();
    UClass* blood = E::ClassBuilder(u"/Script/Vek.ThalozBloodComponent", find_class(u"/Script/Engine.ActorComponent"))
                        .add(E::Prop::Int(u"RegisteredHits"))
                        .add(E::Prop::Struct(u"LastHitLocation", vec))
                        .add(E::Prop::Float(u"LastHitSize"))
                        .add(E::Prop::Float(u"LastHitSeverity"))
                        .finish();
    E::FunctionBuilder(blood, u"RegisterHit")
        .param(E::Prop::Struct(u"Location", vec))
        .param(E::Prop::Float(u"Size"))
        .param(E::Prop::Float(u"Severity"))
        .body([](UObject* self, E::Parms& p) {
            auto f = E::fields(self);
            // The count grows with each hit, while the Last fields hold only the newest: after
            // three hits on a new component RegisteredHits is 3 and the place, size and severity
            // are those of the third.
            ++f.ref<int32>(u"RegisteredHits");
            f.set_vector(u"LastHitLocation", p.get_vector(u"Location"));
            f.set<float>(u"LastHitSize", p.get<float>(u"Size"));
            f.set<float>(u"LastHitSeverity", p.get<float>(u"Severity"));
            std::cout << "vek-sim-game: blood registered at=" << presentation_effects_vector_text(p.get_vector(u"Location")) << std::endl;
        })
        .finish();
    // The component is made on the first request, not with the character, so asking for it changes
    // a character that had none.
    E::FunctionBuilder(find_class(u"/Script/Vek.ThalozCharacter"), u"GetThalozBloodComponent")
        .ret(E::Prop::Object(u"", blood))
        .body([blood](UObject* self, E::Parms& p) {
            const auto& list = E::fields(self).ref<FScriptArray>(u"InstanceComponents");
            for (int32 i = 0; i < list.Num(); ++i) {
                UObject* component = static_cast<UObject**>(list.GetData())[i];
                // A garbage component is passed over, so a fresh one is made when no live one is
                // left.
                if (component != nullptr && !component->IsGarbage() && component->IsA(blood)) {
                    p.set<UObject*>(u"ReturnValue", component);
                    return;
                }
            }
            p.set<UObject*>(u"ReturnValue", create_component(self, blood, u"ThalozBlood"));
        })
        .finish();
}

// Ties content to paths that must match what callers load. NiagaraSystem, ParticleSystem and
// FMODEvent come from register_effect_spawns, which has to run earlier. Plain assets need only a
// class; gated meshes get a factory, and actors with parts get a built class.
void register_presentation_assets() {
    UClass* niagara_system = find_class(u"/Script/Niagara.NiagaraSystem");
    UClass* particle_system = find_class(u"/Script/Engine.ParticleSystem");
    UClass* event = find_class(u"/Script/FMODStudio.FMODEvent");
    UClass* static_mesh = find_class(u"/Script/Engine.StaticMesh");
    for (const char16_t* path : {u"/Game/Assets/VFX/Particles/Blood_3/RealisticBlood/Splash/Niagara/NS_BloodSplash_Low.NS_BloodSplash_Low",
                                 u"/Game/Assets/VFX/Particles/Combat/NiagaraSystems/Parry/P_Deflect_Metal.P_Deflect_Metal"}) {
        E::register_asset(path, niagara_system);
    }
    // Spell projectiles and their impacts.
    for (const char16_t* name : {u"P_Firebolt_ProjectileBall_NEW", u"P_Firebolt_Impact", u"Icebolt/P_Icebolt_Projectile",
                                 u"Icebolt/P_Icebolt_Impact", u"P_Fireball_ProjectileBall_v1", u"P_Fireball_ProjectileBall_v3",
                                 u"P_Fireball_Impact", u"P_Ball_Lightning_01", u"P_Ball_Lightning_Impact", u"IceBlock/P_IceBlock_Trail",
                                 u"IceBlock/P_IceBlock_Impact", u"P_FistOfWind_Projectile", u"P_FistOfWind_Impact",
                                 // the impacts the cast presentation's profiles name
                                 u"P_Firebolt_Explosion_NEW", u"Icebolt/P_Icebolt_ParticleHit", u"P_Fireball_Hit",
                                 u"P_BallLightning_Explosion_NEW", u"IceBlock/P_IceBlock_CastExplosion", u"WindSpells/P_WindSpells_Hit"}) {
        const std::u16string file(name);
        // An asset path repeats the bare name after a dot, without folders.
        // Icebolt/P_Icebolt_Impact gives P_Icebolt_Impact, so the path ends in
        // Icebolt/P_Icebolt_Impact.P_Icebolt_Impact; a name with no slash is used whole.
        const std::u16string asset = file.substr(file.rfind(u'/') == std::u16string::npos ? 0 : file.rfind(u'/') + 1);
        E::register_asset(u"/Game/Assets/VFX/Particles/Magic/" + file + u"." + asset, niagara_system);
    }
    // This one is a classic particle system, the kind SpawnEmitterAtLocation takes, not a Niagara
    // system.
    E::register_asset(u"/Game/Assets/VFX/Particles/Creatures_States/P_FireState.P_FireState", particle_system);
    const char16_t* events[] = {
        u"/Game/FMOD/Events/SFX/Combat/DrawWeapon/SFX_COMBAT_Melee_Draw_1HBlade.SFX_COMBAT_Melee_Draw_1HBlade",
        u"/Game/FMOD/Events/SFX/Combat/DrawWeapon/SFX_COMBAT_Melee_Undraw_1HBlade.SFX_COMBAT_Melee_Undraw_1HBlade",
        u"/Game/FMOD/Events/SFX/Combat/Swing/Constructed/SFX_COMBAT_Melee_Swing_1HBlade.SFX_COMBAT_Melee_Swing_1HBlade",
        u"/Game/FMOD/Events/SFX/Physics/Impacts/Melee/SFX_PHYSICS_Impacts_Melee_1HBlade.SFX_PHYSICS_Impacts_Melee_1HBlade",
        u"/Game/FMOD/Events/SFX/Combat/DrawWeapon/SFX_COMBAT_Melee_Draw_2HBlade.SFX_COMBAT_Melee_Draw_2HBlade",
        u"/Game/FMOD/Events/SFX/Combat/DrawWeapon/SFX_COMBAT_Melee_Undraw_2HBlade.SFX_COMBAT_Melee_Undraw_2HBlade",
        u"/Game/FMOD/Events/SFX/Combat/Swing/Constructed/SFX_COMBAT_Melee_Swing_2HBlade.SFX_COMBAT_Melee_Swing_2HBlade",
        u"/Game/FMOD/Events/SFX/Physics/Impacts/Melee/SFX_PHYSICS_Impacts_Melee_2HBlade.SFX_PHYSICS_Impacts_Melee_2HBlade",
        u"/Game/FMOD/Events/SFX/Physics/Impacts/Elements/SFX_PHYSICS_Impacts_T_2HBlade_BladeMetal.SFX_PHYSICS_Impacts_T_2HBlade_BladeMetal",
    };
    for (const char16_t* path : events) E::register_asset(path, event);
    // The spell sounds: cast-in, hold, launch, a flying projectile, its impact and the light's end.
    for (const char16_t* name : {u"Firebolt/SFX_Magic_FireBolt_Cast_In_01", u"Firebolt/SFX_Magic_FireBolt_Cast_Launch_01",
                                 u"Icebolt/SFX_Magic_IceBolt_Cast_In_01", u"Icebolt/SFX_Magic_IceBolt_Hold_Loop_01",
                                 u"Icebolt/SFX_Magic_IceBolt_Cast_Launch_01",
                                 u"Icebolt/SFX_Magic_IceBolt_Projectile_Loop_01", u"Icebolt/SFX_Magic_IceBolt_Impact_01",
                                 u"FireBall/SFX_Magic_FireBall_Cast_In_01", u"FireBall/SFX_Magic_FireBall_Hold_Loop_01",
                                 u"FireBall/SFX_Magic_FireBall_Cast_LaunchM_01",
                                 u"FireBall/SFX_Magic_FireBall_ProjectileM_01", u"FireBall/SFX_Magic_FireBall_ImpactM_01",
                                 u"Lightning/SFX_Magic_Lightning_Draw_01", u"Lightning/SFX_Magic_Lightning_ChargeLoop_01",
                                 u"Lightning/SFX_Magic_Lightning_Cast_01",
                                 u"Lightning/SFX_Magic_Lightning_Projectile_01", u"Lightning/SFX_Magic_Lightning_ImpactM_01",
                                 u"IceBlock/SFX_Magic_IceBlock_Cast_In_01", u"IceBlock/SFX_Magic_IceBlock_Cast_Launch_01",
                                 u"IceBlock/SFX_Magic_IceBlock_Block_01", u"Light/SFX_Magic_Light_Cast_In_01",
                                 u"Light/SFX_Magic_Light_Cast_Launch_01", u"Light/SFX_Magic_Light_Projectile_Loop_01",
                                 u"Light/SFX_Magic_Light_End_01", u"WindFist/SFX_Magic_WindFist_Cast_In_01",
                                 u"WindFist/SFX_Magic_WindFist_Cast_Launch_01"}) {
        const std::u16string file(name);
        // A missing slash needs no test: rfind would give npos, and npos + 1 wraps to 0, so the
        // whole name would be used. Light/SFX_Magic_Light_End_01 gives SFX_Magic_Light_End_01.
        E::register_asset(u"/Game/FMOD/Events/SFX/Magic/Spells/" + file + u"." + file.substr(file.rfind(u'/') + 1), event);
    }
    for (const char16_t* path : {u"/Game/Assets/Items/Weapons/1Handed/SM_ItMw_1H_Sword_Old_01.SM_ItMw_1H_Sword_Old_01",
                                 u"/Game/Assets/Items/Weapons/2Handed/SM_ItMw_2H_Sword_Old_01.SM_ItMw_2H_Sword_Old_01",
                                 u"/Game/Assets/Items/Weapons/1Handed/SM_ItMw_1H_Sword_01.SM_ItMw_1H_Sword_01",
                                 u"/Game/Assets/Items/Weapons/2Handed/SM_ItMw_2H_Sword_01.SM_ItMw_2H_Sword_01",
                                 u"/Game/Assets/Items/Misc/SM_ItLs_Torchburned.SM_ItLs_Torchburned",
                                 u"/Game/Assets/Items/Ammo/SM_ItRw_Arrow.SM_ItRw_Arrow",
                                 u"/Game/Assets/Items/Ammo/SM_ItRw_Bolt.SM_ItRw_Bolt"}) {
        // A test may hold a weapon mesh back (sim_asset_gate).
        E::register_asset(path, [gate = std::u16string(path), static_mesh](UPackage* package, FName name) -> UObject* {
            // Checked when the mesh is asked for, not at registration, so a test can close the
            // gate afterwards. A closed gate gives null in place of the mesh.
            if (!sim_asset_gate_open(gate)) return nullptr;
            // RF_Standalone keeps the mesh alive without other references; RF_Public lets other
            // packages refer to it.
            return NewObject<UObject>(package, static_mesh, name, RF_Public | RF_Standalone);
        });
    }
    // The hand auras, the floating rune's aura and trail, and the light spell's orb.
    for (const char16_t* name : {u"P_Fire_Hand_R", u"Icebolt/P_Icebolt_Hand_01", u"P_Fireball_Invocation_Ball_03_NEW",
                                 u"P_BallLightning_Hand", u"IceBlock/P_IceBlock_Hand", u"P_Light_Hand", u"P_FistOfWind_Hand",
                                 u"P_MagicRune_01", u"P_MagicRune_Trail", u"P_Light_Ball"}) {
        const std::u16string file(name);
        const std::u16string asset = file.substr(file.rfind(u'/') == std::u16string::npos ? 0 : file.rfind(u'/') + 1);
        E::register_asset(u"/Game/Assets/VFX/Particles/Magic/" + file + u"." + asset, niagara_system);
    }
    // The rune visuals held in the hand: an actor whose root shows the rune's mesh.
    E::register_asset(u"/Game/Assets/Items/Runes/SM_ItAr_Rune.SM_ItAr_Rune", static_mesh);
    for (const char16_t* name : {u"Light", u"FireBolt", u"FistOfWind", u"FireBall", u"IceBolt", u"IceBlock", u"BallLightning"}) {
        // Light gives BP_ItAr_Rune_Light_Visual; the class path repeats that name and adds _C, the
        // suffix of a blueprint's generated class.
        const std::u16string blueprint = u"BP_ItAr_Rune_" + std::u16string(name) + u"_Visual";
        E::ClassBuilder(u"/Game/Items/Rune/" + blueprint + u"." + blueprint + u"_C", find_class(u"/Script/Engine.Actor"))
            .construct([](UObject* self) {
                if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
                // The mesh is loaded while an instance is constructed, so its path must be
                // registered by then. The rune classes all show this one mesh and differ only in
                // their paths.
                UObject* root = create_component(self, find_class(u"/Script/Engine.StaticMeshComponent"), u"RuneMesh");
                E::fields(root).set<UObject*>(u"StaticMesh", E::load_asset(u"/Game/Assets/Items/Runes/SM_ItAr_Rune.SM_ItAr_Rune"));
                E::fields(self).set<UObject*>(u"RootComponent", root);
            })
            .finish();
    }
    // Bows, crossbows, quivers and their ammunition.
    UClass* skeletal_mesh = find_class(u"/Script/Engine.SkeletalMesh");
    // The asset class matters: the bow and crossbow are skeletal meshes, while quivers and
    // ammunition in the next loop are static ones.
    for (const char16_t* path : {u"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Small_01.SK_ItRw_Bow_Small_01",
                                 u"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Crossbow_01.SK_ItRw_Crossbow_01"}) {
        E::register_asset(path, skeletal_mesh);
    }
    for (const char16_t* path : {u"/Game/Assets/Characters/Humans/Clothes/Quiver/Models/SM_Quiver.SM_Quiver",
                                 u"/Game/Assets/Characters/Humans/Clothes/Quiver/Models/SM_Quiver_Crossbow_02.SM_Quiver_Crossbow_02",
                                 u"/Game/Assets/Items/Misc/SM_ItAm_Arrow_Broken_B.SM_ItAm_Arrow_Broken_B",
                                 u"/Game/Assets/Items/Misc/SM_itAm_Arrow_02.SM_itAm_Arrow_02", u"/Game/Assets/Items/Misc/SM_ItAm_Bolt.SM_ItAm_Bolt"}) {
        E::register_asset(path, static_mesh);
    }
    E::register_asset(u"/Game/Assets/VFX/Particles/Combat/Arrow/P_ArrowTrail.P_ArrowTrail", niagara_system);
    // The light spell's point light: a new light affects the world and translucent surfaces until
    // told otherwise, and is active once activated.
    UClass* point_light = E::ClassBuilder(u"/Script/Engine.PointLightComponent", find_class(u"/Script/Engine.SceneComponent"))
                              .add(E::Prop::Float(u"SourceRadius"))
                              .add(E::Prop::Float(u"AttenuationRadius"))
                              .add(E::Prop::Float(u"Intensity"))
                              .add(E::Prop::Float(u"IndirectLightingIntensity"))
                              .add(E::Prop::Float(u"VolumetricScatteringIntensity"))
                              .add(E::Prop::Byte(u"Mobility"))
                              .add(E::Prop::Bool(u"bAffectTranslucentLighting"))
                              .add(E::Prop::Bool(u"bAffectsWorld"))
                              .construct([](UObject* self) {
                                  // Unlike the actor classes, there is no early return for the
                                  // class default object: these are plain values, so the default
                                  // object carries them too.
                                  E::fields(self).set<bool>(u"bAffectTranslucentLighting", true);
                                  E::fields(self).set<bool>(u"bAffectsWorld", true);
                              })
                              .finish();
    // bReset is not read. bIsActive is not among the properties added above, so a base class has
    // to bring it.
    E::FunctionBuilder(point_light, u"Activate")
        .param(E::Prop::Bool(u"bReset"))
        .body([](UObject* self, E::Parms&) { E::fields(self).set_bool(u"bIsActive", true); })
        .finish();
    // The torch's burning fire: an actor whose root is the fire's particle system; the game's blueprint
    // lights it by "Is Equipped" and puts it out by "ToExtinguish".
    E::register_asset(u"/Game/Assets/VFX/Particles/FireExplosions/P_TorchFire.P_TorchFire", niagara_system);
    // Only the settings are held: nothing here reacts to Is Equipped or ToExtinguish. Keep the
    // names as written, including the space in Is Equipped, because properties are looked up by
    // name.
    E::ClassBuilder(u"/Game/Assets/VFX/Particles/FireExplosions/TorchFire_Actor.TorchFire_Actor_C", find_class(u"/Script/Engine.Actor"))
        .add(E::Prop::Float(u"TargetBrightness"))
        .add(E::Prop::Bool(u"Is Equipped"))
        .add(E::Prop::Bool(u"ToExtinguish"))
        .construct([](UObject* self) {
            if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
            UObject* root = create_component(self, find_class(u"/Script/Niagara.NiagaraComponent"), u"Fire");
            E::fields(root).set<UObject*>(u"Asset", E::load_asset(u"/Game/Assets/VFX/Particles/FireExplosions/P_TorchFire.P_TorchFire"));
            E::fields(self).set<UObject*>(u"RootComponent", root);
        })
        .finish();
    // The ice block spell's pieces: an actor placed by a scene root, with the game's two settings.
    // Its BeginPlay takes the duration it was given: what the piece will live by.
    E::ClassBuilder(u"/Game/Items/Magic/IceBlock/BP_IceBlockPiece.BP_IceBlockPiece_C", find_class(u"/Script/Engine.Actor"))
        .add(E::Prop::Float(u"Duration"))
        .add(E::Prop::Struct(u"Normal", E::vector_struct()))
        .add(E::Prop::Float(u"DurationAtBeginPlay"))
        .construct([](UObject* self) {
            if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
            E::fields(self).set<UObject*>(u"RootComponent", create_component(self, find_class(u"/Script/Engine.SceneComponent"), u"DefaultSceneRoot"));
        })
        .begin_play([](UObject* self) {
            E::fields(self).set_bool(u"bActorHasBegunPlay", true);
            // Copies Duration as it stands at this moment: with 8 set before BeginPlay,
            // DurationAtBeginPlay stays 8 even if Duration changes later. A duration given only
            // afterwards does not reach the copy.
            E::fields(self).set<float>(u"DurationAtBeginPlay", E::fields(self).get<float>(u"Duration"));
        })
        .finish();
}

}  // namespace

// Compares the full class path, so a class derived from NiagaraActor or Emitter does not count,
// and null is no holder. These are the two classes handed to spawn_effect, so a new kind of effect
// actor needs its path here to be recognised.
bool is_effect_holder(const UObject* actor) {
    if (actor == nullptr) return false;
    const std::u16string cls = actor->GetClassPrivate()->GetPathName();
    return cls == u"/Script/Niagara.NiagaraActor" || cls == u"/Script/Engine.Emitter";
}

// The order matters: the frame number is reset before anything can be spawned, and the effects
// come before the assets because the asset step finds classes the effect step makes.
void register_presentation_effects() {
    // A new engine's frames count from 0: its effects and sounds end at frames of its own.
    current_frame() = 0;
    register_effect_spawns();
    register_sounds();
    register_blood();
    register_presentation_assets();
}

}  // namespace VekSim
