// What the remote player proxies need of the engine: component destruction, possession settings, component listing by class, the skeletal mesh component's
// animation modes (anim class or single node), the single-node instance with its asset, play
// rate, position and blend-space input, animation assets with their lengths, and the mesh the
// proxies wear.
#include "modhost/native_field.hpp"
#include "sim/content/content.hpp"
#include "sim/content/door_content.hpp"

namespace VekSim {

namespace {

// Add makes room for one raw element without filling it, so the slot is written at once. GetData
// is read after Add because growing can move the storage.
void append_object(FScriptArray& array, UObject* object) {
    int32 index = array.Add(1, sizeof(UObject*));
    static_cast<UObject**>(array.GetData())[index] = object;
}

// Removes the first match only and closes the gap, keeping the order of the rest. False means the
// object was not in the array, which the callers here accept.
bool remove_object(FScriptArray& array, UObject* object) {
    auto** items = static_cast<UObject**>(array.GetData());
    for (int32 i = 0; i < array.Num(); ++i) {
        if (items[i] == object) {
            array.Remove(i, 1, sizeof(UObject*));
            return true;
        }
    }
    return false;
}

// The anim instance class the skeletal mesh component creates in single-node mode.
UClass* single_node_class() { return find_class(u"/Script/Engine.AnimSingleNodeInstance"); }

// Parents are finished before their children because each result is passed on as the next parent.
// SequenceLength sits on the base, so BlendSpace inherits it too, although it is not an
// AnimSequenceBase.
void register_animation_assets() {
    UClass* base = E::ClassBuilder(u"/Script/Engine.AnimationAsset", nullptr).add(E::Prop::Float(u"SequenceLength")).finish();
    UClass* sequence_base = E::ClassBuilder(u"/Script/Engine.AnimSequenceBase", base).finish();
    E::ClassBuilder(u"/Script/Engine.AnimSequence", sequence_base).finish();
    UClass* composite = E::ClassBuilder(u"/Script/Engine.AnimCompositeBase", sequence_base).finish();
    E::ClassBuilder(u"/Script/Engine.AnimMontage", composite).finish();
    E::ClassBuilder(u"/Script/Engine.BlendSpace", base).finish();
}

// AnimInstance must already be registered, since it is looked up here as the parent. Each new
// instance starts with a PlayRate of 1.
void register_single_node_instance() {
    UClass* anim_instance = find_class(u"/Script/Engine.AnimInstance");
    UClass* single = E::ClassBuilder(u"/Script/Engine.AnimSingleNodeInstance", anim_instance)
                         .add(E::Prop::Object(u"CurrentAsset", nullptr))
                         .add(E::Prop::Float(u"PlayRate"))
                         .add(E::Prop::Float(u"CurrentTime"))
                         .add(E::Prop::Bool(u"bLooping"))
                         .add(E::Prop::Bool(u"bPlaying"))
                         .add(E::Prop::Byte(u"RootMotionMode"))
                         .add(E::Prop::Struct(u"BlendSpacePosition", E::vector_struct()))
                         .add(E::Prop::Int(u"BlendSpacePositionWrites"))
                         .construct([](UObject* self) { E::fields(self).set<float>(u"PlayRate", 1.0f); })
                         .finish();
    E::FunctionBuilder(single, u"SetPlayRate")
        .param(E::Prop::Float(u"InPlayRate"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set<float>(u"PlayRate", p.get<float>(u"InPlayRate")); })
        .finish();
    E::FunctionBuilder(single, u"SetBlendSpacePosition")
        .param(E::Prop::Struct(u"InBlendInput", E::vector_struct()))
        .body([](UObject* self, E::Parms& p) {
            E::fields(self).set_vector(u"BlendSpacePosition", p.get_vector(u"InBlendInput"));
            // Counts writes even when the value stays the same, so a repeated input can be told
            // from no input at all.
            ++E::fields(self).ref<int32>(u"BlendSpacePositionWrites");
        })
        .finish();
    E::FunctionBuilder(single, u"SetPositionWithPreviousTime")
        .param(E::Prop::Float(u"InPosition"))
        .param(E::Prop::Float(u"InPreviousTime"))
        .param(E::Prop::Bool(u"bFireNotifies"))
        .body(FNativeFunction([](UObject* self, void* parms, UFunction* function) {
            // Built on the first call and reused afterwards. One field lives on the instance and
            // the other in the call's parameter block, hence the different arguments to ref below.
            static const E::NativeField current_time{u"CurrentTime"}, position{u"InPosition"};
            // Only the new position has an effect: the previous time and the notify flag are not
            // read, and the value is not limited to the asset's length.
            current_time.ref<float>(self) = position.ref<float>(function, parms);
        }))
        .finish();
    E::FunctionBuilder(single, u"SetRootMotionMode")
        .param(E::Prop::Byte(u"Value"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set<uint8>(u"RootMotionMode", p.get<uint8>(u"Value")); })
        .finish();
}

// The component classes must exist before this runs. AnimScriptInstance is what both modes share:
// its class decides whether the single-node functions below have any effect.
void register_skeletal_mesh_modes() {
    UClass* skeletal = find_class(u"/Script/Engine.SkeletalMeshComponent");
    UClass* anim_instance = find_class(u"/Script/Engine.AnimInstance");
    E::FunctionBuilder(skeletal, u"SetAnimationMode")
        .param(E::Prop::Byte(u"InAnimationMode"))
        .param(E::Prop::Bool(u"bForceInitAnimScriptInstance"))
        .body([anim_instance](UObject* self, E::Parms& p) {
            const uint8 mode = p.get<uint8>(u"InAnimationMode");
            auto f = E::fields(self);
            UObject* current = f.get<UObject*>(u"AnimScriptInstance");
            // Mode 1 is single node. An instance of that kind is kept, so setting the mode again
            // does not lose its asset, rate or time, even when a forced initialisation is asked
            // for. Every other mode value takes the blueprint path.
            if (mode == 1) {
                if (current == nullptr || !current->IsA(single_node_class())) f.set<UObject*>(u"AnimScriptInstance", NewObject(self, single_node_class()));
                return;
            }
            // Blueprint mode: an instance of the anim class, when one is set.
            auto* cls = static_cast<UClass*>(f.get<UObject*>(u"AnimClass"));
            if (cls != nullptr && cls->IsChildOf(anim_instance)) {
                // A forced initialisation gives a door a fresh instance (its graph starts again).
                const bool reinit_door = p.get_bool(u"bForceInitAnimScriptInstance") && is_door_anim(current);
                // An instance of the right class is kept unless a door is forced to start again.
                // For anything that is not a door, the force flag alone replaces nothing.
                if (current == nullptr || current->GetClassPrivate() != cls || reinit_door) {
                    UObject* fresh = NewObject(self, cls);
                    // The stuck state belongs to the old instance, so it is copied across before
                    // that one is replaced; otherwise the new graph would lose it.
                    if (reinit_door) mark_door_anim_stuck(fresh, door_anim_stuck(current));
                    f.set<UObject*>(u"AnimScriptInstance", fresh);
                }
            } else {
                // With no usable anim class the old instance is dropped, so one left from
                // single-node mode does not linger.
                f.set<UObject*>(u"AnimScriptInstance", nullptr);
            }
        })
        .finish();
    // Null unless the mesh is in single-node mode, which makes SetAnimation and Play do nothing
    // until SetAnimationMode has been called with 1. The bodies capture this lambda by copy
    // because they outlive this function.
    auto single_instance = [](UObject* mesh) -> UObject* {
        UObject* instance = E::fields(mesh).get<UObject*>(u"AnimScriptInstance");
        return instance != nullptr && instance->IsA(single_node_class()) ? instance : nullptr;
    };
    E::FunctionBuilder(skeletal, u"SetAnimation")
        .param(E::Prop::Object(u"NewAnimToPlay", nullptr))
        .body([single_instance](UObject* self, E::Parms& p) {
            if (UObject* instance = single_instance(self)) {
                E::fields(instance).set<UObject*>(u"CurrentAsset", p.get<UObject*>(u"NewAnimToPlay"));
                // A new asset starts from the beginning, while the play rate, looping flag and
                // blend position carry over from the previous one.
                E::fields(instance).set<float>(u"CurrentTime", 0.0f);
            }
        })
        .finish();
    // Sets the flags only; the current time is left alone, so playback goes on from where
    // SetAnimation or a position call put it.
    E::FunctionBuilder(skeletal, u"Play")
        .param(E::Prop::Bool(u"bLooping"))
        .body([single_instance](UObject* self, E::Parms& p) {
            if (UObject* instance = single_instance(self)) {
                E::fields(instance).set_bool(u"bLooping", p.get_bool(u"bLooping"));
                E::fields(instance).set_bool(u"bPlaying", true);
            }
        })
        .finish();
}

void register_actor_lifecycle() {
    UClass* actor = find_class(u"/Script/Engine.Actor");
    UClass* actor_component = find_class(u"/Script/Engine.ActorComponent");
    E::FunctionBuilder(actor, u"K2_GetComponentsByClass")
        .param(E::Prop::Class(u"ComponentClass", actor_component))
        .ret(E::Prop::Array(u"", E::Prop::Object(u"", actor_component)))
        .body([](UObject* self, E::Parms& p) {
            auto* cls = static_cast<UClass*>(p.get<UObject*>(u"ComponentClass"));
            auto& out = p.ref<FScriptArray>(u"ReturnValue");
            // The class's components and those added at run time.
            for (const char16_t* held : {u"BlueprintCreatedComponents", u"InstanceComponents"}) {
                // Blueprint-created components come first, then instance ones, each in list order.
                // Entries are not compared between the lists, so a component held in both would
                // appear twice.
                const auto& list = E::fields(self).ref<FScriptArray>(held);
                for (int32 i = 0; i < list.Num(); ++i) {
                    UObject* component = static_cast<UObject**>(list.GetData())[i];
                    // K2_DestroyComponent takes a component out of InstanceComponents only, so a
                    // destroyed one can still be listed among the blueprint-created; the garbage
                    // check hides it. A null class accepts every component.
                    if (component != nullptr && !component->IsGarbage() && (cls == nullptr || component->IsA(cls))) append_object(out, component);
                }
            }
        })
        .finish();
    E::FunctionBuilder(actor_component, u"K2_DestroyComponent")
        .param(E::Prop::Object(u"Object", nullptr))
        .body([](UObject* self, E::Parms&) {
            // The outer is taken as the owner, but it need not be an actor, so its properties are
            // checked by name before they are used.
            UObject* owner = self->GetOuterPrivate();
            if (owner != nullptr && owner->GetPropertyByNameInChain(u"InstanceComponents") != nullptr) {
                // An effect spawned at a location is its component alone: the actor that holds it
                // goes with it.
                if (is_effect_holder(owner) && root_component(owner) == self) {
                    destroy_actor_in_level(static_cast<AActor*>(owner));
                    // Leaves early because destroy_actor_in_level already marks the actor and its
                    // instance components.
                    return;
                }
                remove_object(E::fields(owner).ref<FScriptArray>(u"InstanceComponents"), self);
                // Clears the root so the owner does not keep pointing at a destroyed component. No
                // other component is promoted in its place.
                if (owner->GetPropertyByNameInChain(u"RootComponent") != nullptr && root_component(owner) == self)
                    E::fields(owner).set<UObject*>(u"RootComponent", nullptr);
            }
            // Reached without an owner as well, so a loose component is still destroyed.
            self->MarkAsGarbage();
        })
        .finish();
}

// Settings a spawned character carries that the proxy configuration turns off.
void register_character_settings() {
    UClass* pawn = find_class(u"/Script/Engine.Pawn");
    UClass* controller = find_class(u"/Script/Engine.Controller");
    E::FunctionBuilder(controller, u"Possess")
        .param(E::Prop::Object(u"InPawn", pawn))
        .body([pawn](UObject* self, E::Parms& p) {
            UObject* target = p.get<UObject*>(u"InPawn");
            // A null or non-pawn target is ignored and the present pawn stays possessed.
            if (target == nullptr || !target->IsA(pawn)) return;
            // The old pawn is released before the new link is made. When both are the same pawn,
            // its Controller is cleared here and set again below; the other order would leave it
            // null.
            if (UObject* old = E::fields(self).get<UObject*>(u"Pawn")) E::fields(old).set<UObject*>(u"Controller", nullptr);
            E::fields(self).set<UObject*>(u"Pawn", target);
            E::fields(target).set<UObject*>(u"Controller", self);
        })
        .finish();
    E::FunctionBuilder(controller, u"UnPossess")
        .body([](UObject* self, E::Parms&) {
            // Both ends of the link are cleared, so neither side still names the other. Without a
            // pawn this changes nothing.
            if (UObject* old = E::fields(self).get<UObject*>(u"Pawn")) E::fields(old).set<UObject*>(u"Controller", nullptr);
            E::fields(self).set<UObject*>(u"Pawn", nullptr);
        })
        .finish();
}

void register_proxy_assets() {
    // Looked up at once, unlike the classes of the animation assets, so SkeletalMesh must be
    // registered before this runs.
    UClass* skeletal_mesh = find_class(u"/Script/Engine.SkeletalMesh");
    E::register_asset(u"/Game/Assets/Characters/Humans/TierA/NH/Prebaked_NH.Prebaked_NH", skeletal_mesh);
}

}  // namespace

void destroy_actor_in_level(AActor* actor) {
    // An actor already marked is skipped, so a second call does not end its play again.
    if (actor == nullptr || actor->IsGarbage()) return;
    // Runs first, while the actor is still in the level's list and its components are not yet
    // marked, so whatever reacts to the end of play finds it whole.
    E::end_play(actor, EEndPlayReason::Destroyed);
    // The outer is only treated as a level when it has an Actors list; otherwise there is nothing
    // to take the actor out of.
    if (UObject* level = actor->GetOuterPrivate(); level != nullptr && level->GetPropertyByNameInChain(u"Actors") != nullptr)
        remove_object(E::fields(level).ref<FScriptArray>(u"Actors"), actor);
    auto& components = E::fields(actor).ref<FScriptArray>(u"InstanceComponents");
    for (int32 i = 0; i < components.Num(); ++i) {
        // Components are marked but left in the array, so the loop's indices stay valid.
        if (UObject* c = static_cast<UObject**>(components.GetData())[i]) c->MarkAsGarbage();
    }
    actor->MarkAsGarbage();
}

// Extends engine classes that must already be registered: Actor, ActorComponent, Pawn, Controller,
// AnimInstance, SkeletalMeshComponent and SkeletalMesh. The animation asset classes made here are
// also the ones the remote animation loaders look up, so this has to run before the first of those
// loads.
void register_remote_proxy_content() {
    register_animation_assets();
    register_single_node_instance();
    register_skeletal_mesh_modes();
    register_actor_lifecycle();
    register_character_settings();
    register_proxy_assets();
}

}  // namespace VekSim
