// Controller input switches and the movement stop the client runtime's input capture uses.
#include "sim/content/content.hpp"

namespace VekSim {

namespace {

void counter_switch(UClass* controller, const char16_t* function, const char16_t* parameter, const char16_t* counter) {
    E::FunctionBuilder(controller, function)
        .param(E::Prop::Bool(parameter))
        .body([parameter, counter](UObject* self, E::Parms& p) {
            // Like the engine: a counter of requests, never below zero.
            auto f = E::fields(self);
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

}  // namespace

void register_input_content() {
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
