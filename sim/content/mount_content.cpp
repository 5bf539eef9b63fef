// Rideable mounts: the rideable scavenger with its saddle and pet interaction, the AI spawning
// library that spawns it (a request whose NPC state and character are born a few frames later),
// the rider component of the player character, the riding itself (possession moves to the mount,
// the rider sits in the saddle, the game's own end-ride event ends it) and the mount and rider
// animation assets. Driver verbs: mount, dismount, ride X Y, pet, mount-break.
#include <cmath>
#include <iostream>
#include <memory>

#include "sim/content/content.hpp"
#include "sim/driver.hpp"
#include "sim/sim_world.hpp"

namespace VekSim {

namespace {

// Spawning creates this class and nearest_mount searches for it; the blueprint path below is only
// written into the definition and copied to the NPC state.
constexpr const char16_t* kMountClass = u"/Script/Angelscript.Scavenger_Adult";
// The rideable scavenger's blueprint, as the definition names its character class.
constexpr const char16_t* kMountBlueprint = u"/Game/Creatures/Scavenger/BP_Scavenger_Adult_Rideable.BP_Scavenger_Adult_Rideable_C";
constexpr const char16_t* kDefinition = u"/Script/Angelscript.SpawnAIAgentDefinition_ScavengerAdult_Rideable";
constexpr const char16_t* kMountMesh = u"/Game/Assets/Characters/Creatures/Scavenger/SK_Scavenger_Adult.SK_Scavenger_Adult";
constexpr const char16_t* kRide = u"/Game/AnimLibrary/Humanoid/Man/Ride/Scavenger_Adult/";
constexpr const char16_t* kStroke = u"/Game/AnimLibrary/Humanoid/Man/Interactable/StrokeScavengerAdult/";
// The mount and dismount times serve twice, as the length of the montage assets and as the
// countdown of the riding phase, so the animation and the change of phase stay in step.
constexpr float kMountSeconds = 1.2f;
constexpr float kDismountSeconds = 1.0f;
constexpr float kStrokeSeconds = 4.0f;
constexpr double kMountContentPi = 3.14159265358979323846;

// The folder must end in a slash. "/Game/A/" and "Walk" give "/Game/A/Walk.Walk".
std::u16string mount_asset_path(std::u16string_view folder, std::u16string_view name) {
    return std::u16string(folder) + std::u16string(name) + u"." + std::u16string(name);
}

// A path that is already registered keeps its first factory. The class path is captured as a bare
// pointer, so callers must pass a string literal or other text that lives as long as the
// registration; the asset path is copied.
void register_animation(const std::u16string& path, const char16_t* cls, float length) {
    if (E::has_asset(path)) return;
    E::register_asset(path, [path, cls, length](UPackage* package, FName name) -> UObject* {
        // The gate is asked when the factory runs, not at registration, so an asset can be
        // unavailable at first and load on a later attempt.
        if (!sim_asset_gate_open(path)) return nullptr;
        UObject* asset = NewObject<UObject>(package, find_class(cls), name, RF_Public | RF_Standalone);
        // tick_montage reads this length to decide when a montage is over.
        E::fields(asset).set<float>(u"SequenceLength", length);
        return asset;
    });
}

void register_mount_assets() {
    // register_monster_assets registers the same mesh path. The check keeps that registration when
    // it came first.
    if (!E::has_asset(kMountMesh)) {
        E::register_asset(kMountMesh, [](UPackage* package, FName name) -> UObject* {
            return NewObject<UObject>(package, find_class(u"/Script/Engine.SkeletalMesh"), name, RF_Public | RF_Standalone);
        });
    }
    const std::u16string creature = u"/Game/AnimLibrary/Creatures/Scavenger/Adult/Movement/";
    // The first entry spells out std::pair and so fixes the element type; the plain braced entries
    // after it are converted to that type.
    for (const auto& [folder, name] : {std::pair{u"Grounded/N/Walk/", u"A_Scavenger_Adult_WalkFwd"},
                                       {u"Grounded/N/Run/", u"A_Scavenger_Adult_RunFwd"},
                                       {u"Grounded/N/Sprint/", u"A_Scavenger_Adult_SprintFwd"},
                                       {u"InAir/", u"A_Scavenger_Adult_JumpRun_Fall"},
                                       {u"Swim/Surface/", u"A_Scavenger_Adult_SwimFwd"},
                                       {u"Idles/Breath/", u"A_Scavenger_Adult_Idle_Breath"}})
        register_animation(mount_asset_path(creature + folder, name), u"/Script/Engine.AnimSequence", 1.0f);
    const std::u16string ride = kRide;
    for (const auto& [folder, name] : {std::pair{u"Movement/Walk/", u"A_Man_Ride_ScavengerAdult_WalkFwd"},
                                       {u"Movement/Run/", u"A_Man_Ride_ScavengerAdult_RunFwd"},
                                       {u"Movement/Sprint/", u"A_Man_Ride_ScavengerAdult_SprintFwd"},
                                       {u"Movement/Swim/", u"A_Man_Ride_ScavengerAdult_SwimFwd"},
                                       {u"Movement/Idle/", u"A_Man_Ride_ScavengerAdult_Idle_NEW"}})
        register_animation(mount_asset_path(ride + folder, name), u"/Script/Engine.AnimSequence", 1.0f);
    // All three mounting sides are registered, though seat_rider plays only the left one.
    for (const char16_t* side : {u"Left", u"Right", u"Back"})
        register_animation(mount_asset_path(ride + u"Mount/", u"A_Man_Mount_ScavengerAdult_" + std::u16string(side) + u"_NewRoot"),
                           u"/Script/Engine.AnimMontage", kMountSeconds);
    for (const char16_t* side : {u"Left", u"Right"})
        register_animation(mount_asset_path(ride + u"Mount/", u"A_Man_Dismount_ScavengerAdult_" + std::u16string(side)),
                           u"/Script/Engine.AnimMontage", kDismountSeconds);
    // Two characters times four stances make eight montages, for example
    // "A_Man_STL_Lay_StrokeScavengerAdult". The pet verb plays the "N_" one for each of the two,
    // and their equal length keeps the pair together.
    for (const char16_t* who : {u"A_Man_", u"A_Scavenger_Adult_"})
        for (const char16_t* stance : {u"N_", u"STL_", u"N_Lay_", u"STL_Lay_"})
            register_animation(mount_asset_path(kStroke, std::u16string(who) + stance + u"StrokeScavengerAdult"), u"/Script/Engine.AnimMontage",
                               kStrokeSeconds);
}

// Accepts a null character and returns null when the mesh or its animation instance is missing, so
// play_montage and tick_montage need only one check.
UObject* mount_content_anim_of(UObject* character) {
    UObject* mesh = character != nullptr ? E::fields(character).get<UObject*>(u"Mesh") : nullptr;
    return mesh != nullptr ? E::fields(mesh).get<UObject*>(u"AnimScriptInstance") : nullptr;
}

// Does nothing for a character without an animation instance. The montage is loaded before the
// call and handed over as it is, even if the load gave null.
void play_montage(UObject* character, const std::u16string& path) {
    UObject* anim = mount_content_anim_of(character);
    if (anim == nullptr) return;
    UObject* montage = E::load_asset(path);
    E::call_function(anim, u"Montage_Play", [montage](E::Parms& p) {
        p.set<UObject*>(u"MontageToPlay", montage);
        p.set<float>(u"InPlayRate", 1.0f);
    });
}

// A character without an ability system counts as not having the tag. The match is exact: holding
// a child tag such as "Skill.Riding.Fast" does not satisfy "Skill.Riding".
bool has_tag(UObject* character, const char16_t* tag) {
    UObject* asc = ability_system_of(character);
    if (asc == nullptr) return false;
    auto call = E::call_function(asc, u"HasTagExact", [tag](E::Parms& p) { p.set<FName>(u"GameplayTag", FName(tag, FNAME_Add)); });
    return call.parms().get_bool(u"ReturnValue");
}

// How many "End.Action.Ride" events the character's ability system has been sent.
int32 end_ride_events(UObject* character) {
    // The list is only read here, never emptied, so the result is a running total. Callers must
    // compare it with an earlier count to learn whether a new event came in.
    UObject* asc = ability_system_of(character);
    if (asc == nullptr) return 0;
    // The array's storage is read directly as FName elements, so this cast has to follow any
    // change to the element type of SentGameplayEvents.
    const auto& sent = E::fields(asc).ref<FScriptArray>(u"SentGameplayEvents");
    const FName end(u"End.Action.Ride", FNAME_Add);
    int32 n = 0;
    for (int32 i = 0; i < sent.Num(); ++i) n += static_cast<const FName*>(sent.GetData())[i] == end ? 1 : 0;
    return n;
}

// The path inside a soft object or soft class property value.
FSoftObjectPath* soft_path(UObject* object, const char16_t* name) {
    // The object must have the named property, as the lookup result is used without a check. The
    // path is taken from 8 bytes into the value, so the offset depends on the engine's layout of
    // soft pointers. The returned pointer refers into the object itself: writing through it
    // changes the property.
    FProperty* property = object->GetPropertyByNameInChain(name);
    return reinterpret_cast<FSoftObjectPath*>(static_cast<uint8*>(property->ContainerPtrToValuePtr<void>(object)) + 8);
}

// Valid only for actors of the mount class, which declares this property; build_mount_parts fills
// it.
UObject* saddle(UObject* mount) { return E::fields(mount).get<UObject*>(u"ThalozMountComponentAS"); }
// The property name has a space in it, while the component object made in build_rider_parts is
// named "RiderComponent" without one.
UObject* rider_component(UObject* pawn) { return E::fields(pawn).get<UObject*>(u"Rider Component"); }
UObject* pet_component(UObject* mount) { return E::fields(saddle(mount)).get<UObject*>(u"SimPetComponent"); }
// This is the root's relative location, so it is a world position only while the root is attached
// to nothing. For a seated rider it gives the offset from the saddle socket instead.
E::FVector mount_content_location_of(UObject* actor) { return E::fields(root_component(actor)).get_vector(u"RelativeLocation"); }

// The nearest rideable mount within the distance of the pawn, or null.
UObject* nearest_mount(SimWorld& world, UObject* pawn, double within) {
    // The limit doubles as the best distance so far. With a limit of 400 and mounts at 300, 350
    // and 200, it drops to 300, skips 350, then drops to 200. A mount exactly at the limit counts,
    // and of two equally far the later one wins.
    const E::FVector at = mount_content_location_of(pawn);
    UObject* best = nullptr;
    for (AActor* actor : world.actors()) {
        if (actor == nullptr || actor->IsGarbage() || !actor->IsA(find_class(kMountClass))) continue;
        const E::FVector there = mount_content_location_of(actor);
        const double d = std::hypot(there.X - at.X, there.Y - at.Y, there.Z - at.Z);
        if (d <= within) {
            within = d;
            best = actor;
        }
    }
    return best;
}

// Possession and the riding links move to the mount; the rider sits on the saddle socket.
void seat_rider(UObject* mount, UObject* pawn) {
    // The controller is read first because the pawn's link to it is cleared further down. The
    // caller must have checked that the pawn has a controller and that the saddle is free, as the
    // mount verb does.
    UObject* controller = E::fields(pawn).get<UObject*>(u"Controller");
    auto s = E::fields(saddle(mount));
    s.set<UObject*>(u"m_riderCharacter", pawn);
    s.set<UObject*>(u"m_mountCharacter", mount);
    s.set<UObject*>(u"m_PlayerController", controller);
    // The ride starts in phase 1; tick_mount counts the time down and moves it on to phase 2.
    s.set<int32>(u"SimPhase", 1);
    s.set<float>(u"SimPhaseLeft", kMountSeconds);
    // Remembers how many end-ride events both characters have already received. Without this
    // baseline an event from an earlier ride would end the new one on its first tick.
    s.set<int32>(u"SimEndEvents", end_ride_events(mount) + end_ride_events(pawn));
    E::fields(rider_component(pawn)).set<UObject*>(u"m_mountCharacter", mount);
    // Possession is a link in both directions, so all the ends change together: the controller
    // points to the mount, the mount to the controller, and the pawn to none. The mount verb later
    // takes the pawn's empty controller as the sign that it is not on foot.
    E::fields(controller).set<UObject*>(u"Pawn", mount);
    E::fields(controller).set<UObject*>(u"AcknowledgedPawn", mount);
    E::fields(mount).set<UObject*>(u"Controller", controller);
    E::fields(pawn).set<UObject*>(u"Controller", nullptr);
    // The pawn would otherwise keep its walking speed while it hangs on the saddle.
    E::fields(E::fields(pawn).get<UObject*>(u"CharacterMovement")).set_vector(u"Velocity", {});
    auto root = E::fields(root_component(pawn));
    // Once the parent is set, the location and rotation below are offsets from the saddle socket
    // and no longer world values.
    root.set<UObject*>(u"AttachParent", E::fields(mount).get<UObject*>(u"Mesh"));
    root.set<FName>(u"AttachSocketName", FName(u"SaddleSocket", FNAME_Add));
    root.set_vector(u"RelativeLocation", {0, 0, 130});
    root.set_vector(u"RelativeRotation", {0, 90, 0});
    play_montage(pawn, mount_asset_path(std::u16string(kRide) + u"Mount/", u"A_Man_Mount_ScavengerAdult_Left_NewRoot"));
}

// The rider stands beside the mount again with its controller.
void unseat_rider(UObject* mount) {
    // The rider and controller are read before the saddle forgets them. The mount's side is
    // released first, so the mount becomes free even when the rider no longer exists.
    auto s = E::fields(saddle(mount));
    UObject* pawn = s.get<UObject*>(u"m_riderCharacter");
    UObject* controller = s.get<UObject*>(u"m_PlayerController");
    s.set<UObject*>(u"m_riderCharacter", nullptr);
    s.set<UObject*>(u"m_PlayerController", nullptr);
    s.set_bool(u"m_IsUnmounting", false);
    s.set<int32>(u"SimPhase", 0);
    E::fields(mount).set<UObject*>(u"Controller", nullptr);
    E::fields(E::fields(mount).get<UObject*>(u"CharacterMovement")).set_vector(u"Velocity", {});
    // With the rider gone there is nobody to place or to give the controller back to, and the
    // mount is already free at this point.
    if (pawn == nullptr || pawn->IsGarbage()) return;
    E::fields(rider_component(pawn)).set<UObject*>(u"m_mountCharacter", nullptr);
    const E::FVector at = mount_content_location_of(mount);
    // The second component of the rotation is the yaw, in degrees; the sine and cosine below need
    // radians.
    const double yaw = E::fields(root_component(mount)).get_vector(u"RelativeRotation").Y * kMountContentPi / 180.0;
    auto root = E::fields(root_component(pawn));
    root.set<UObject*>(u"AttachParent", nullptr);
    root.set<FName>(u"AttachSocketName", FName());
    // Puts the rider 150 units to the mount's left, matching the left dismount montage. At yaw 0
    // the mount faces +X and the offset is (0, -150); at yaw 90 it is (150, 0). The parent was
    // cleared above, so these are world coordinates.
    root.set_vector(u"RelativeLocation", {at.X + 150 * std::sin(yaw), at.Y - 150 * std::cos(yaw), at.Z});
    root.set_vector(u"RelativeRotation", {0, E::fields(root_component(mount)).get_vector(u"RelativeRotation").Y, 0});
    // The controller may have been destroyed during the ride; then the pawn stands free without
    // one.
    if (controller != nullptr && !controller->IsGarbage()) {
        E::fields(pawn).set<UObject*>(u"Controller", controller);
        E::fields(controller).set<UObject*>(u"Pawn", pawn);
        E::fields(controller).set<UObject*>(u"AcknowledgedPawn", pawn);
    }
}

// Only starts the countdown: the rider stays attached and the mount keeps the controller until
// tick_mount calls unseat_rider. Calls with no ride or during a dismount are ignored, so repeated
// requests cannot restart the timer. A dismount during mounting is allowed and replaces the time
// left with the full dismount time.
void start_dismount(UObject* mount) {
    auto s = E::fields(saddle(mount));
    if (s.get<int32>(u"SimPhase") == 0 || s.get<int32>(u"SimPhase") == 3) return;
    s.set_bool(u"m_IsUnmounting", true);
    s.set<int32>(u"SimPhase", 3);
    s.set<float>(u"SimPhaseLeft", kDismountSeconds);
    E::fields(E::fields(mount).get<UObject*>(u"CharacterMovement")).set_vector(u"Velocity", {});
    play_montage(s.get<UObject*>(u"m_riderCharacter"), mount_asset_path(std::u16string(kRide) + u"Mount/", u"A_Man_Dismount_ScavengerAdult_Left"));
}

void tick_montage(UObject* character, float delta) {
    UObject* anim = mount_content_anim_of(character);
    if (anim == nullptr) return;
    auto a = E::fields(anim);
    if (UObject* playing = a.get<UObject*>(u"SimMontage")) {
        // The position advances by frame time times play rate, so at rate 2 a 1.2 second montage
        // lasts 0.6 seconds.
        a.ref<float>(u"SimMontagePosition") += delta * a.get<float>(u"SimMontagePlayRate");
        const float length = E::fields(playing).get<float>(u"SequenceLength");
        // An asset without a positive length is never ended here; it stays the playing montage
        // until something else replaces it.
        if (length > 0.0f && a.get<float>(u"SimMontagePosition") > length) a.set<UObject*>(u"SimMontage", nullptr);
    }
}

// Runs the riding in a fixed order: a lost rider or an end-ride event first, then the phase timer,
// then movement, the pet interaction and the montage. The Character tick comes last, so it sees
// the velocity chosen in this frame.
void tick_mount(UObject* self, float delta) {
    auto s = E::fields(saddle(self));
    UObject* rider = s.get<UObject*>(u"m_riderCharacter");
    // This copy serves only the first checks. The code after them reads SimPhase again, because
    // start_dismount and unseat_rider may just have changed it.
    const int32 phase = s.get<int32>(u"SimPhase");
    // A rider that has vanished ends the ride at once in whatever phase, with no dismount time,
    // since there is nobody left to animate.
    if (phase != 0 && (rider == nullptr || rider->IsGarbage())) {
        unseat_rider(self);
    } else if (phase == 1 || phase == 2) {
        // The game's end-ride event on either ability system ends the ride.
        if (end_ride_events(self) + end_ride_events(rider) > s.get<int32>(u"SimEndEvents")) start_dismount(self);
    }
    // The time left is reduced inside the condition, and only in the timed phases 1 and 3. With
    // frames of 0.5 seconds, mounting goes 1.2, 0.7, 0.2, -0.3 and ends on the third tick. A
    // dismount begun just above already loses this frame's time.
    if ((s.get<int32>(u"SimPhase") == 1 || s.get<int32>(u"SimPhase") == 3) && (s.ref<float>(u"SimPhaseLeft") -= delta) <= 0.0f) {
        if (s.get<int32>(u"SimPhase") == 1) {
            s.set<int32>(u"SimPhase", 2);
        } else {
            // Control returns to the pawn here, at the end of the dismount, not when it was
            // requested.
            unseat_rider(self);
        }
    }
    // Riding towards the target at the riding speed.
    UObject* movement = E::fields(self).get<UObject*>(u"CharacterMovement");
    // A target given while the rider is still mounting is kept and followed once phase 2 begins.
    if (s.get<int32>(u"SimPhase") == 2 && s.get_bool(u"SimMoving")) {
        const E::FVector at = mount_content_location_of(self);
        const double dx = s.get<double>(u"SimTargetX") - at.X, dy = s.get<double>(u"SimTargetY") - at.Y;
        const double d = std::hypot(dx, dy);
        const double speed = s.get<double>(u"SimSpeed");
        // Stops when the target is closer than one frame's travel, so the mount does not shoot
        // past and turn back. At speed 400, a 0.1 second frame stops within 40 units; at 0.01
        // seconds the step would be 4, so the minimum of 5 applies. The minimum also keeps a zero
        // distance out of the division below.
        if (d < std::max(5.0, speed * delta)) {
            E::fields(movement).set_vector(u"Velocity", {});
            s.set_bool(u"SimMoving", false);
        } else {
            // Only velocity and facing are set; the position is not touched here. A target 30 east
            // and 40 north is 50 away, so speed 400 becomes (240, 320).
            E::fields(movement).set_vector(u"Velocity", {dx / d * speed, dy / d * speed, 0});
            // atan2 gives the yaw of the travel direction in degrees: 0 along +X, 90 along +Y.
            E::fields(root_component(self)).set_vector(u"RelativeRotation", {0, std::atan2(dy, dx) * 180.0 / kMountContentPi, 0});
        }
    }
    UObject* pet = pet_component(self);
    // The time left runs down only while the interaction is in use, because the checks before it
    // stop the evaluation. The pet verb sets it to the stroke length.
    if (pet != nullptr && E::fields(pet).get_bool(u"m_IsBeingUsed") && (E::fields(pet).ref<float>(u"SimUseLeft") -= delta) <= 0.0f)
        E::fields(pet).set_bool(u"m_IsBeingUsed", false);
    // Advances the mount's own montage only; the rider's is not driven from here.
    tick_montage(self, delta);
    if (const auto* base = find_class(u"/Script/Engine.Character")->FindNativeHook(&UClassNativeHooks::Tick)) (*base)(self, delta);
}

void build_mount_parts(UObject* self) {
    // The class default object is constructed too, but it is a template and must not get
    // components or load the mesh.
    if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
    auto f = E::fields(self);
    // The mesh is used at once without a check, so the parent class must have created it before
    // this construct step runs.
    UObject* mesh = f.get<UObject*>(u"Mesh");
    E::fields(mesh).set<UObject*>(u"SkeletalMesh", E::load_asset(kMountMesh));
    UClass* anim_class = find_class(u"/Script/Vek.ThalozAnimInstance");
    E::fields(mesh).set<UObject*>(u"AnimClass", anim_class);
    // The animation instance is made and linked by hand; without it mount_content_anim_of returns
    // null and no montage plays on the mount.
    E::fields(mesh).set<UObject*>(u"AnimScriptInstance", NewObject(mesh, anim_class, FName(u"ScavengerAnimInstance")));
    UObject* component = create_component(self, find_class(u"/Script/Angelscript.ThalozMountComponentAS"), u"ThalozMountComponentAS");
    f.set<UObject*>(u"ThalozMountComponentAS", component);
    // The pet interaction of a temporary instance starts switched off. The scavenger's class
    // creates it: it is not among the components added at run time.
    UObject* pet = create_class_component(self, find_class(u"/Script/Vek.InteractiveComponent"), u"PetInteraction");
    UObject* item = NewObject(pet, find_class(u"/Script/Angelscript.PetCharacterInteractionScavenger"), FName(u"PetItem"));
    E::fields(item).set<uint8>(u"m_UsableByPlayer", 1);
    E::fields(pet).set<UObject*>(u"m_InteractItem", item);
    // The pet verb refuses this mount until the flag is switched on.
    E::fields(pet).set_bool(u"m_CanBeUsed", false);
    // pet_component finds the interaction through the saddle component, so this link is needed by
    // both tick_mount and the pet verb.
    E::fields(component).set<UObject*>(u"SimPetComponent", pet);
}

// Classes are built from parent to child and before anything that looks them up by path. The mesh
// and animation assets can follow later, because default objects do not load them.
void register_mount_classes() {
    UClass* object = UObject::StaticClass();
    UClass* actor_component = find_class(u"/Script/Engine.ActorComponent");
    UClass* mount_component = E::ClassBuilder(u"/Script/Vek.ThalozMountComponent", actor_component).finish();
    // The "Sim" fields hold the simulation's own riding state and are added with CPF_None, unlike
    // the game's fields, which take the default flags.
    E::ClassBuilder(u"/Script/Angelscript.ThalozMountComponentAS", mount_component)
        .add(E::Prop::Object(u"m_riderCharacter", nullptr))
        .add(E::Prop::Object(u"m_mountCharacter", nullptr))
        .add(E::Prop::Bool(u"m_IsUnmounting"))
        .add(E::Prop::Object(u"m_PlayerController", nullptr))
        .add(E::Prop::Object(u"m_AIMountController", nullptr))
        .add(E::Prop::Object(u"m_AlcoholEffect", nullptr))
        .add(E::Prop::Object(u"m_SwampWeedEffect", nullptr))
        .add(E::Prop::Object(u"SimPetComponent", nullptr), CPF_None)
        .add(E::Prop::Int(u"SimPhase"), CPF_None)  // 0 none, 1 mounting, 2 riding, 3 dismounting
        .add(E::Prop::Float(u"SimPhaseLeft"), CPF_None)
        .add(E::Prop::Int(u"SimEndEvents"), CPF_None)
        .add(E::Prop::Bool(u"SimMoving"), CPF_None)
        .add(E::Prop::Double(u"SimTargetX"), CPF_None)
        .add(E::Prop::Double(u"SimTargetY"), CPF_None)
        .add(E::Prop::Double(u"SimSpeed"), CPF_None)
        .finish();
    UClass* interaction = E::ClassBuilder(u"/Script/Angelscript.PetCharacterInteractionScavenger", object)
                              .add(E::Prop::Byte(u"m_UsableByPlayer"))
                              .finish();
    E::FunctionBuilder(interaction, u"OnMountPetted").finish();
    E::ClassBuilder(u"/Script/Angelscript.PetInteractiveObject_Scavenger", object).add(E::Prop::Byte(u"m_UsableByPlayer")).finish();
    E::ClassBuilder(u"/Script/Angelscript.GA_Pet", find_class(u"/Script/GameplayAbilities.GameplayAbility")).finish();
    // Returns the component's outer object, so the interaction has to be created directly under
    // the actor it belongs to.
    E::FunctionBuilder(find_class(u"/Script/Vek.InteractiveComponent"), u"GetActorToInteract")
        .ret(E::Prop::Object(u"", nullptr))
        .body([](UObject* self, E::Parms& p) { p.set<UObject*>(u"ReturnValue", self->GetOuterPrivate()); })
        .finish();

    UClass* mount = E::ClassBuilder(kMountClass, find_class(u"/Script/Vek.AIAgentCharacter"))
                        .add(E::Prop::Object(u"ThalozMountComponentAS", nullptr))
                        .construct(build_mount_parts)
                        .tick(tick_mount)
                        .finish();
    UClass* config = E::ClassBuilder(u"/Script/Angelscript.AIAgentConfig_ScavengerAdult", object).finish();
    UClass* definition = E::ClassBuilder(kDefinition, object)
                             .add(E::Prop::Class(u"AIAgentConfigClass", nullptr))
                             .add(E::Prop::SoftClass(u"AIAgentCharacterClass", nullptr))
                             .finish();
    // The spawn parameters live on the class default object, because SpawnAIAgent receives the
    // definition as a class and never creates an instance of it.
    UObject* defaults = definition->GetDefaultObject();
    E::fields(defaults).set<UObject*>(u"AIAgentConfigClass", config);
    soft_path(defaults, u"AIAgentCharacterClass")->SetPath(kMountBlueprint);
    (void)mount;

    // The AI agent's spawning request: what it spawned, and whether it was deactivated.
    UClass* request = find_class(u"/Script/Vek.SpawningRequest");
    E::ClassBuilder(u"/Script/Vek.SpawningRequest_AIAgent", request)
        .add(E::Prop::Object(u"SimSpawnedEntity", nullptr), CPF_None)
        .add(E::Prop::Bool(u"SimDeactivated"), CPF_None)
        .add(E::Prop::Object(u"SimState", nullptr), CPF_None)
        .finish();
    // The functions below sit on the base request class, so any kind of request can call them.
    // Testing for the property tells an AI agent request from the others, which lack these fields.
    auto agent_request = [](UObject* self) { return self->GetPropertyByNameInChain(u"SimSpawnedEntity") != nullptr; };
    E::FunctionBuilder(request, u"GetSpawnedEntity")
        .ret(E::Prop::Object(u"", nullptr))
        .body([agent_request](UObject* self, E::Parms& p) {
            // For an agent request this stays null until the character is spawned, so callers have
            // to ask again on later frames.
            p.set<UObject*>(u"ReturnValue", agent_request(self) ? E::fields(self).get<UObject*>(u"SimSpawnedEntity") : nullptr);
        })
        .finish();
    E::FunctionBuilder(request, u"Deactivate")
        .param(E::Prop::Float(u"Delay"))
        .body([agent_request](UObject* self, E::Parms&) {
            if (!agent_request(self)) return;
            // The flag also stops a spawn still under way: the frame callback checks it before
            // each step, so a request deactivated before the character's turn never gets one.
            E::fields(self).set_bool(u"SimDeactivated", true);
            UObject* entity = E::fields(self).get<UObject*>(u"SimSpawnedEntity");
            if (entity != nullptr && !entity->IsGarbage()) destroy_actor_in_level(static_cast<AActor*>(entity));
            // Clears the link so that GetSpawnedEntity does not hand out the destroyed actor.
            E::fields(self).set<UObject*>(u"SimSpawnedEntity", nullptr);
        })
        .finish();

    // The game's AI spawning: the request at once; its NPC state begins play a few frames later,
    // the character a few frames after that.
    UClass* library = E::ClassBuilder(u"/Script/Vek.AIScriptLibrary", object).finish();
    // Answers at once with an empty request and leaves the rest to a frame callback, so the caller
    // can hold or deactivate the request before anything has been born.
    E::FunctionBuilder(library, u"SpawnAIAgent")
        .param(E::Prop::Object(u"WorldContextObject", nullptr))
        .param(E::Prop::Class(u"spawnDef", nullptr))
        .param(E::Prop::Struct(u"position", E::vector_struct()))
        .ret(E::Prop::Object(u"", nullptr))
        .body([](UObject* self, E::Parms& p) {
            UObject* context = p.get<UObject*>(u"WorldContextObject");
            auto* definition = static_cast<UClass*>(p.get<UObject*>(u"spawnDef"));
            UObject* world = context != nullptr ? context->GetWorld() : nullptr;
            // Without a world or a definition no request is created and no callback is registered.
            if (world == nullptr || definition == nullptr) return;
            UObject* level = E::fields(world).get<UObject*>(u"PersistentLevel");
            UObject* made = NewObject(level, find_class(u"/Script/Vek.SpawningRequest_AIAgent"));
            // Rooted against garbage collection, since the callback below holds only a weak
            // pointer and the caller may not keep the request.
            made->GetObjectItem()->SetRootSet();
            E::fields(made).set<UObject*>(u"m_SpawningDefinition", definition);
            p.set<UObject*>(u"ReturnValue", made);
            const E::FVector at = p.get_vector(u"position");
            FWeakObjectPtr weak_request = made;
            // The counter has to survive between frames and the lambda's captures are constant, so
            // it lives behind a shared pointer.
            auto step = std::make_shared<int>(0);
            on_frame([weak_request, world, level, definition, at, step](uint64) {
                UObject* r = weak_request.Get();
                // A negative step marks a finished spawn. A request that is gone or deactivated
                // also ends here, before any of its fields are used again.
                if (*step < 0 || r == nullptr || r->IsGarbage() || E::fields(r).get_bool(u"SimDeactivated")) return;
                // The counter goes up before the comparison, so the NPC state is made on the tenth
                // call and the character on the twentieth.
                if (++*step == 10) {
                    UObject* defaults = definition->GetDefaultObject();
                    UObject* state = NewObject(level, find_class(u"/Script/Vek.ThalozNPCState"));
                    state->GetObjectItem()->SetRootSet();
                    auto* config = static_cast<UClass*>(E::fields(defaults).get<UObject*>(u"AIAgentConfigClass"));
                    E::fields(state).set<UObject*>(u"CharacterConfig", NewObject(state, config));
                    // The state shares the ability system of the object created here, and gets it,
                    // like the config and the visual class, before it begins play, so code that
                    // reacts to that moment finds the state complete.
                    UObject* owner = create_character_state(state);
                    E::fields(state).set<UObject*>(u"AbilitySystemComponent", E::fields(owner).get<UObject*>(u"AbilitySystemComponent"));
                    soft_path(state, u"VisualCharacterClass")->SetPath(soft_path(defaults, u"AIAgentCharacterClass")->ToString());
                    // Kept on the request because the character is created ten calls later and
                    // needs it.
                    E::fields(r).set<UObject*>(u"SimState", state);
                    E::begin_play(static_cast<AActor*>(state));
                } else if (*step == 20) {
                    UObject* state = E::fields(r).get<UObject*>(u"SimState");
                    // The character knows its NPC state before it begins play.
                    AActor* character = deferred_actor_spawner() ? deferred_actor_spawner()(world, find_class(kMountClass)) : nullptr;
                    // If no spawner is set or it yields nothing, the request keeps a null entity
                    // and still counts as finished; the spawn is not tried again.
                    if (character != nullptr) {
                        E::fields(character).set<UObject*>(u"m_CharacterState", state);
                        // The location is set between the deferred spawn and its finish, so the
                        // character begins play where it was asked for and not at the origin.
                        E::fields(root_component(character)).set_vector(u"RelativeLocation", at);
                        finish_spawning_hook()(character);
                    }
                    E::fields(r).set<UObject*>(u"SimSpawnedEntity", character);
                    *step = -1;
                }
            });
            (void)self;
        })
        .finish();

    // A skeletal mesh actor: its skeletal mesh component is its root.
    UClass* mesh_actor = E::ClassBuilder(u"/Script/Engine.SkeletalMeshActor", find_class(u"/Script/Engine.Actor"))
                             .add(E::Prop::Object(u"SkeletalMeshComponent", find_class(u"/Script/Engine.SkeletalMeshComponent")))
                             .construct([](UObject* self) {
                                 if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
                                 UObject* mesh = create_component(self, find_class(u"/Script/Engine.SkeletalMeshComponent"), u"SkeletalMeshComponent0");
                                 // Both properties refer to the same component, so moving the root
                                 // moves the visible mesh.
                                 E::fields(self).set<UObject*>(u"SkeletalMeshComponent", mesh);
                                 E::fields(self).set<UObject*>(u"RootComponent", mesh);
                             })
                             .finish();
    (void)mesh_actor;
}

// The player character's rider component, made with the character.
void build_rider_parts(UObject* self) {
    // As with the mount, the default object is left without components.
    if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
    UObject* component = create_component(self, find_class(u"/Script/Vek.ThalozRiderComponent"), u"RiderComponent");
    E::fields(component).set<UObject*>(u"m_Character", self);
    E::fields(self).set<UObject*>(u"Rider Component", component);
}

}  // namespace

// The classes come first. The player class must already exist, and only characters constructed
// after this call get a rider component.
void register_mount_content() {
    register_mount_classes();
    register_mount_assets();
    UClass* player = find_class(u"/Script/Vek.ThalozPlayerCharacter");
    // The existing construct hook is kept and run first, so the player's own parts are made before
    // the rider component is added. Replacing it outright would lose them.
    auto previous = player->NativeHooks().Construct;
    player->NativeHooks().Construct = [previous](UObject* self) {
        if (previous) previous(self);
        build_rider_parts(self);
    };
}

// The number given with each verb is how many values it takes; only ride reads any, a[0] and a[1].
void register_mount_verbs() {
    // The game's riding: the pawn with the riding skill mounts the nearest free mount within 400 cm.
    register_driver_verb("mount", 0, [](SimWorld& world, const std::vector<double>&) {
        AActor* pawn = world.pawn();
        UObject* mount = pawn != nullptr ? nearest_mount(world, pawn, 400.0) : nullptr;
        // Only the nearest mount is tested. With a taken mount at 100 and a free one at 300, the
        // verb refuses.
        const bool free = mount != nullptr && E::fields(saddle(mount)).get<UObject*>(u"m_riderCharacter") == nullptr;
        const bool skill = pawn != nullptr && has_tag(pawn, u"Skill.Riding") && !has_tag(pawn, u"State.RidingBlocked");
        // seat_rider clears the pawn's controller, so this also refuses a pawn that is already
        // riding.
        const bool on_foot = pawn != nullptr && E::fields(pawn).get<UObject*>(u"Controller") != nullptr;
        if (!free || !skill || !on_foot) {
            std::cout << "sim mount refused mount=" << (mount != nullptr) << " skill=" << skill << std::endl;
            return;
        }
        seat_rider(mount, pawn);
        std::cout << "sim mount started" << std::endl;
    });
    register_driver_verb("dismount", 0, [](SimWorld& world, const std::vector<double>&) {
        AActor* pawn = world.pawn();
        UObject* component = pawn != nullptr ? rider_component(pawn) : nullptr;
        // The mount is found through the rider's own link, so after mount-break this verb does
        // nothing. The end-ride event still works then, as tick_mount goes by the saddle's links.
        UObject* mount = component != nullptr ? E::fields(component).get<UObject*>(u"m_mountCharacter") : nullptr;
        if (mount != nullptr && !mount->IsGarbage()) start_dismount(mount);
    });
    // A fault of the game's riding: the rider's link to its mount is lost while it rides on.
    register_driver_verb("mount-break", 0, [](SimWorld& world, const std::vector<double>&) {
        AActor* pawn = world.pawn();
        UObject* component = pawn != nullptr ? rider_component(pawn) : nullptr;
        // Only the rider's side is cut. The saddle still knows the rider and controller, so the
        // ride goes on and unseat_rider can still finish it.
        if (component != nullptr) E::fields(component).set<UObject*>(u"m_mountCharacter", nullptr);
    });
    register_driver_verb("ride", 2, [](SimWorld& world, const std::vector<double>& a) {
        AActor* pawn = world.pawn();
        UObject* component = pawn != nullptr ? rider_component(pawn) : nullptr;
        UObject* mount = component != nullptr ? E::fields(component).get<UObject*>(u"m_mountCharacter") : nullptr;
        if (mount == nullptr || mount->IsGarbage()) return;
        auto s = E::fields(saddle(mount));
        // A new order overwrites the old target, even while the mount is moving. Nothing moves
        // yet: tick_mount reads these values on its next tick in the riding phase.
        s.set<double>(u"SimTargetX", a[0]);
        s.set<double>(u"SimTargetY", a[1]);
        s.set<double>(u"SimSpeed", 400.0);
        s.set_bool(u"SimMoving", true);
    });
    // Stroking the nearest mount whose pet interaction can be used.
    register_driver_verb("pet", 0, [](SimWorld& world, const std::vector<double>&) {
        AActor* pawn = world.pawn();
        UObject* mount = pawn != nullptr ? nearest_mount(world, pawn, 400.0) : nullptr;
        UObject* pet = mount != nullptr ? pet_component(mount) : nullptr;
        // The lambda reads the pet component without a null check, so the test below has to check
        // for null first. A pet component also implies a pawn, as the mount is only looked up when
        // there is one.
        auto usable = [pet] {
            auto f = E::fields(pet);
            return f.get_bool(u"m_CanBeUsed") && !f.get_bool(u"m_ForceDisableInteraction") && !f.get_bool(u"m_IsBeingUsed");
        };
        if (pet == nullptr || !usable() || E::fields(pawn).get<UObject*>(u"Controller") == nullptr) {
            std::cout << "sim pet refused" << std::endl;
            return;
        }
        E::fields(pet).set_bool(u"m_IsBeingUsed", true);
        // tick_mount counts this down and clears the in-use flag, which until then blocks a second
        // stroke.
        E::fields(pet).set<float>(u"SimUseLeft", kStrokeSeconds);
        // Both montages start in the same frame so that the hand and the animal move together.
        play_montage(pawn, mount_asset_path(kStroke, u"A_Man_N_StrokeScavengerAdult"));
        play_montage(mount, mount_asset_path(kStroke, u"A_Scavenger_Adult_N_StrokeScavengerAdult"));
        std::cout << "sim pet started" << std::endl;
    });
}

}  // namespace VekSim
