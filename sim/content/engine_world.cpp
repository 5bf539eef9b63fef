// Engine classes: actors and components, pawns and characters, controllers, players, the world
// and its level, the game instance and the engine object.
#include <cmath>

#include "sim/content/camera_content.hpp"
#include "modhost/native_field.hpp"
#include "sim/content/content.hpp"

namespace VekSim {

namespace {

// Adds b, scaled by s, to a on each axis: 10 + 600 * 0.5 gives 310. The character's tick uses it
// to advance a position by velocity times time.
E::FVector add_scaled(E::FVector a, E::FVector b, double s) { return {a.X + b.X * s, a.Y + b.Y * s, a.Z + b.Z * s}; }

// What the location functions of every actor read, at their offsets.
const E::NativeField kRelativeLocation{u"RelativeLocation"};
const E::NativeField kAttachParent{u"AttachParent"};
// This one and kReturnValue name function parameters, not object fields, so each access also
// passes the function whose parameter block is read. The same kReturnValue serves a vector in
// K2_GetActorLocation and a bool in K2_SetActorLocation.
const E::NativeField kNewLocation{u"NewLocation"};
const E::NativeField kReturnValue{u"ReturnValue"};

// Builds the component classes from the base down, because each builder takes its finished parent.
// The properties declared here are what the functions of register_actors read by name, so a rename
// has to be made in both places.
void register_components() {
    // A component's tick: its interval (0 ticks every frame).
    UScriptStruct* tick = E::StructBuilder(u"/Script/Engine.ActorComponentTickFunction").add(E::Prop::Float(u"TickInterval")).finish();
    UClass* actor_component = E::ClassBuilder(u"/Script/Engine.ActorComponent", nullptr)
                                  .add(E::Prop::Bitfield(u"bIsActive"))
                                  .add(E::Prop::Bitfield(u"bAutoActivate"))
                                  .add(E::Prop::Array(u"ComponentTags", E::Prop::Name(u"")))
                                  .add(E::Prop::Struct(u"PrimaryComponentTick", tick))
                                  .finish();
    E::FunctionBuilder(actor_component, u"SetComponentTickIntervalAndCooldown")
        .param(E::Prop::Float(u"TickInterval"))
        .body([tick](UObject* self, E::Parms& p) {
            // The tick settings are a struct inside the component, so they are wrapped in their
            // own E::Parms to reach the member. Both sides are called TickInterval: the inner one
            // is the stored field, the outer one the argument of this call. Only the interval is
            // written.
            E::Parms(tick, E::fields(self).value_ptr(u"PrimaryComponentTick")).set<float>(u"TickInterval", p.get<float>(u"TickInterval"));
        })
        .finish();
    UScriptStruct* vec = E::vector_struct();
    UScriptStruct* rot = E::rotator_struct();
    // Placement is stored relative to AttachParent. The location and rotation functions of actors
    // walk that pointer upwards and do not read AttachChildren, so setting the parent is enough
    // for them.
    UClass* scene = E::ClassBuilder(u"/Script/Engine.SceneComponent", actor_component)
                        .add(E::Prop::Object(u"AttachParent", nullptr))
                        .add(E::Prop::Name(u"AttachSocketName"))
                        .add(E::Prop::Array(u"AttachChildren", E::Prop::Object(u"", nullptr)))
                        .add(E::Prop::Struct(u"RelativeLocation", vec))
                        .add(E::Prop::Struct(u"RelativeRotation", rot))
                        .add(E::Prop::Struct(u"RelativeScale3D", vec))
                        .add(E::Prop::Struct(u"ComponentVelocity", vec))
                        .add(E::Prop::Bitfield(u"bVisible"))
                        .add(E::Prop::Bitfield(u"bHiddenInGame"))
                        .add(E::Prop::Bitfield(u"bAbsoluteLocation"))
                        .add(E::Prop::Bitfield(u"bAbsoluteRotation"))
                        .add(E::Prop::Bitfield(u"bComponentTickEnabled"))
                        .add(E::Prop::Map(u"Sockets", E::Prop::Name(u""), E::Prop::Struct(u"", vec)))
                        .add(E::Prop::Int(u"BoundsUpdates"))
                        .add(E::Prop::Int(u"RenderStateUpdates"))
                        .add(E::Prop::Int(u"RenderTransformUpdates"))
                        .construct([](UObject* c) {
                            // Scale is a factor, so it has to start at 1 on each axis; zero would
                            // shrink the component to nothing.
                            E::fields(c).set_vector(u"RelativeScale3D", {1, 1, 1});
                            E::fields(c).set_bool(u"bVisible", true);
                        })
                        .finish();
    UClass* primitive = E::ClassBuilder(u"/Script/Engine.PrimitiveComponent", scene)
                            .add(E::Prop::Bitfield(u"bOwnerNoSee"))
                            .add(E::Prop::Bitfield(u"bOnlyOwnerSee"))
                            .add(E::Prop::Bitfield(u"bRenderInMainPass"))
                            .add(E::Prop::Bitfield(u"bRenderInDepthPass"))
                            .add(E::Prop::Bitfield(u"bCastDynamicShadow"))
                            .add(E::Prop::Bitfield(u"bGenerateOverlapEvents"))
                            .add(E::Prop::Bitfield(u"bUseAttachParentBound"))
                            .add(E::Prop::Byte(u"CollisionEnabled"))
                            .add(E::Prop::Byte(u"CollisionObjectType"))
                            .add(E::Prop::Array(u"ChannelResponses", E::Prop::Byte(u"")))
                            .add(E::Prop::Float(u"BoundsScale"))
                            .construct([](UObject* c) {
                                E::fields(c).set_bool(u"bRenderInMainPass", true);
                                E::fields(c).set_bool(u"bRenderInDepthPass", true);
                                E::fields(c).set_bool(u"bGenerateOverlapEvents", true);
                                E::fields(c).set<uint8>(u"CollisionEnabled", 3);
                                // Also a factor: 1 leaves the bounds at their own size.
                                E::fields(c).set<float>(u"BoundsScale", 1.0f);
                            })
                            .finish();
    E::ClassBuilder(u"/Script/Engine.ShapeComponent", primitive).finish();
    // Looked up by path, which works only once the builder above has finished the class.
    UClass* shape = find_class(u"/Script/Engine.ShapeComponent");
    E::ClassBuilder(u"/Script/Engine.CapsuleComponent", shape)
        .add(E::Prop::Float(u"CapsuleHalfHeight"))
        .add(E::Prop::Float(u"CapsuleRadius"))
        .construct([](UObject* c) {
            // The half height runs from the centre to the end of the capsule, so the default body
            // is 176 units tall and, with a radius of 34, 68 units wide. The character's mesh
            // offset is chosen against this value.
            E::fields(c).set<float>(u"CapsuleHalfHeight", 88.0f);
            E::fields(c).set<float>(u"CapsuleRadius", 34.0f);
        })
        .finish();
    UClass* mesh = E::ClassBuilder(u"/Script/Engine.MeshComponent", primitive)
                       .add(E::Prop::Array(u"OverrideMaterials", E::Prop::Object(u"", nullptr)))
                       .finish();
    E::ClassBuilder(u"/Script/Engine.StaticMeshComponent", mesh)
        .add(E::Prop::Object(u"StaticMesh", nullptr))
        .add(E::Prop::Byte(u"Mobility"))
        .finish();
    // SkeletalMesh and SkinnedAsset are separate properties: writing one does not change the
    // other, so code that swaps a mesh has to consider both.
    UClass* skinned = E::ClassBuilder(u"/Script/Engine.SkinnedMeshComponent", mesh)
                          .add(E::Prop::Object(u"SkeletalMesh", nullptr))
                          .add(E::Prop::Object(u"SkinnedAsset", nullptr))
                          .add(E::Prop::Object(u"LeaderPoseComponent", nullptr))
                          .add(E::Prop::Array(u"HiddenMaterialSections", E::Prop::Int(u"")))
                          .add(E::Prop::Bitfield(u"bUseBoundsFromLeaderPoseComponent"))
                          .finish();
    // The animation rate is a multiplier, hence its default of 1; at 0 animations would stand
    // still.
    E::ClassBuilder(u"/Script/Engine.SkeletalMeshComponent", skinned)
        .add(E::Prop::Class(u"AnimClass", nullptr))
        .add(E::Prop::Object(u"AnimScriptInstance", nullptr))
        .add(E::Prop::Object(u"PostProcessAnimInstance", nullptr))
        .add(E::Prop::Float(u"GlobalAnimRateScale"))
        .add(E::Prop::Bitfield(u"bPauseAnims"))
        .add(E::Prop::Bitfield(u"bNoSkeletonUpdate"))
        .add(E::Prop::Bitfield(u"bEnableUpdateRateOptimizations"))
        .add(E::Prop::Bitfield(u"bComponentUseFixedSkelBounds"))
        .add(E::Prop::Byte(u"VisibilityBasedAnimTickOption"))
        .construct([](UObject* c) { E::fields(c).set<float>(u"GlobalAnimRateScale", 1.0f); })
        .finish();
    // Velocity lives here and not on the actor: code that wants a character to move writes it on
    // the movement component, and the character's tick picks it up from there.
    UClass* movement = E::ClassBuilder(u"/Script/Engine.MovementComponent", actor_component)
                           .add(E::Prop::Object(u"UpdatedComponent", nullptr))
                           .add(E::Prop::Struct(u"Velocity", vec))
                           .finish();
    UClass* pawn_movement = E::ClassBuilder(u"/Script/Engine.PawnMovementComponent", movement).finish();
    E::ClassBuilder(u"/Script/Engine.CharacterMovementComponent", pawn_movement)
        .add(E::Prop::Float(u"MaxWalkSpeed"))
        .add(E::Prop::Float(u"GravityScale"))
        .add(E::Prop::Byte(u"MovementMode"))
        .construct([](UObject* c) {
            // Stored values only as far as the character's tick goes: it moves by Velocity alone
            // and reads neither speed limit, gravity nor mode. A Velocity of 900 therefore moves
            // the character at 900, not at 600.
            E::fields(c).set<float>(u"MaxWalkSpeed", 600.0f);
            E::fields(c).set<float>(u"GravityScale", 1.0f);
            E::fields(c).set<uint8>(u"MovementMode", 1);  // walking
        })
        .finish();
}

// Needs the component classes, which it looks up by path. Inside, the order follows inheritance
// and property types: Actor, Pawn, Character, Controller, camera manager, PlayerController. Pawn
// and Controller refer to each other, and Controller comes later, so Pawn's Controller property is
// declared without a class.
void register_actors() {
    UScriptStruct* vec = E::vector_struct();
    UScriptStruct* rot = E::rotator_struct();
    // The result struct of a sweep, needed here for the signature of K2_SetActorLocation. Actor
    // and Component are weak references, so a kept hit does not keep what it hit alive.
    UScriptStruct* hit = E::StructBuilder(u"/Script/Engine.HitResult")
                             .add(E::Prop::Int(u"FaceIndex"))
                             .add(E::Prop::Float(u"Time"))
                             .add(E::Prop::Float(u"Distance"))
                             .add(E::Prop::Struct(u"Location", vec))
                             .add(E::Prop::Struct(u"ImpactPoint", vec))
                             .add(E::Prop::Struct(u"Normal", vec))
                             .add(E::Prop::Struct(u"ImpactNormal", vec))
                             .add(E::Prop::Struct(u"TraceStart", vec))
                             .add(E::Prop::Struct(u"TraceEnd", vec))
                             .add(E::Prop::Bitfield(u"bBlockingHit"))
                             .add(E::Prop::Bitfield(u"bStartPenetrating"))
                             .add(E::Prop::Name(u"BoneName"))
                             .add(E::Prop::WeakObject(u"Actor", nullptr))
                             .add(E::Prop::WeakObject(u"Component", nullptr))
                             .finish();
    // RootComponent is what gives an actor its place: the actor has no location of its own, and
    // the location and rotation functions below all go through the root.
    UClass* actor = E::ClassBuilder(u"/Script/Engine.Actor", nullptr)
                        .add(E::Prop::Bitfield(u"bHidden"))
                        .add(E::Prop::Bitfield(u"bActorEnableCollision"))
                        .add(E::Prop::Bitfield(u"bCanBeDamaged"))
                        .add(E::Prop::Bitfield(u"bActorHasBegunPlay"))
                        .add(E::Prop::Bitfield(u"bTickEnabled"))
                        .add(E::Prop::Object(u"RootComponent", find_class(u"/Script/Engine.SceneComponent")))
                        .add(E::Prop::Object(u"Owner", nullptr))
                        .add(E::Prop::Array(u"InstanceComponents", E::Prop::Object(u"", find_class(u"/Script/Engine.ActorComponent"))))
                        .add(E::Prop::Array(u"BlueprintCreatedComponents", E::Prop::Object(u"", find_class(u"/Script/Engine.ActorComponent"))))
                        .add(E::Prop::Array(u"Tags", E::Prop::Name(u"")))
                        .add(E::Prop::Float(u"CustomTimeDilation"))
                        .add(E::Prop::Bool(u"bBlockInput"))
                        .add(E::Prop::Int(u"InputPriority"))
                        .add(E::Prop::Object(u"InputComponent", find_class(u"/Script/Engine.ActorComponent")))
                        .construct([](UObject* a) {
                            // A new actor collides, ticks and runs at normal speed. The time
                            // dilation is a factor, so 1 means unchanged time.
                            E::fields(a).set_bool(u"bActorEnableCollision", true);
                            E::fields(a).set_bool(u"bTickEnabled", true);
                            E::fields(a).set<float>(u"CustomTimeDilation", 1.0f);
                        })
                        .begin_play([](UObject* a) { E::fields(a).set_bool(u"bActorHasBegunPlay", true); })
                        .finish();
    // A root attached to another component (a rider in its saddle) sits where the relative
    // placements up the attachment chain add up to.
    auto chained = [](UObject* self, const char16_t* name) {
        // Sums one named vector property from the root up through its parents. An actor without a
        // root skips the loop and returns the initial sum.
        UObject* component = root_component(self);
        E::FVector sum;
        // The limit of 32 links ends the walk even if attachments form a loop; parents beyond it
        // are not counted.
        for (int depth = 0; component != nullptr && depth < 32; ++depth) {
            const E::FVector v = E::fields(component).get_vector(name);
            sum = {sum.X + v.X, sum.Y + v.Y, sum.Z + v.Z};
            component = E::fields(component).get<UObject*>(u"AttachParent");
        }
        return sum;
    };
    // The location: the relative locations up the attachment chain.
    auto root_location = [](UObject* self, void* parms, UFunction* function) {
        // The same walk as in `chained`, but through the fixed native fields instead of a lookup
        // by name. Offsets are added without turning them by a parent's rotation: a rider at (0,
        // 0, 50) on a mount at (100, 0, 20) is at (100, 0, 70) whichever way the mount faces.
        UObject* component = root_component(self);
        E::FVector sum;
        for (int depth = 0; component != nullptr && depth < 32; ++depth) {
            const E::FVector v = kRelativeLocation.get_vector(component);
            sum = {sum.X + v.X, sum.Y + v.Y, sum.Z + v.Z};
            component = kAttachParent.ref<UObject*>(component);
        }
        // The function is passed along because it tells where ReturnValue lies in the raw
        // parameter block.
        kReturnValue.set_vector(function, parms, sum);
    };
    // Angles are added axis by axis: a root with yaw 10 on a parent with yaw 80 reports yaw 90.
    // `chained` is captured by value because the body outlives this function.
    auto root_rotation = [chained](UObject* self, E::Parms& p) { p.set_vector(u"ReturnValue", chained(self, u"RelativeRotation")); };
    // The FNativeFunction wrapper selects the body form that gets the raw parameter block and the
    // function, rather than an E::Parms.
    E::FunctionBuilder(actor, u"K2_GetActorLocation").ret(E::Prop::Struct(u"", vec)).body(FNativeFunction(root_location)).finish();
    E::FunctionBuilder(actor, u"K2_GetActorRotation").ret(E::Prop::Struct(u"", rot)).body(root_rotation).finish();
    E::FunctionBuilder(actor, u"K2_SetActorLocation")
        .param(E::Prop::Struct(u"NewLocation", vec))
        .param(E::Prop::Bool(u"bSweep"))
        .out(E::Prop::Struct(u"SweepHitResult", hit))
        .param(E::Prop::Bool(u"bTeleport"))
        .ret(E::Prop::Bool(u""))
        .body(FNativeFunction([](UObject* self, void* parms, UFunction* function) {
            UObject* root = root_component(self);
            // The move is a plain write to the root: bSweep and bTeleport are not read and
            // SweepHitResult is not filled in. For a root without a parent, K2_GetActorLocation
            // then returns exactly this location.
            if (root != nullptr) kRelativeLocation.set_vector(root, kNewLocation.get_vector(function, parms));
            // False means there was no root to move, and nothing was changed.
            kReturnValue.set_bool(function, parms, root != nullptr);
        }))
        .finish();
    E::FunctionBuilder(actor, u"K2_SetActorRotation")
        .param(E::Prop::Struct(u"NewRotation", rot))
        .param(E::Prop::Bool(u"bTeleportPhysics"))
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            UObject* root = root_component(self);
            // Rotators pass through the vector accessors with X as pitch, Y as yaw and Z as roll.
            // bTeleportPhysics is not read.
            if (root != nullptr) E::fields(root).set_vector(u"RelativeRotation", p.get_vector(u"NewRotation"));
            p.set_bool(u"ReturnValue", root != nullptr);
        })
        .finish();
    E::FunctionBuilder(actor, u"GetActorForwardVector")
        .ret(E::Prop::Struct(u"", vec))
        .body([](UObject* self, E::Parms& p) {
            UObject* root = root_component(self);
            // Y is the yaw in degrees. Pitch and roll are ignored, so the result lies flat with Z
            // at 0.
            double yaw = root != nullptr ? E::fields(root).get_vector(u"RelativeRotation").Y : 0.0;
            constexpr double kPi = 3.14159265358979323846;
            // The cosine and sine take radians, hence the factor of pi / 180. Yaw 0 gives (1, 0,
            // 0), as does an actor without a root; yaw 90 gives (0, 1, 0) apart from rounding. The
            // vector has length 1.
            p.set_vector(u"ReturnValue", {std::cos(yaw * kPi / 180), std::sin(yaw * kPi / 180), 0});
        })
        .finish();
    // Hides by the actor's own flag; the visibility flags of its components stay as they are, so
    // code asking whether something is shown has to look at both.
    E::FunctionBuilder(actor, u"SetActorHiddenInGame")
        .param(E::Prop::Bool(u"bNewHidden"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set_bool(u"bHidden", p.get_bool(u"bNewHidden")); })
        .finish();
    E::FunctionBuilder(actor, u"SetActorEnableCollision")
        .param(E::Prop::Bool(u"bNewActorEnableCollision"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set_bool(u"bActorEnableCollision", p.get_bool(u"bNewActorEnableCollision")); })
        .finish();
    E::FunctionBuilder(actor, u"SetActorTickEnabled")
        .param(E::Prop::Bool(u"bEnabled"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set_bool(u"bTickEnabled", p.get_bool(u"bEnabled")); })
        .finish();

    UClass* pawn = E::ClassBuilder(u"/Script/Engine.Pawn", actor)
                       .add(E::Prop::Object(u"Controller", nullptr))
                       .add(E::Prop::Object(u"PlayerState", nullptr))
                       .add(E::Prop::Bitfield(u"bUseControllerRotationYaw"))
                       .add(E::Prop::Bitfield(u"bUseControllerRotationPitch"))
                       .add(E::Prop::Bitfield(u"bUseControllerRotationRoll"))
                       .add(E::Prop::Byte(u"AutoPossessPlayer"))
                       .add(E::Prop::Byte(u"AutoPossessAI"))
                       .finish();
    // Returns null for a pawn that no controller holds.
    E::FunctionBuilder(pawn, u"GetController")
        .ret(E::Prop::Object(u"", nullptr))
        .body([](UObject* self, E::Parms& p) { p.set<UObject*>(u"ReturnValue", E::fields(self).get<UObject*>(u"Controller")); })
        .finish();
    E::FunctionBuilder(pawn, u"IsLocallyControlled")
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            UObject* controller = E::fields(self).get<UObject*>(u"Controller");
            // The order of the tests matters: Player is declared on PlayerController, so it may be
            // read only after the null and class checks. A pawn with a plain Controller is not
            // local, nor is one whose PlayerController has no Player set.
            bool local = controller != nullptr && controller->IsA(find_class(u"/Script/Engine.PlayerController")) &&
                         E::fields(controller).get<UObject*>(u"Player") != nullptr;
            p.set_bool(u"ReturnValue", local);
        })
        .finish();

    UClass* default_pawn = E::ClassBuilder(u"/Script/Engine.DefaultPawn", pawn).finish();
    E::ClassBuilder(u"/Script/Engine.SpectatorPawn", default_pawn).finish();

    // Looked up once here and captured by the constructor below, so making a character needs no
    // search by path.
    UClass* capsule_class = find_class(u"/Script/Engine.CapsuleComponent");
    UClass* mesh_class = find_class(u"/Script/Engine.SkeletalMeshComponent");
    UClass* movement_class = find_class(u"/Script/Engine.CharacterMovementComponent");
    E::ClassBuilder(u"/Script/Engine.Character", pawn)
        .add(E::Prop::Object(u"Mesh", mesh_class))
        .add(E::Prop::Object(u"CharacterMovement", movement_class))
        .add(E::Prop::Object(u"CapsuleComponent", capsule_class))
        .add(E::Prop::Bitfield(u"bIsCrouched"))
        .construct([capsule_class, mesh_class, movement_class](UObject* self) {
            // The class default object is only a template, so it gets no components; its Mesh,
            // CapsuleComponent and CharacterMovement are not filled in by this constructor.
            if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
            UObject* capsule = create_component(self, capsule_class, u"CollisionCylinder");
            UObject* mesh = create_component(self, mesh_class, u"CharacterMesh0");
            UObject* movement = create_component(self, movement_class, u"CharMoveComp");
            E::fields(mesh).set<UObject*>(u"AttachParent", capsule);
            // The capsule's origin is its centre and its half height 88, so -90 puts the mesh
            // origin 2 units below the capsule's bottom end.
            E::fields(mesh).set_vector(u"RelativeLocation", {0, 0, -90});
            // A yaw of -90 relative to the capsule. The actor's forward vector comes from the root
            // and is not affected by this turn.
            E::fields(mesh).set_vector(u"RelativeRotation", {0, -90, 0});
            // The updated component is the same capsule that becomes the root below; keep the two
            // equal if either is changed.
            E::fields(movement).set<UObject*>(u"UpdatedComponent", capsule);
            auto f = E::fields(self);
            // Without a root the location functions would have nothing to read and the tick would
            // return early.
            f.set<UObject*>(u"RootComponent", capsule);
            f.set<UObject*>(u"CapsuleComponent", capsule);
            f.set<UObject*>(u"Mesh", mesh);
            f.set<UObject*>(u"CharacterMovement", movement);
        })
        .tick([](UObject* self, float delta) {
            UObject* movement = E::fields(self).get<UObject*>(u"CharacterMovement");
            UObject* root = root_component(self);
            // A character that has lost its movement component or its root simply stays where it
            // is.
            if (movement == nullptr || root == nullptr) return;
            E::FVector velocity = E::fields(movement).get_vector(u"Velocity");
            // One straight step per frame with no collision test: a velocity of 600 along X over
            // 0.25 seconds moves the root by 150 units.
            E::fields(root).set_vector(u"RelativeLocation", add_scaled(E::fields(root).get_vector(u"RelativeLocation"), velocity, delta));
            // Copied on each tick, also when zero, so the root's reported velocity falls back to
            // zero once the character stops.
            E::fields(root).set_vector(u"ComponentVelocity", velocity);
        })
        .finish();

    // Built after Pawn and Character so that its properties can name both classes. ControlRotation
    // is separate from the pawn's own rotation: writing one leaves the other alone.
    UClass* controller = E::ClassBuilder(u"/Script/Engine.Controller", actor)
                             .add(E::Prop::Object(u"Pawn", pawn))
                             .add(E::Prop::Object(u"Character", find_class(u"/Script/Engine.Character")))
                             .add(E::Prop::Struct(u"ControlRotation", rot))
                             .finish();
    E::FunctionBuilder(controller, u"K2_GetPawn")
        .ret(E::Prop::Object(u"", pawn))
        .body([](UObject* self, E::Parms& p) { p.set<UObject*>(u"ReturnValue", E::fields(self).get<UObject*>(u"Pawn")); })
        .finish();
    // Has to stand between Actor, its parent argument, and PlayerController, whose
    // PlayerCameraManager property looks the class up.
    register_player_camera_manager(actor);
    // The Player property is what IsLocallyControlled tests, so a controller counts as local only
    // once it has been set.
    E::ClassBuilder(u"/Script/Engine.PlayerController", controller)
        .add(E::Prop::Object(u"Player", nullptr))
        .add(E::Prop::Object(u"AcknowledgedPawn", pawn))
        .add(E::Prop::Object(u"PlayerCameraManager", find_class(u"/Script/Engine.PlayerCameraManager")))
        .add(E::Prop::Byte(u"IgnoreMoveInput"))
        .add(E::Prop::Byte(u"IgnoreLookInput"))
        .add(E::Prop::Bool(u"bShowMouseCursor"))
        .add(E::Prop::Array(u"CurrentInputStack", E::Prop::Object(u"", find_class(u"/Script/Engine.ActorComponent"))))
        .finish();
    // Finished first because PlayerState finds its parent by path in the next statement.
    E::ClassBuilder(u"/Script/Engine.Info", actor).finish();
    E::ClassBuilder(u"/Script/Engine.PlayerState", find_class(u"/Script/Engine.Info")).add(E::Prop::Str(u"PlayerNamePrivate")).finish();
}

// Needs the classes of register_actors, such as Actor and PlayerController. The classes link up
// into the usual route to the player: game engine, game instance, local players, player
// controller, pawn.
void register_world() {
    UClass* player = E::ClassBuilder(u"/Script/Engine.Player", nullptr)
                         .add(E::Prop::Object(u"PlayerController", find_class(u"/Script/Engine.PlayerController")))
                         .finish();
    // The engine keeps the viewport's input state in its own bytes; byte 937 is the ignore-input flag.
    E::PropertySpec viewport_state = E::Prop::Byte(u"ViewportState");
    // Turns the single byte property into a fixed array with indices 0 to 959, long enough to hold
    // index 937. It has to be set before the spec is handed to the builder below.
    viewport_state.array_dim = 960;
    E::ClassBuilder(u"/Script/Engine.GameViewportClient", nullptr)
        .add(E::Prop::Object(u"World", nullptr))
        .add(viewport_state)
        .finish();
    E::ClassBuilder(u"/Script/Engine.LocalPlayer", player)
        .add(E::Prop::Object(u"ViewportClient", find_class(u"/Script/Engine.GameViewportClient")))
        .finish();
    // Level and World refer to each other. Level is built first, so its OwningWorld has no class,
    // while World can name Level for PersistentLevel.
    E::ClassBuilder(u"/Script/Engine.Level", nullptr)
        .add(E::Prop::Array(u"Actors", E::Prop::Object(u"", find_class(u"/Script/Engine.Actor"))))
        .add(E::Prop::Object(u"OwningWorld", nullptr))
        .finish();
    E::ClassBuilder(u"/Script/Engine.GameInstance", nullptr)
        .add(E::Prop::Array(u"LocalPlayers", E::Prop::Object(u"", find_class(u"/Script/Engine.LocalPlayer"))))
        .finish();
    E::ClassBuilder(u"/Script/Engine.World", nullptr)
        .add(E::Prop::Object(u"PersistentLevel", find_class(u"/Script/Engine.Level")))
        .add(E::Prop::Object(u"OwningGameInstance", find_class(u"/Script/Engine.GameInstance")))
        .add(E::Prop::Bitfield(u"bBegunPlay"))
        .add(E::Prop::Double(u"TimeSeconds"))
        .add(E::Prop::Object(u"GameState", nullptr))
        .finish();
    // The viewport sits on the base engine class, the game instance only on GameEngine, so code
    // holding an Engine must know it has a GameEngine before reading GameInstance.
    UClass* engine = E::ClassBuilder(u"/Script/Engine.Engine", nullptr)
                         .add(E::Prop::Object(u"GameViewport", find_class(u"/Script/Engine.GameViewportClient")))
                         .finish();
    E::ClassBuilder(u"/Script/Engine.GameEngine", engine).add(E::Prop::Object(u"GameInstance", find_class(u"/Script/Engine.GameInstance"))).finish();
}

}  // namespace

// The order is fixed: actors look up component classes, and the world classes look up actor and
// controller classes. Code that derives from any of these has to run after this function.
void register_engine_world() {
    register_components();
    register_actors();
    register_world();
}

}  // namespace VekSim
