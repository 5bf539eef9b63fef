// The game's own classes (/Script/Vek).
#include "sim/content/content.hpp"

namespace VekSim {

void register_vek_game() {
    UClass* character = E::ClassBuilder(u"/Script/Vek.ThalozCharacter", find_class(u"/Script/Engine.Character"))
                            .add(E::Prop::Float(u"Health"))
                            .add(E::Prop::Float(u"MaxHealth"))
                            .add(E::Prop::Object(u"CustomizationInstance", nullptr))
                            .construct([](UObject* self) {
                                E::fields(self).set<float>(u"Health", 100.0f);
                                E::fields(self).set<float>(u"MaxHealth", 100.0f);
                            })
                            .finish();
    E::ClassBuilder(u"/Script/Vek.ThalozPlayerCharacter", character).finish();
    E::ClassBuilder(u"/Script/Vek.ThalozPlayerController", find_class(u"/Script/Engine.PlayerController"))
        .add(E::Prop::Object(u"m_WeatherAudioComponent", nullptr))
        .finish();

    UClass* interactive = E::ClassBuilder(u"/Script/Vek.InteractiveComponent", find_class(u"/Script/Engine.ActorComponent"))
                              .add(E::Prop::Bool(u"m_CanBeUsed"))
                              .add(E::Prop::Int(u"UsabilityNotifications"))
                              .add(E::Prop::Object(u"m_FireVisualComponent", nullptr))
                              .add(E::Prop::Bool(u"m_RefuseChanges"))  // the game keeps its state
                              .construct([](UObject* self) { E::fields(self).set_bool(u"m_CanBeUsed", true); })
                              .finish();
    E::FunctionBuilder(interactive, u"SetCanBeUsed")
        .param(E::Prop::Bool(u"Value"))
        .param(E::Prop::Bool(u"save"))
        .param(E::Prop::Bool(u"withNotification"))
        .body([](UObject* self, E::Parms& p) {
            if (!E::fields(self).get_bool(u"m_RefuseChanges")) E::fields(self).set_bool(u"m_CanBeUsed", p.get_bool(u"Value"));
            if (p.get_bool(u"withNotification")) ++E::fields(self).ref<int32>(u"UsabilityNotifications");
        })
        .finish();

    UScriptStruct* tag = E::StructBuilder(u"/Script/GameplayTags.GameplayTag").add(E::Prop::Name(u"TagName")).finish();
    UClass* ability = E::ClassBuilder(u"/Script/GameplayAbilities.AbilitySystemComponent", find_class(u"/Script/Engine.ActorComponent")).finish();
    UClass* vek_ability = E::ClassBuilder(u"/Script/Vek.ThalozAbilitySystemComponent", ability)
                              .add(E::Prop::Map(u"LooseTagCounts", E::Prop::Name(u""), E::Prop::Int(u"")))
                              .add(E::Prop::Map(u"AttributeBaseValues", E::Prop::Name(u""), E::Prop::Float(u"")))
                              .finish();
    auto tag_count = [](UObject* self, const FName& name, bool add) -> int32* {
        auto* map = CastField<FMapProperty>(self->GetPropertyByNameInChain(u"LooseTagCounts"));
        FScriptMapHelper helper(map, map->ContainerPtrToValuePtr<void>(self));
        return reinterpret_cast<int32*>(add ? helper.FindOrAdd(&name) : helper.FindValueFromKey(&name));
    };
    E::FunctionBuilder(vek_ability, u"AddLooseTag")
        .param(E::Prop::Struct(u"Tag", tag))
        .body([tag_count](UObject* self, E::Parms& p) { ++*tag_count(self, p.get<FName>(u"Tag"), true); })
        .finish();
    E::FunctionBuilder(vek_ability, u"RemoveLooseTag")
        .param(E::Prop::Struct(u"Tag", tag))
        .body([tag_count](UObject* self, E::Parms& p) {
            if (int32* n = tag_count(self, p.get<FName>(u"Tag"), false); n != nullptr && *n > 0) --*n;
        })
        .finish();
    E::FunctionBuilder(vek_ability, u"HasTagExact")
        .param(E::Prop::Struct(u"Tag", tag))
        .ret(E::Prop::Bool(u""))
        .body([tag_count](UObject* self, E::Parms& p) {
            int32* n = tag_count(self, p.get<FName>(u"Tag"), false);
            p.set_bool(u"ReturnValue", n != nullptr && *n > 0);
        })
        .finish();
    for (const char16_t* known : {u"State.Riding", u"State.Dead", u"Ability.Block", u"Health", u"Stamina"}) FName(known, FNAME_Add);
}

}  // namespace VekSim
