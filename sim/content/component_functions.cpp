// Script functions of components and meshes: placement, visibility, collision, materials,
// animation classes, leader poses, capsules, sockets.
#include "modhost/native_field.hpp"
#include "sim/content/content.hpp"

namespace VekSim {

namespace {

E::FVector add(E::FVector a, E::FVector b) { return {a.X + b.X, a.Y + b.Y, a.Z + b.Z}; }

// World location: the relative locations summed up the attachment chain.
E::FVector world_location(UObject* component) {
    E::FVector sum;
    // The depth limit makes the walk end even if components are attached in a loop, since
    // K2_AttachToComponent only refuses a direct attachment to itself. An offset of (10, 0, 0)
    // under a parent at (100, 50, 0) gives (110, 50, 0); the parents' rotation and scale do not
    // enter the sum.
    for (int depth = 0; component != nullptr && depth < 32; ++depth) {
        sum = add(sum, E::fields(component).get_vector(u"RelativeLocation"));
        component = E::fields(component).get<UObject*>(u"AttachParent");
    }
    return sum;
}

// The counter must be an int32 property of the object's class, as it is raised in place through a
// reference.
void count(UObject* self, std::u16string_view counter) { ++E::fields(self).ref<int32>(counter); }

}  // namespace

// Functions are added to classes found by path, so the component classes and the HitResult struct
// must already be registered. AnimInstance is the exception, being created here.
void register_component_functions() {
    UScriptStruct* vec = E::vector_struct();
    UScriptStruct* rot = E::rotator_struct();
    UScriptStruct* hit = find_struct(u"/Script/Engine.HitResult");

    UClass* actor_component = find_class(u"/Script/Engine.ActorComponent");
    E::FunctionBuilder(actor_component, u"SetComponentTickEnabled")
        .param(E::Prop::Bool(u"bEnabled"))
        .body([](UObject* self, E::Parms& p) {
            // A component class without this property is tolerated, and the call then does
            // nothing.
            if (self->GetPropertyByNameInChain(u"bComponentTickEnabled") != nullptr) E::fields(self).set_bool(u"bComponentTickEnabled", p.get_bool(u"bEnabled"));
        })
        .finish();

    UClass* scene = find_class(u"/Script/Engine.SceneComponent");
    E::FunctionBuilder(scene, u"K2_SetRelativeRotation")
        .param(E::Prop::Struct(u"NewRotation", rot))
        .param(E::Prop::Bool(u"bSweep"))
        .out(E::Prop::Struct(u"SweepHitResult", hit))
        .param(E::Prop::Bool(u"bTeleport"))
        .body(FNativeFunction([](UObject* self, void* parms, UFunction* function) {
            // These two are built on the first call and shared by later ones. One field is
            // resolved on the component and the other on the function's raw parameter block, which
            // is why this body takes the native signature instead of E::Parms.
            static const E::NativeField relative_rotation{u"RelativeRotation"}, new_rotation{u"NewRotation"};
            relative_rotation.set_vector(self, new_rotation.get_vector(function, parms));
        }))
        .finish();
    E::FunctionBuilder(scene, u"K2_SetRelativeLocationAndRotation")
        .param(E::Prop::Struct(u"NewLocation", vec))
        .param(E::Prop::Struct(u"NewRotation", rot))
        .param(E::Prop::Bool(u"bSweep"))
        .out(E::Prop::Struct(u"SweepHitResult", hit))
        .param(E::Prop::Bool(u"bTeleport"))
        .body([](UObject* self, E::Parms& p) {
            E::fields(self).set_vector(u"RelativeLocation", p.get_vector(u"NewLocation"));
            E::fields(self).set_vector(u"RelativeRotation", p.get_vector(u"NewRotation"));
        })
        .finish();
    E::FunctionBuilder(scene, u"K2_SetWorldLocation")
        .param(E::Prop::Struct(u"NewLocation", vec))
        .param(E::Prop::Bool(u"bSweep"))
        .out(E::Prop::Struct(u"SweepHitResult", hit))
        .param(E::Prop::Bool(u"bTeleport"))
        .body([](UObject* self, E::Parms& p) {
            // The inverse of world_location: the parent's summed location is subtracted, so
            // K2_GetComponentLocation afterwards returns the requested point. With the parent at
            // (100, 50, 0) and a target of (110, 50, 20), the relative location becomes (10, 0,
            // 20). Without a parent the two are the same.
            UObject* parent = E::fields(self).get<UObject*>(u"AttachParent");
            E::FVector base = parent != nullptr ? world_location(parent) : E::FVector{};
            E::FVector target = p.get_vector(u"NewLocation");
            E::fields(self).set_vector(u"RelativeLocation", {target.X - base.X, target.Y - base.Y, target.Z - base.Z});
        })
        .finish();
    E::FunctionBuilder(scene, u"K2_SetWorldRotation")
        .param(E::Prop::Struct(u"NewRotation", rot))
        .param(E::Prop::Bool(u"bSweep"))
        .out(E::Prop::Struct(u"SweepHitResult", hit))
        .param(E::Prop::Bool(u"bTeleport"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set_vector(u"RelativeRotation", p.get_vector(u"NewRotation")); })
        .finish();
    E::FunctionBuilder(scene, u"K2_GetComponentLocation")
        .ret(E::Prop::Struct(u"", vec))
        .body([](UObject* self, E::Parms& p) { p.set_vector(u"ReturnValue", world_location(self)); })
        .finish();
    E::FunctionBuilder(scene, u"GetSocketLocation")
        .param(E::Prop::Name(u"InSocketName"))
        .ret(E::Prop::Struct(u"", vec))
        .body([](UObject* self, E::Parms& p) {
            // The component's class has to carry a Sockets map from names to vector offsets,
            // because the property is used without a check.
            auto* sockets = CastField<FMapProperty>(self->GetPropertyByNameInChain(u"Sockets"));
            FScriptMapHelper map(sockets, sockets->ContainerPtrToValuePtr<void>(self));
            FName socket = p.get<FName>(u"InSocketName");
            E::FVector at = world_location(self);
            // An unknown socket name is not an error and gives the component's own location. A
            // known one adds its offset along the world axes, without turning it by the
            // component's rotation.
            if (const uint8* offset = map.FindValueFromKey(&socket)) at = add(at, E::read_vector(offset));
            p.set_vector(u"ReturnValue", at);
        })
        .finish();
    E::FunctionBuilder(scene, u"SetVisibility")
        .param(E::Prop::Bool(u"bNewVisibility"))
        .param(E::Prop::Bool(u"bPropagateToChildren"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set_bool(u"bVisible", p.get_bool(u"bNewVisibility")); })
        .finish();
    E::FunctionBuilder(scene, u"SetHiddenInGame")
        .param(E::Prop::Bool(u"NewHidden"))
        .param(E::Prop::Bool(u"bPropagateToChildren"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set_bool(u"bHiddenInGame", p.get_bool(u"NewHidden")); })
        .finish();
    // This and the next two functions do no rendering work; they only raise a counter on the
    // component, which shows how often each was called.
    E::FunctionBuilder(scene, u"UpdateBounds").body([](UObject* self, E::Parms&) { count(self, u"BoundsUpdates"); }).finish();
    E::FunctionBuilder(scene, u"MarkRenderStateDirty").body([](UObject* self, E::Parms&) { count(self, u"RenderStateUpdates"); }).finish();
    E::FunctionBuilder(scene, u"MarkRenderTransformDirty").body([](UObject* self, E::Parms&) { count(self, u"RenderTransformUpdates"); }).finish();

    UClass* primitive = find_class(u"/Script/Engine.PrimitiveComponent");
    E::FunctionBuilder(primitive, u"SetCollisionEnabled")
        .param(E::Prop::Byte(u"NewType"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set<uint8>(u"CollisionEnabled", p.get<uint8>(u"NewType")); })
        .finish();
    E::FunctionBuilder(primitive, u"SetGenerateOverlapEvents")
        .param(E::Prop::Bool(u"bInGenerateOverlapEvents"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set_bool(u"bGenerateOverlapEvents", p.get_bool(u"bInGenerateOverlapEvents")); })
        .finish();
    E::FunctionBuilder(primitive, u"SetCollisionObjectType")
        .param(E::Prop::Byte(u"Channel"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set<uint8>(u"CollisionObjectType", p.get<uint8>(u"Channel")); })
        .finish();
    // Makes sure there is one response byte for each of 32 channels and returns the raw bytes. The
    // pointer is fetched after the array has grown and should be used at once, since later growth
    // can move the storage.
    auto responses = [](UObject* self) -> uint8* {
        auto& array = E::fields(self).ref<FScriptArray>(u"ChannelResponses");
        if (array.Num() < 32) array.Add(32 - array.Num(), 1);
        return static_cast<uint8*>(array.GetData());
    };
    E::FunctionBuilder(primitive, u"SetCollisionResponseToAllChannels")
        .param(E::Prop::Byte(u"NewResponse"))
        .body([responses](UObject* self, E::Parms& p) {
            uint8* r = responses(self);
            // All 32 entries are overwritten, so earlier settings for single channels are lost.
            // Calls for single channels therefore have to come after this one.
            for (int i = 0; i < 32; ++i) r[i] = p.get<uint8>(u"NewResponse");
        })
        .finish();
    // The channel is taken modulo 32 to stay inside the array, so channel 33 would write entry 1.
    E::FunctionBuilder(primitive, u"SetCollisionResponseToChannel")
        .param(E::Prop::Byte(u"Channel"))
        .param(E::Prop::Byte(u"NewResponse"))
        .body([responses](UObject* self, E::Parms& p) { responses(self)[p.get<uint8>(u"Channel") % 32] = p.get<uint8>(u"NewResponse"); })
        .finish();

    UClass* mesh = find_class(u"/Script/Engine.MeshComponent");
    E::FunctionBuilder(mesh, u"SetMaterial")
        .param(E::Prop::Int(u"ElementIndex"))
        .param(E::Prop::Object(u"Material", nullptr))
        .body([](UObject* self, E::Parms& p) {
            int32 index = p.get<int32>(u"ElementIndex");
            // Indices outside 0 to 255 are ignored, which limits how far one call can grow the
            // array below.
            if (index < 0 || index > 255) return;
            auto& materials = E::fields(self).ref<FScriptArray>(u"OverrideMaterials");
            // The array grows just enough to hold the index: with one entry and index 3, three are
            // added, making four. The data pointer is read only afterwards, as growth can move it.
            if (materials.Num() <= index) materials.Add(index + 1 - materials.Num(), sizeof(UObject*));
            static_cast<UObject**>(materials.GetData())[index] = p.get<UObject*>(u"Material");
        })
        .finish();

    UClass* skinned = find_class(u"/Script/Engine.SkinnedMeshComponent");
    E::FunctionBuilder(skinned, u"SetSkeletalMeshAsset")
        .param(E::Prop::Object(u"NewMesh", nullptr))
        .body([](UObject* self, E::Parms& p) {
            // The mesh is held under two property names, and both are written so that readers of
            // either one see the same mesh.
            E::fields(self).set<UObject*>(u"SkinnedAsset", p.get<UObject*>(u"NewMesh"));
            E::fields(self).set<UObject*>(u"SkeletalMesh", p.get<UObject*>(u"NewMesh"));
        })
        .finish();
    E::FunctionBuilder(skinned, u"SetLeaderPoseComponent")
        .param(E::Prop::Object(u"NewLeaderBoneComponent", skinned))
        .param(E::Prop::Bool(u"bForceUpdate"))
        .param(E::Prop::Bool(u"bInFollowerShouldTickPose"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set<UObject*>(u"LeaderPoseComponent", p.get<UObject*>(u"NewLeaderBoneComponent")); })
        .finish();
    // The list names the hidden sections, so emptying it makes them all visible again.
    E::FunctionBuilder(skinned, u"ShowAllMaterialSections")
        .param(E::Prop::Int(u"LODIndex"))
        .body([](UObject* self, E::Parms&) { E::fields(self).ref<FScriptArray>(u"HiddenMaterialSections").Empty(); })
        .finish();
    E::FunctionBuilder(skinned, u"ShowMaterialSection")
        .param(E::Prop::Int(u"MaterialID"))
        .param(E::Prop::Int(u"SectionIndex"))
        .param(E::Prop::Bool(u"bShow"))
        .param(E::Prop::Int(u"LODIndex"))
        .body([](UObject* self, E::Parms& p) {
            // The list is keyed by MaterialID. An old entry is removed first and a new one added
            // only when hiding, so an id is listed at most once however often it is hidden. Hiding
            // 2 in [2, 5] first leaves [5] and then gives [5, 2], while showing 2 leaves [5].
            auto& hidden = E::fields(self).ref<FScriptArray>(u"HiddenMaterialSections");
            int32 id = p.get<int32>(u"MaterialID");
            auto* items = static_cast<int32*>(hidden.GetData());
            for (int32 i = 0; i < hidden.Num(); ++i) {
                if (items[i] == id) {
                    hidden.Remove(i, 1, sizeof(int32));
                    // Stopping here is enough because ids are unique in the list.
                    break;
                }
            }
            if (!p.get_bool(u"bShow")) {
                int32 at = hidden.Add(1, sizeof(int32));
                // The data pointer is read again, since Add may have moved the storage that items
                // pointed to.
                static_cast<int32*>(hidden.GetData())[at] = id;
            }
        })
        .finish();

    // Created before the functions below because SetAnimClass and GetAnimInstance use it as a
    // parameter or return type, and SetAnimClass also tests classes against it.
    UClass* anim_instance = E::ClassBuilder(u"/Script/Engine.AnimInstance", nullptr).add(E::Prop::Float(u"CurrentSpeed")).finish();
    // The animation blueprint's update event: the world runs it on every mesh's anim instance each frame.
    E::FunctionBuilder(anim_instance, u"BlueprintUpdateAnimation").param(E::Prop::Float(u"DeltaTimeX")).body([](UObject*, E::Parms&) {}).finish();
    UClass* skeletal = find_class(u"/Script/Engine.SkeletalMeshComponent");
    E::FunctionBuilder(skeletal, u"SetAnimClass")
        .param(E::Prop::Class(u"NewClass", anim_instance))
        .body([anim_instance](UObject* self, E::Parms& p) {
            auto* cls = static_cast<UClass*>(p.get<UObject*>(u"NewClass"));
            // The class is recorded even when no instance can be made from it, so AnimClass may be
            // set while AnimScriptInstance is null.
            E::fields(self).set<UObject*>(u"AnimClass", cls);
            UObject* instance = nullptr;
            // An instance is made only for classes derived from AnimInstance, with the component
            // as its outer. Each such call makes a new one, even for an unchanged class, so values
            // held by the previous instance do not carry over. Passing null clears both fields.
            if (cls != nullptr && cls->IsChildOf(anim_instance)) instance = NewObject(self, cls);
            E::fields(self).set<UObject*>(u"AnimScriptInstance", instance);
        })
        .finish();
    // Gives null until SetAnimClass has been called with a suitable class, unless the field was
    // filled elsewhere.
    E::FunctionBuilder(skeletal, u"GetAnimInstance")
        .ret(E::Prop::Object(u"", anim_instance))
        .body([](UObject* self, E::Parms& p) { p.set<UObject*>(u"ReturnValue", E::fields(self).get<UObject*>(u"AnimScriptInstance")); })
        .finish();

    E::FunctionBuilder(find_class(u"/Script/Engine.StaticMeshComponent"), u"SetStaticMesh")
        .param(E::Prop::Object(u"NewMesh", nullptr))
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            E::fields(self).set<UObject*>(u"StaticMesh", p.get<UObject*>(u"NewMesh"));
            // Success is reported on each call, including one that passes null or the mesh already
            // in place.
            p.set_bool(u"ReturnValue", true);
        })
        .finish();

    E::FunctionBuilder(find_class(u"/Script/Engine.CapsuleComponent"), u"SetCapsuleSize")
        .param(E::Prop::Float(u"InRadius"))
        .param(E::Prop::Float(u"InHalfHeight"))
        .param(E::Prop::Bool(u"bUpdateOverlaps"))
        .body([](UObject* self, E::Parms& p) {
            E::fields(self).set<float>(u"CapsuleRadius", p.get<float>(u"InRadius"));
            E::fields(self).set<float>(u"CapsuleHalfHeight", p.get<float>(u"InHalfHeight"));
        })
        .finish();
}

}  // namespace VekSim
