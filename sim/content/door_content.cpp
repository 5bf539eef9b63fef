// Doors of the game: the door actor with its interactive component, interact item, door component
// and extra data, its skeletal mesh whose door animation instance runs a small "Movement" graph
// (Idle_0, Idle_1 and the transitions between them), the engine functions the mod drives them
// with, and a door being used by the local player.
#include <cmath>
#include <optional>
#include <string>

#include "sim/content/content.hpp"
#include "sim/content/door_content.hpp"

namespace VekSim {

namespace {

// Length of one graph motion between the two idle states. It is also the divisor in openness, so
// it must stay above zero.
constexpr float kTransitionSeconds = 0.6f;
// Must stay longer than kTransitionSeconds: door_tick reads m_State when the use runs out, and
// m_State takes the new step when the motion ends. At 1.0 against 0.6 seconds the motion is
// finished by then.
constexpr float kUseSeconds = 1.0f;
// A door clip (an opening or closing played as a montage) is slower than the graph's transition.
constexpr float kClipSeconds = 2.0f;

// Widens the decimal text one character at a time, which works because digits and a minus sign are
// ASCII. The results become parts of graph state names such as Idle_1.
std::u16string digits(int value) {
    std::u16string out;
    for (char c : std::to_string(value)) out.push_back(static_cast<char16_t>(c));
    return out;
}

// Wraps the tag struct's memory inside the object, so writing TagName changes the object's own
// property. The named property has to be a GameplayTag struct.
void set_tag(UObject* object, std::u16string_view property, std::u16string_view tag) {
    E::Parms tag_fields(find_struct(u"/Script/GameplayTags.GameplayTag"), E::fields(object).value_ptr(property));
    tag_fields.set<FName>(u"TagName", FName(tag));
}

// Yields null when the door has no mesh or the mesh has no instance. The door itself must not be
// null, since its fields are read straight away.
UObject* door_anim(UObject* door) {
    UObject* mesh = E::fields(door).get<UObject*>(u"m_SkeletalMeshComponent");
    return mesh != nullptr ? E::fields(mesh).get<UObject*>(u"AnimScriptInstance") : nullptr;
}

// The graph of one door anim instance, one frame on.
void step_graph(UObject* anim, float delta) {
    auto f = E::fields(anim);
    // A stuck instance keeps its state name and remaining time as they are, so neither m_State nor
    // m_ForceState has an effect on the graph.
    if (f.get_bool(u"SimStuck")) return;
    // Zero is a real step, so a negative value is what means that nothing is forced. With
    // m_ForceState 1 and m_State 0 the target is 1; with m_ForceState -1 it is 0.
    const int32 force = f.get<int32>(u"m_ForceState");
    const int32 target = force >= 0 ? force : f.get<int32>(u"m_State");
    const std::u16string name = f.get<FName>(u"SimGraphState").ToString();
    // Tests for a prefix: the name is either Idle_ plus a digit or a motion such as 0_to_1_Front.
    // A target is looked at while idle; a motion under way runs to its end first.
    if (name.rfind(u"Idle_", 0) == 0) {
        const int current = name.back() - u'0';
        if (target == current || target < 0 || target > 1) return;
        // A forced step is shown at once without a motion, and m_State keeps its old value. If
        // m_ForceState later returns to -1 with m_State still 0, the door in Idle_1 starts a
        // motion back to 0.
        if (force >= 0) {
            f.set<FName>(u"SimGraphState", FName(u"Idle_" + digits(target)));
            return;
        }
        // Direction 2 picks the back variant and other values the front one. From Idle_0 with
        // target 1 and direction 2 the name becomes 0_to_1_Back.
        const std::u16string side = f.get<uint8>(u"m_Direction") == 2 ? u"_Back" : u"_Front";
        f.set<FName>(u"SimGraphState", FName(digits(current) + u"_to_" + digits(target) + side));
        f.set<float>(u"SimTransitionLeft", kTransitionSeconds);
        return;
    }
    // The frame that starts a motion here returns before this point, so time is first taken off on
    // the next frame. With frames of 0.25 seconds the rest goes 0.35, 0.10, -0.15, and the third
    // one ends the motion.
    const float left = f.get<float>(u"SimTransitionLeft") - delta;
    f.set<float>(u"SimTransitionLeft", left);
    if (left > 0) return;
    // At the end of a motion the door's state is the step it reached, unless one is forced.
    const int reached = name[5] - u'0';
    // The sixth character of a motion name is its target digit: in 0_to_1_Front, index 5 is 1.
    // This parsing depends on single-digit steps and on the name format used wherever a motion is
    // started.
    f.set<FName>(u"SimGraphState", FName(u"Idle_" + digits(reached)));
    if (force < 0) f.set<int32>(u"m_State", reached);
}

// How far open the graph shows the door: 0 closed, 1 open.
double openness(UObject* anim) {
    auto f = E::fields(anim);
    const std::u16string name = f.get<FName>(u"SimGraphState").ToString();
    if (name.rfind(u"Idle_", 0) == 0) return name.back() == u'1' ? 1.0 : 0.0;
    // The remaining time is clamped at zero so the share done cannot pass 1. With 0.15 of 0.6
    // seconds left, done is 0.75: a door going 0 to 1 shows 0.75 open, one going 1 to 0 shows
    // 0.25.
    const double done = 1.0 - std::max(0.0f, f.get<float>(u"SimTransitionLeft")) / kTransitionSeconds;
    return name[0] == u'0' ? done : 1.0 - done;
}

// A door clip played as a montage moves the door while it plays.
std::optional<double> montage_openness(UObject* anim, float delta) {
    auto f = E::fields(anim);
    // No value means that no clip is playing, and the caller then takes the angle from the graph.
    if (f.get<UObject*>(u"SimDoorMontage") == nullptr) return std::nullopt;
    const float length = f.get<float>(u"SimDoorMontageLength");
    const float position = f.get<float>(u"SimDoorMontagePosition") + delta;
    // The clip is dropped in the frame that reaches its length, so that frame already shows the
    // graph's angle. Testing the length for zero or less also keeps the division below valid.
    if (position >= length || length <= 0) {
        f.set<UObject*>(u"SimDoorMontage", nullptr);
        return std::nullopt;
    }
    f.set<float>(u"SimDoorMontagePosition", position);
    // With a 2 second clip at position 0.5, done is 0.25: an opening clip shows the door 0.25
    // open, a closing clip 0.75.
    const double done = position / length;
    return f.get_bool(u"SimDoorMontageOpens") ? done : 1.0 - done;
}

// Runs a door's frame in a fixed order: restore the kept step, advance the graph, set the mesh
// angle, then count down a running use. The end of a use depends on the graph having advanced
// first, because it takes the final step from m_State.
void door_tick(UObject* door, float delta) {
    UObject* anim = door_anim(door);
    if (anim == nullptr) return;
    // A door that keeps its own step puts back whatever was written into its animation.
    UObject* own = E::fields(door).get<UObject*>(u"DoorInteractive");
    if (own != nullptr && E::fields(own).get_bool(u"SimKeepsStep")) {
        // This happens before the graph steps, so the component's CurrentStep decides the target.
        // A changed m_State, even one set by a finished motion, lasts no longer than until the
        // next tick.
        E::fields(anim).set<int32>(u"m_State", E::fields(own).get<int32>(u"CurrentStep"));
        E::fields(anim).set<int32>(u"m_ForceState", -1);
    }
    step_graph(anim, delta);
    UObject* mesh = E::fields(door).get<UObject*>(u"m_SkeletalMeshComponent");
    // The graph advances even while a clip plays, but the clip's value wins for the angle.
    // Openness maps to 0 to 90 degrees, so 0.25 gives 22.5.
    const auto played = montage_openness(anim, delta);
    E::fields(mesh).set_vector(u"RelativeRotation", {0, 90.0 * (played ? *played : openness(anim)), 0});
    // A use of the door by the local player ends after a second.
    UObject* interactive = E::fields(door).get<UObject*>(u"m_InteractiveComponent");
    auto use = E::fields(interactive);
    if (!use.get_bool(u"m_IsBeingUsed")) return;
    // The countdown starts at kUseSeconds in use_door. Until it runs out, m_IsBeingUsed stays set
    // and use_door refuses another use.
    const float left = use.get<float>(u"SimUseLeft") - delta;
    use.set<float>(u"SimUseLeft", left);
    if (left > 0) return;
    const int32 step = E::fields(anim).get<int32>(u"m_State");
    use.set_bool(u"m_IsBeingUsed", false);
    use.set<int32>(u"m_NumUses", 0);
    UObject* component = E::fields(door).get<UObject*>(u"DoorInteractive");
    // SimUser is set when a pawn closes the door, so an opening has no ability to end here.
    // Clearing it keeps a later use from ending the ability for this pawn again.
    if (UObject* user = E::fields(component).get<UObject*>(u"SimUser")) {
        end_door_close_ability(user);
        E::fields(component).set<UObject*>(u"SimUser", nullptr);
    }
    // The component's step catches up here rather than when the motion ends, so during a use the
    // field still holds the step the use started from.
    E::fields(component).set<int32>(u"CurrentStep", step);
    // A closed door blocks and an open one lets actors through. The actor's collision and the
    // animation's NavCollision flag are changed together so that they agree.
    static_cast<AActor*>(door)->SetActorEnableCollision(step == 0);
    E::fields(anim).set_bool(u"NavCollision", step == 0);
    // A door of this kind keeps the action it had and cannot be used again.
    if (E::fields(component).get_bool(u"SimLeavesUnusable")) {
        // Returning here skips the tag update below, so the interact item keeps offering the
        // action it had before this use.
        use.set_bool(u"m_CanBeUsed", false);
        return;
    }
    // The tag names what the next use would do, not what was just done: a door that has reached
    // step 1 offers closing.
    set_tag(E::fields(interactive).get<UObject*>(u"m_InteractItem"), u"m_DefaultInteraction",
            step == 1 ? u"Action.Close.Door" : u"Action.Door");
}

}  // namespace

// Registers the types and functions that doors need, and has to run before build_door, which finds
// its classes by path. Base classes such as AnimInstance and InteractiveObjectActor must already
// exist, and within the function a type is built before the ones that refer to it.
void register_door_content() {
    UClass* object = UObject::StaticClass();
    UClass* actor_component = find_class(u"/Script/Engine.ActorComponent");
    UClass* primitive = find_class(u"/Script/Engine.PrimitiveComponent");
    UClass* skeletal = find_class(u"/Script/Engine.SkeletalMeshComponent");
    UClass* anim_instance = find_class(u"/Script/Engine.AnimInstance");
    UScriptStruct* tag = find_struct(u"/Script/GameplayTags.GameplayTag");

    // Names the game has created by the time doors exist.
    FName(u"Action.Door");
    FName(u"Action.Close.Door");

    // Callers can find and call this function, but its empty body ignores both parameters.
    E::FunctionBuilder(primitive, u"IgnoreActorWhenMoving")
        .param(E::Prop::Object(u"Actor", nullptr))
        .param(E::Prop::Bool(u"bShouldIgnore"))
        .body([](UObject*, E::Parms&) {})
        .finish();
    // Sits on the base animation class, so instances that are not doors reach it too. The body
    // therefore looks for the SimGraphState property, and without it leaves the return value
    // untouched.
    E::FunctionBuilder(anim_instance, u"GetCurrentStateName")
        .param(E::Prop::Int(u"MachineIndex"))
        .ret(E::Prop::Name(u""))
        .body([](UObject* self, E::Parms& p) {
            // Door anim instances have one machine, at index 1 of their graph.
            if (p.get<int32>(u"MachineIndex") != 1 || self->GetPropertyByNameInChain(u"SimGraphState") == nullptr) return;
            p.set<FName>(u"ReturnValue", E::fields(self).get<FName>(u"SimGraphState"));
        })
        .finish();

    // Door clips played as dynamic montages in the default slot (door anim instances only).
    UClass* montage = find_class(u"/Script/Engine.AnimMontage");
    // Of the eight parameters the body reads the asset and the start time. Slot name, blend times,
    // play rate and loop count have no effect on how the clip runs.
    E::FunctionBuilder(anim_instance, u"PlaySlotAnimationAsDynamicMontage")
        .param(E::Prop::Object(u"Asset", nullptr))
        .param(E::Prop::Name(u"SlotNodeName"))
        .param(E::Prop::Float(u"BlendInTime"))
        .param(E::Prop::Float(u"BlendOutTime"))
        .param(E::Prop::Float(u"InPlayRate"))
        .param(E::Prop::Int(u"LoopCount"))
        .param(E::Prop::Float(u"BlendOutTriggerTime"))
        .param(E::Prop::Float(u"InTimeToStartMontageAt"))
        .ret(E::Prop::Object(u"", montage))
        .body([montage](UObject* self, E::Parms& p) {
            UObject* clip = p.get<UObject*>(u"Asset");
            if (!is_door_anim(self) || clip == nullptr) return;
            // A fresh montage object per call serves as the handle for the position and stop
            // functions. Starting another clip replaces the stored one, so an older handle no
            // longer matches.
            UObject* played = NewObject(self, montage);
            auto f = E::fields(self);
            f.set<UObject*>(u"SimDoorMontage", played);
            f.set<float>(u"SimDoorMontagePosition", p.get<float>(u"InTimeToStartMontageAt"));
            // The length is copied at the start, so montage_openness does not need the clip again
            // while it plays.
            f.set<float>(u"SimDoorMontageLength", E::fields(clip).get<float>(u"SequenceLength"));
            // The direction comes from the clip's name: A_DoorStandar_Open_KnobLeft contains
            // _Open_ and opens the door, while a name without it counts as closing.
            f.set_bool(u"SimDoorMontageOpens", clip->GetName().find(u"_Open_") != std::u16string::npos);
            p.set<UObject*>(u"ReturnValue", played);
        })
        .finish();
    E::FunctionBuilder(anim_instance, u"Montage_GetPosition")
        .param(E::Prop::Object(u"Montage", montage))
        .ret(E::Prop::Float(u""))
        .body([](UObject* self, E::Parms& p) {
            if (!is_door_anim(self) || p.get<UObject*>(u"Montage") == nullptr) return;
            // The position is reported for the clip now playing. For another montage, or one that
            // has ended, the return value is left as it was.
            if (p.get<UObject*>(u"Montage") == E::fields(self).get<UObject*>(u"SimDoorMontage")) {
                p.set<float>(u"ReturnValue", E::fields(self).get<float>(u"SimDoorMontagePosition"));
            }
        })
        .finish();
    E::FunctionBuilder(anim_instance, u"Montage_Stop")
        .param(E::Prop::Float(u"InBlendOutTime"))
        .param(E::Prop::Object(u"Montage", montage))
        .body([](UObject* self, E::Parms& p) {
            // Stopping takes effect without a blend: once the pointer is cleared, the next tick
            // takes the angle from the graph again. A montage other than the current one changes
            // nothing.
            if (is_door_anim(self) && p.get<UObject*>(u"Montage") == E::fields(self).get<UObject*>(u"SimDoorMontage")) {
                E::fields(self).set<UObject*>(u"SimDoorMontage", nullptr);
            }
        })
        .finish();
    // The _Open_ or _Close_ part of these names matters beyond the path, since the play function
    // reads the door's direction from it.
    for (const char16_t* name : {u"A_DoorStandar_Open_KnobRight", u"A_DoorStandar_Open_KnobLeft", u"A_DoorStandar_Close_KnobLeft",
                                 u"A_DoorStandar_Close_KnobRight"}) {
        // Builds an object path whose last part appears twice, once as the package name and once
        // after the dot as the object name.
        const std::u16string path = u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/" + std::u16string(name) + u"." + name;
        E::register_asset(path, [](UPackage* package, FName object_name) -> UObject* {
            UObject* clip = NewObject<UObject>(package, find_class(u"/Script/Engine.AnimSequence"), object_name, RF_Public | RF_Standalone);
            E::fields(clip).set<float>(u"SequenceLength", kClipSeconds);
            return clip;
        });
    }

    UScriptStruct* node = E::StructBuilder(u"/Script/Engine.AnimNode_Base").add(E::Prop::Int(u"NodeId")).finish();
    UScriptStruct* root = E::StructBuilder(u"/Script/Engine.AnimNode_Root", node).finish();
    UScriptStruct* machine = E::StructBuilder(u"/Script/Engine.AnimNode_StateMachine", node)
                                 .add(E::Prop::Int(u"StateMachineIndexInClass"))
                                 .finish();
    UScriptStruct* slot = E::StructBuilder(u"/Script/Engine.AnimNode_Slot", node).finish();
    UScriptStruct* baked_state = E::StructBuilder(u"/Script/Engine.BakedAnimationState").add(E::Prop::Name(u"StateName")).finish();
    UScriptStruct* baked_machine = E::StructBuilder(u"/Script/Engine.BakedAnimationStateMachine")
                                       .add(E::Prop::Name(u"MachineName"))
                                       .add(E::Prop::Array(u"States", E::Prop::Struct(u"", baked_state)))
                                       .finish();
    // This is a class of classes: deriving from UClass puts BakedStateMachines on the class object
    // itself, not on its instances. The door blueprint class below is created with it as its
    // metaclass.
    UClass* generated = E::ClassBuilder(u"/Script/Engine.AnimBlueprintGeneratedClass", UClass::StaticClass())
                            .add(E::Prop::Array(u"BakedStateMachines", E::Prop::Struct(u"", baked_machine)))
                            .finish();

    // SimStuck has a second role as the property by which is_door_anim recognises these instances,
    // so renaming it would switch off the montage functions for doors.
    UClass* door_anim_class = E::ClassBuilder(u"/Script/Vek.DoorAnimInstance", anim_instance)
                                  .add(E::Prop::Int(u"m_Type"))
                                  .add(E::Prop::Byte(u"m_Direction"))
                                  .add(E::Prop::Int(u"m_State"))
                                  .add(E::Prop::Int(u"m_CurrentState"))
                                  .add(E::Prop::Int(u"m_ForceState"))
                                  .add(E::Prop::Bool(u"NavCollision"))
                                  .add(E::Prop::Name(u"SimGraphState"))
                                  .add(E::Prop::Float(u"SimTransitionLeft"))
                                  .add(E::Prop::Bool(u"SimStuck"))
                                  .add(E::Prop::Object(u"SimDoorMontage", nullptr), CPF_None)
                                  .add(E::Prop::Float(u"SimDoorMontagePosition"), CPF_None)
                                  .add(E::Prop::Float(u"SimDoorMontageLength"), CPF_None)
                                  .add(E::Prop::Bool(u"SimDoorMontageOpens"), CPF_None)
                                  .construct([](UObject* self) {
                                      auto f = E::fields(self);
                                      // Zero would count as forcing the closed step, so the field
                                      // has to start at -1. The state name and NavCollision start
                                      // out matching a closed door.
                                      f.set<int32>(u"m_ForceState", -1);
                                      f.set<FName>(u"SimGraphState", FName(u"Idle_0"));
                                      f.set_bool(u"NavCollision", true);
                                  })
                                  .finish();
    E::FunctionBuilder(door_anim_class, u"SetNavMeshCollision")
        .param(E::Prop::Bool(u"newCollision"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set_bool(u"NavCollision", p.get_bool(u"newCollision")); })
        .finish();
    UClass* bp = E::ClassBuilder(u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/DoorStandard_Right_AnimBP.DoorStandard_Right_AnimBP_C",
                                 door_anim_class, generated)
                     .add(E::Prop::Struct(u"AnimGraphNode_Root", root))
                     .add(E::Prop::Struct(u"AnimGraphNode_StateMachine", machine))
                     .add(E::Prop::Struct(u"AnimGraphNode_Slot", slot))
                     .finish();
    {
        // Reads the array from the class object, which has the property because of the metaclass
        // passed above.
        auto& machines = E::fields(bp).ref<FScriptArray>(u"BakedStateMachines");
        const int32 stride = baked_machine->GetPropertiesSize();
        // Adding to a script array reserves raw memory without constructing the element, so
        // InitializeStruct must run before a field is written. The data pointer is fetched after
        // the add because growing can move the storage.
        machines.Add(1, stride);
        auto* entry = static_cast<uint8*>(machines.GetData());
        baked_machine->InitializeStruct(entry);
        E::Parms m(baked_machine, entry);
        m.set<FName>(u"MachineName", FName(u"Movement"));
        auto& states = m.ref<FScriptArray>(u"States");
        // These must match the names that step_graph, use_door and drive_door put together from
        // digits, _to_ and a side. The count of six is repeated in the add call and the loop, so a
        // new state means changing all three.
        const char16_t* names[] = {u"Idle_0", u"Idle_1", u"0_to_1_Front", u"0_to_1_Back", u"1_to_0_Front", u"1_to_0_Back"};
        const int32 state_stride = baked_state->GetPropertiesSize();
        states.Add(6, state_stride);
        for (int i = 0; i < 6; ++i) {
            // Elements are untyped here, so the address is worked out in bytes: state 2 starts at
            // twice the struct size from the beginning.
            auto* state = static_cast<uint8*>(states.GetData()) + i * state_stride;
            baked_state->InitializeStruct(state);
            E::Parms(baked_state, state).set<FName>(u"StateName", FName(names[i]));
        }
    }

    // A new object describes a door with two steps, in line with the closed and open states that
    // the graph has.
    UClass* extra = E::ClassBuilder(u"/Script/Vek.DoorExtraData", object)
                        .add(E::Prop::Int(u"m_NumSteps"))
                        .add(E::Prop::Bool(u"m_OpenMultiple"))
                        .add(E::Prop::Byte(u"m_DoorType"))
                        .add(E::Prop::Int(u"m_PuzzleTriggers"))
                        .add(E::Prop::Array(u"m_PuzzleOrder", E::Prop::Name(u"")))
                        .add(E::Prop::Name(u"m_ConnectedTrigger"))
                        .add(E::Prop::Name(u"m_SendTrigger"))
                        .add(E::Prop::Name(u"m_LoadOnlyIfGlobal"))
                        .construct([](UObject* self) {
                            auto f = E::fields(self);
                            f.set<int32>(u"m_NumSteps", 2);
                            f.set_bool(u"m_OpenMultiple", true);
                            f.set<uint8>(u"m_DoorType", 1);
                        })
                        .finish();
    // build_door uses this class for two separate objects: the item on the interactive component
    // and, when asked for, a definition on the actor. Each carries its own lock.
    E::ClassBuilder(u"/Script/Vek.InteractiveObjectDefinition", object)
        .add(E::Prop::Struct(u"m_DefaultInteraction", tag))
        .add(E::Prop::Struct(u"m_RequiredItemSpec", tag))
        .add(E::Prop::Array(u"m_RequiredIdObject", E::Prop::Class(u"", nullptr)))
        .add(E::Prop::Name(u"m_Lock"))
        .add(E::Prop::Int(u"m_LockDifficulty"))
        .add(E::Prop::Bool(u"m_ConsumeKeys"))
        .add(E::Prop::Array(u"m_Keys", E::Prop::Name(u"")))
        .add(E::Prop::Array(u"m_PuzzleKeys", E::Prop::Name(u"")))
        .add(E::Prop::Name(u"m_ActiveUntilEvent"))
        .add(E::Prop::Name(u"m_DisabledUntilEvent"))
        .add(E::Prop::Name(u"m_RequiredUniqueObject"))
        .add(E::Prop::Bool(u"m_UsableByPlayer"))
        .construct([](UObject* self) { E::fields(self).set_bool(u"m_UsableByPlayer", true); })
        .finish();
    // The three Sim fields steer door_tick: SimKeepsStep restores the step on each tick, SimUser
    // names the pawn whose close ability must be ended, and SimLeavesUnusable blocks further uses
    // after the first has finished.
    UClass* door_component = E::ClassBuilder(u"/Script/Vek.DoorInteractiveComponent", actor_component)
                                 .add(E::Prop::Int(u"CurrentStep"))
                                 .add(E::Prop::Object(u"m_InteractiveActor", nullptr))
                                 .add(E::Prop::Object(u"m_InteractiveComponent", nullptr))
                                 .add(E::Prop::Object(u"m_DoorExtraData", extra))
                                 .add(E::Prop::Object(u"m_CollisionComp", primitive))
                                 .add(E::Prop::Bool(u"SimKeepsStep"), CPF_None)
                                 .add(E::Prop::Object(u"SimUser", nullptr), CPF_None)
                                 .add(E::Prop::Bool(u"SimLeavesUnusable"), CPF_None)
                                 .finish();
    E::FunctionBuilder(door_component, u"SetPLayerCollision")
        .param(E::Prop::Bool(u"Enable"))
        .param(E::Prop::Object(u"moveIgnoreActor", nullptr))
        .body([](UObject* self, E::Parms& p) {
            // Switches collision for the whole owning actor, not just m_CollisionComp, and does
            // nothing if no owner was set. moveIgnoreActor is accepted but not read.
            if (auto* owner = static_cast<AActor*>(E::fields(self).get<UObject*>(u"m_InteractiveActor"))) {
                owner->SetActorEnableCollision(p.get_bool(u"Enable"));
            }
        })
        .finish();

    // The game's door actors (blueprint classes of the door list).
    register_door_abilities();
    UClass* interactive_actor = find_class(u"/Script/Vek.InteractiveObjectActor");
    // Two of the door list, a door outside it and the old camp's main gate (doors a lever or winch drives).
    for (const char16_t* path : {u"/Game/InteractiveObjects/Doors/IO_XT_Door.IO_XT_Door_C",
                                 u"/Game/InteractiveObjects/Doors/IO_Prison_Door.IO_Prison_Door_C",
                                 u"/Game/InteractiveObjects/Doors/First_Zone_Door.First_Zone_Door_C",
                                 u"/Game/InteractiveObjects/MainDoor_Entrance_OldCamp.MainDoor_Entrance_OldCamp_C"}) {
        // The four classes share one tick function and the same two added properties. Others that
        // build_door writes, such as m_InteractiveComponent, are not declared here and have to
        // come from the parent class.
        E::ClassBuilder(path, interactive_actor)
            .add(E::Prop::Object(u"DoorInteractive", door_component))
            .add(E::Prop::Object(u"m_SkeletalMeshComponent", skeletal))
            .tick(door_tick)
            .finish();
    }
}

// Puts a door's parts together and links them so that door_tick and use_door can follow the
// pointers. options.step should be 0 or 1, the two idle states that the graph knows.
void build_door(AActor* door, const DoorOptions& options) {
    UClass* skeletal = find_class(u"/Script/Engine.SkeletalMeshComponent");
    // An actor that already has a root keeps it and its place, so options.at counts just when the
    // root is made here.
    if (root_component(door) == nullptr) {
        UObject* root = create_component(door, find_class(u"/Script/Engine.SceneComponent"), u"DefaultSceneRoot");
        E::fields(root).set_vector(u"RelativeLocation", options.at);
        E::fields(door).set<UObject*>(u"RootComponent", root);
    }
    UObject* interactive = create_component(door, find_class(u"/Script/Vek.InteractiveComponent"), u"Interaction");
    UObject* component = create_component(door, find_class(u"/Script/Vek.DoorInteractiveComponent"), u"DoorInteractive");
    UObject* mesh = create_component(door, skeletal, u"DoorMesh");
    UObject* collision = create_component(door, find_class(u"/Script/Engine.PrimitiveComponent"), u"DoorCollision");
    UObject* item = NewObject(door, find_class(u"/Script/Vek.InteractiveObjectDefinition"), FName(u"InteractItem"));
    UObject* extra = NewObject(door, find_class(u"/Script/Vek.DoorExtraData"), FName(u"DoorExtraData"));
    // Same rule as at the end of a use: a door that starts at step 1 offers closing, otherwise it
    // offers the general door action.
    set_tag(item, u"m_DefaultInteraction", options.step == 1 ? u"Action.Close.Door" : u"Action.Door");
    set_tag(item, u"m_RequiredItemSpec", u"None");
    E::fields(item).set<FName>(u"m_Lock", FName(options.lock));
    // Without a lock the difficulty is forced to 0, so a lock of None with a difficulty of 3 is
    // stored as None and 0.
    E::fields(item).set<int32>(u"m_LockDifficulty", options.lock == u"None" ? 0 : options.lock_difficulty);
    // An empty actor_lock means no definition object at all, while None creates one that has no
    // lock. door_locks_json shows the difference as null against an object.
    if (!options.actor_lock.empty()) {
        UObject* definition = NewObject(door, find_class(u"/Script/Vek.InteractiveObjectDefinition"), FName(u"Definition"));
        set_tag(definition, u"m_DefaultInteraction", u"Action.Door");
        set_tag(definition, u"m_RequiredItemSpec", u"None");
        E::fields(definition).set<FName>(u"m_Lock", FName(options.actor_lock));
        E::fields(definition).set<int32>(u"m_LockDifficulty", options.actor_lock == u"None" ? 0 : options.lock_difficulty);
        E::fields(door).set<UObject*>(u"m_InteractiveObjectDefinition", definition);
    }
    E::fields(interactive).set<UObject*>(u"m_InteractItem", item);
    auto c = E::fields(component);
    c.set<UObject*>(u"m_InteractiveActor", door);
    c.set<UObject*>(u"m_InteractiveComponent", interactive);
    c.set<UObject*>(u"m_DoorExtraData", extra);
    c.set<UObject*>(u"m_CollisionComp", collision);
    // The start step is stored three times: here, in m_State and in the graph state name. If the
    // last two differed, the first tick of a door that is not stuck would start a motion.
    c.set<int32>(u"CurrentStep", options.step);
    c.set_bool(u"SimKeepsStep", options.keeps_step);
    c.set_bool(u"SimLeavesUnusable", options.unusable_after_use);
    UClass* anim_class = find_class(u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/DoorStandard_Right_AnimBP.DoorStandard_Right_AnimBP_C");
    E::fields(mesh).set<UObject*>(u"AnimClass", anim_class);
    UObject* anim = NewObject(mesh, anim_class);
    E::fields(mesh).set<UObject*>(u"AnimScriptInstance", anim);
    E::fields(anim).set<int32>(u"m_State", options.step);
    E::fields(anim).set<FName>(u"SimGraphState", FName(u"Idle_" + digits(options.step)));
    E::fields(anim).set_bool(u"SimStuck", options.stuck);
    auto d = E::fields(door);
    d.set<UObject*>(u"m_InteractiveComponent", interactive);
    d.set<UObject*>(u"DoorInteractive", component);
    d.set<UObject*>(u"m_SkeletalMeshComponent", mesh);
    door->SetActorEnableCollision(options.step == 0);
}

// An empty string means that the object is not a door, whereas a door with a missing holder gets
// null in that place. An unlocked door without a definition gives
// {"item":{"lock":"None","difficulty":0},"definition":null}.
std::string door_locks_json(UObject* door) {
    if (door == nullptr || door->GetPropertyByNameInChain(u"DoorInteractive") == nullptr) return {};
    const auto lock = [](UObject* holder) {
        if (holder == nullptr) return std::string("null");
        const std::u16string name = E::fields(holder).get<FName>(u"m_Lock").ToString();
        // The name is narrowed one character at a time and placed between the quotes without
        // escaping, which suits plain ASCII lock names.
        return "{\"lock\":\"" + std::string(name.begin(), name.end()) +
               "\",\"difficulty\":" + std::to_string(E::fields(holder).get<int32>(u"m_LockDifficulty")) + "}";
    };
    UObject* interactive = E::fields(door).get<UObject*>(u"m_InteractiveComponent");
    UObject* item = interactive != nullptr ? E::fields(interactive).get<UObject*>(u"m_InteractItem") : nullptr;
    return "{\"item\":" + lock(item) + ",\"definition\":" + lock(E::fields(door).get<UObject*>(u"m_InteractiveObjectDefinition")) + "}";
}

// Recognises a door instance by a property that the door animation class declares, so subclasses
// pass too and null is accepted.
bool is_door_anim(UObject* anim) { return anim != nullptr && anim->GetPropertyByNameInChain(u"SimStuck") != nullptr; }
bool door_anim_stuck(UObject* anim) { return is_door_anim(anim) && E::fields(anim).get_bool(u"SimStuck"); }

// For null or an instance of another kind this does nothing, so the caller need not check first.
void mark_door_anim_stuck(UObject* anim, bool stuck) {
    if (is_door_anim(anim)) E::fields(anim).set_bool(u"SimStuck", stuck);
}

namespace {

// The step a use starts from: the game asks the door component for its current step once its
// script function is loaded (before that, the component's own field).
int32 current_step(UObject* door) {
    UObject* component = E::fields(door).get<UObject*>(u"DoorInteractive");
    // A door without the component is treated as closed.
    if (component == nullptr) return 0;
    // FNAME_Find looks the name up without creating it, so asking for a function that is not there
    // adds no new name.
    if (component->GetClassPrivate()->FindFunctionByNameInChain(FName(u"GetCurrentStep", FNAME_Find)) == nullptr) {
        return E::fields(component).get<int32>(u"CurrentStep");
    }
    auto call = E::call_function(component, u"GetCurrentStep");
    return call.parms().get<int32>(u"ReturnValue");
}

}  // namespace

// Starts a use and returns the step it began from, or no value if the door lacks its parts, is
// already in use or cannot be used. A refusal happens before the first write, so the door is left
// unchanged. door must not be null.
std::optional<int32> use_door(UObject* door) {
    UObject* anim = door_anim(door);
    UObject* interactive = E::fields(door).get<UObject*>(u"m_InteractiveComponent");
    if (anim == nullptr || interactive == nullptr) return std::nullopt;
    auto use = E::fields(interactive);
    if (use.get_bool(u"m_IsBeingUsed") || !use.get_bool(u"m_CanBeUsed")) return std::nullopt;
    use.set_bool(u"m_IsBeingUsed", true);
    use.set<int32>(u"m_NumUses", 1);
    use.set<float>(u"SimUseLeft", kUseSeconds);
    // The door's own motion, from the step the component reports to the other one; its state
    // follows when the motion ends.
    auto a = E::fields(anim);
    // Values other than 1 count as closed, which keeps the opposite step, 1 - from, at 0 or 1
    // whatever the component reports.
    const int32 from = current_step(door) == 1 ? 1 : 0;
    a.set<uint8>(u"m_Direction", 1);
    // Dropping a forced step lets the end of the motion write m_State. Left in place, it would
    // hold m_State at the old step and pull the graph back to the forced one.
    a.set<int32>(u"m_ForceState", -1);
    // Sets the motion directly instead of changing m_State and waiting for the graph. From step 0
    // the name is 0_to_1_Front, and m_State stays at its old value until the motion is over.
    a.set<FName>(u"SimGraphState", FName(digits(from) + u"_to_" + digits(1 - from) + u"_Front"));
    a.set<float>(u"SimTransitionLeft", kTransitionSeconds);
    return from;
}

// Moves the door without a use: CurrentStep, collision and the interaction tag stay as they are,
// and no countdown starts. Steps other than 0 and 1 are ignored.
void drive_door(UObject* door, int step) {
    UObject* anim = door_anim(door);
    if (anim == nullptr || (step != 0 && step != 1)) return;
    auto a = E::fields(anim);
    // Starts from the animation's m_State, not from the component's step as use_door does. m_State
    // changes when a motion ends, so repeating the call halfway through starts the motion over.
    const int32 from = a.get<int32>(u"m_State") == 1 ? 1 : 0;
    if (from == step) return;
    a.set<uint8>(u"m_Direction", 1);
    a.set<int32>(u"m_ForceState", -1);
    a.set<FName>(u"SimGraphState", FName(digits(from) + u"_to_" + digits(step) + u"_Front"));
    a.set<float>(u"SimTransitionLeft", kTransitionSeconds);
}

// Adds the character's side to use_door: its montage and, when closing, the ability. If the use is
// refused, it returns false and the pawn is not touched; with a null pawn the door still moves.
bool use_door_by(UObject* door, UObject* pawn) {
    const auto from = use_door(door);
    if (!from) return false;
    // The check above asks whether there is a value, so a start step of 0 passes as a valid
    // opening. A start step of 1 means that this use closes the door.
    const bool closing = *from == 1;
    if (closing && pawn != nullptr) {
        begin_door_close_ability(pawn, door);
        // Remembers the pawn so that door_tick can end its ability when the use runs out; without
        // this the ability would stay active.
        E::fields(E::fields(door).get<UObject*>(u"DoorInteractive")).set<UObject*>(u"SimUser", pawn);
    }
    // The character's own open or close montage.
    const std::u16string folder = u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/";
    // The closing path has to match kCloseMontage in door_abilities.cpp, so that the montage
    // played is the one named in the ability and the montage info.
    if (pawn != nullptr && closing) play_local_interaction(pawn, folder + u"Man_CloseDoor_Left_Montage.Man_CloseDoor_Left_Montage", 90);
    else if (pawn != nullptr) play_local_interaction(pawn, folder + u"Man_OpenDoor_Montage.Man_OpenDoor_Montage", 180);
    return true;
}

}  // namespace VekSim
