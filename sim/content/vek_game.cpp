// The game's own classes (/Script/Vek).
#include "sim/content/content.hpp"

namespace VekSim {

// Needs the engine's character, actor component and player controller classes to exist already, as
// they are looked up by path and used as parents. It must itself run before the world content,
// which looks up ThalozCharacter and InteractiveComponent.
void register_vek_game() {
    UClass* character = E::ClassBuilder(u"/Script/Vek.ThalozCharacter", find_class(u"/Script/Engine.Character"))
                            .add(E::Prop::Float(u"Health"))
                            .add(E::Prop::Float(u"MaxHealth"))
                            .add(E::Prop::Object(u"CustomizationInstance", nullptr))
                            .add(E::Prop::Object(u"m_CharacterState", nullptr))
                            .add(E::Prop::Object(u"m_CarryComponent", nullptr))
                            .add(E::Prop::Object(u"m_CharacterVisualsComponent", nullptr))
                            .construct([](UObject* self) {
                                // Current and maximum health both start at 100, so a new character
                                // is at full health and dividing one by the other gives 1.
                                E::fields(self).set<float>(u"Health", 100.0f);
                                E::fields(self).set<float>(u"MaxHealth", 100.0f);
                            })
                            .finish();
    // The player's quiver and spell slots (local_ranged_magic.cpp).
    E::ClassBuilder(u"/Script/Vek.ThalozPlayerCharacter", character)
        .add(E::Prop::Int(u"m_QuiverArrows"))
        .add(E::Prop::Array(u"m_SpellSlots", E::Prop::Object(u"", nullptr)))
        .add(E::Prop::Int(u"m_ActiveSpellSlot"))
        .add(E::Prop::Object(u"Rider Component", nullptr))
        .finish();
    E::ClassBuilder(u"/Script/Vek.ThalozRiderComponent", find_class(u"/Script/Engine.ActorComponent"))
        .add(E::Prop::Object(u"m_Character", nullptr))
        .add(E::Prop::Object(u"m_mountCharacter", nullptr))
        .finish();
    // The frame callback in world_environment_content.cpp looks this property up by name and
    // creates the component when it is null. Under another name the callback would return early
    // and no weather audio would be made.
    E::ClassBuilder(u"/Script/Vek.ThalozPlayerController", find_class(u"/Script/Engine.PlayerController"))
        .add(E::Prop::Object(u"m_WeatherAudioComponent", nullptr))
        .finish();

    // A new component starts out usable, since the construct callback sets m_CanBeUsed. That is
    // the only field the callback touches.
    UClass* interactive = E::ClassBuilder(u"/Script/Vek.InteractiveComponent", find_class(u"/Script/Engine.ActorComponent"))
                              .add(E::Prop::Bool(u"m_CanBeUsed"))
                              .add(E::Prop::Int(u"UsabilityNotifications"))
                              .add(E::Prop::Object(u"m_FireVisualComponent", nullptr))
                              .add(E::Prop::Bool(u"m_RefuseChanges"))  // the game keeps its state
                              .add(E::Prop::Bool(u"m_IsBeingUsed"))
                              .add(E::Prop::Int(u"m_NumUses"))
                              .add(E::Prop::Bool(u"m_ForceDisableInteraction"))
                              .add(E::Prop::Bool(u"m_ForceDisableUI"))
                              .add(E::Prop::Object(u"m_InteractItem", nullptr))
                              .add(E::Prop::Float(u"SimUseLeft"))  // a door use's remaining time
                              .construct([](UObject* self) { E::fields(self).set_bool(u"m_CanBeUsed", true); })
                              .finish();
    E::FunctionBuilder(interactive, u"SetCanBeUsed")
        .param(E::Prop::Bool(u"Value"))
        .param(E::Prop::Bool(u"save"))
        .param(E::Prop::Bool(u"withNotification"))
        .body([](UObject* self, E::Parms& p) {
            // A refusing component keeps its old state and gives no sign of it, so a caller has to
            // read m_CanBeUsed back to learn whether the change took. The save argument is not
            // read.
            if (!E::fields(self).get_bool(u"m_RefuseChanges")) E::fields(self).set_bool(u"m_CanBeUsed", p.get_bool(u"Value"));
            // Counted outside the refusal test. With m_RefuseChanges set, a call with Value false
            // and withNotification true leaves m_CanBeUsed alone but still raises the count by
            // one.
            if (p.get_bool(u"withNotification")) ++E::fields(self).ref<int32>(u"UsabilityNotifications");
        })
        .finish();

    E::StructBuilder(u"/Script/GameplayTags.GameplayTag").add(E::Prop::Name(u"TagName")).finish();
    register_ability_system();
}

}  // namespace VekSim
