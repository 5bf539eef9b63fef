// Controller input switches and the movement stop the client runtime's input capture uses.
#include "sim/content/content.hpp"

namespace VekSim {

namespace {

// Gives player controllers counted switches for ignoring move and look input, and lets actors join
// or leave a controller's input stack. A switch and its query share one uint8 field on the
// controller, so overlapping requests must be released as often as they were made. For an actor
// the order matters: CreateInputComponent has to store a component first, because EnableInput and
// DisableInput do nothing without one.
void counter_switch(UClass* controller, const char16_t* function, const char16_t* parameter, const char16_t* counter) {
    E::FunctionBuilder(controller, function)
        .param(E::Prop::Bool(parameter))
        .body([parameter, counter](UObject* self, E::Parms& p) {
            // Like the engine: a counter of requests, never below zero.
            auto f = E::fields(self);
            // Two requests to ignore followed by one release leave the counter at 1, so input
            // stays ignored; a release at 0 changes nothing.
            const uint8 value = f.get<uint8>(counter);
            if (p.get_bool(parameter))
                f.set<uint8>(counter, static_cast<uint8>(value + 1));
            else if (value > 0)
                f.set<uint8>(counter, static_cast<uint8>(value - 1));
        })
        .finish();
}

void counter_query(UClass* controller, const char16_t* function, const char16_t* counter) {
    E::FunctionBuilder(controller, function)
        .ret(E::Prop::Bool(u""))
        .body([counter](UObject* self, E::Parms& p) { p.set_bool(u"ReturnValue", E::fields(self).get<uint8>(counter) > 0); })
        .finish();
}

// The input components of the controller's input stack.
FScriptArray& input_stack(UObject* controller) { return E::fields(controller).ref<FScriptArray>(u"CurrentInputStack"); }

// Gives the first position holding the component, or -1. EnableInput uses it to refuse a second
// entry, DisableInput to find the entry to take out.
int32 stack_index(UObject* controller, UObject* component) {
    const FScriptArray& stack = input_stack(controller);
    for (int32 i = 0; i < stack.Num(); ++i)
        if (static_cast<UObject**>(stack.GetData())[i] == component) return i;
    return -1;
}

bool is_player_controller(UObject* object) {
    return object != nullptr && !object->IsGarbage() && object->IsA(find_class(u"/Script/Engine.PlayerController"));
}

// An actor's input: its input component made on request (of the class asked for) and pushed on a
// player controller's input stack while enabled. An actor whose bBlockInput is set keeps the
// input to itself.
void register_actor_input(UClass* actor) {
    E::FunctionBuilder(actor, u"CreateInputComponent")
        .param(E::Prop::Class(u"InputComponentToCreate", find_class(u"/Script/Engine.ActorComponent")))
        .body([](UObject* self, E::Parms& p) {
            auto* cls = p.get<UClass*>(u"InputComponentToCreate");
            // An actor keeps its first input component: a later call, even with another class,
            // leaves it in place.
            if (cls == nullptr || E::fields(self).get<UObject*>(u"InputComponent") != nullptr) return;
            E::fields(self).set<UObject*>(u"InputComponent", create_component(self, cls, u"InputComponent"));
        })
        .finish();
    E::FunctionBuilder(actor, u"EnableInput")
        .param(E::Prop::Object(u"PlayerController", find_class(u"/Script/Engine.PlayerController")))
        .body([](UObject* self, E::Parms& p) {
            auto* controller = p.get<UObject*>(u"PlayerController");
            UObject* component = E::fields(self).get<UObject*>(u"InputComponent");
            // A component already on the stack is not pushed again, so one DisableInput is enough
            // to undo repeated EnableInput calls.
            if (!is_player_controller(controller) || component == nullptr || stack_index(controller, component) >= 0) return;
            FScriptArray& stack = input_stack(controller);
            const int32 at = stack.Add(1, sizeof(UObject*));
            // The data pointer is fetched after Add, since growing the array may move its storage.
            static_cast<UObject**>(stack.GetData())[at] = component;
        })
        .finish();
    E::FunctionBuilder(actor, u"DisableInput")
        .param(E::Prop::Object(u"PlayerController", find_class(u"/Script/Engine.PlayerController")))
        .body([](UObject* self, E::Parms& p) {
            auto* controller = p.get<UObject*>(u"PlayerController");
            UObject* component = E::fields(self).get<UObject*>(u"InputComponent");
            if (!is_player_controller(controller) || component == nullptr) return;
            // Removing by index keeps the order of the components left on the stack. A component
            // that is not on it is no error.
            if (const int32 at = stack_index(controller, component); at >= 0) input_stack(controller).Remove(at, 1, sizeof(UObject*));
        })
        .finish();
}

}  // namespace

void register_input_content() {
    // Deriving from ActorComponent lets this class be passed as the InputComponentToCreate of
    // CreateInputComponent, whose parameter is declared with that base.
    E::ClassBuilder(u"/Script/EnhancedInput.EnhancedInputComponent", find_class(u"/Script/Engine.ActorComponent")).finish();
    register_actor_input(find_class(u"/Script/Engine.Actor"));
    UClass* controller = find_class(u"/Script/Engine.PlayerController");
    counter_switch(controller, u"SetIgnoreMoveInput", u"bNewMoveInput", u"IgnoreMoveInput");
    counter_switch(controller, u"SetIgnoreLookInput", u"bNewLookInput", u"IgnoreLookInput");
    counter_query(controller, u"IsMoveInputIgnored", u"IgnoreMoveInput");
    counter_query(controller, u"IsLookInputIgnored", u"IgnoreLookInput");
    E::FunctionBuilder(find_class(u"/Script/Engine.CharacterMovementComponent"), u"StopMovementImmediately")
        .body([](UObject* self, E::Parms&) { E::fields(self).set_vector(u"Velocity", {0, 0, 0}); })
        .finish();
}

}  // namespace VekSim
