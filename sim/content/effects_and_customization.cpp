// Particle effects, sound parameters, attributes, weapons and the character's customization init.
#include "sim/content/content.hpp"

namespace VekSim {

namespace {

// The value stored under a name in a name-keyed map property, added when asked.
uint8* named_value(UObject* self, const char16_t* property, const FName& key, bool add) {
    // The property is searched for up the class chain and must be a map on this object's class,
    // since the result is used without a check. The key type must be a name, and the caller casts
    // the returned bytes to the map's own value type.
    auto* map = CastField<FMapProperty>(self->GetPropertyByNameInChain(property));
    FScriptMapHelper helper(map, map->ContainerPtrToValuePtr<void>(self));
    // With `add`, a missing key gets a new entry; without it, the result for a missing key is
    // null. The pointer leads into the map's storage, so write through it at once: a later
    // insertion may move the entries.
    return add ? helper.FindOrAdd(&key) : helper.FindValueFromKey(&key);
}

// The parent classes looked up here, and Actor for a parameter, are built by
// register_engine_world, so that has to run first.
void register_effects() {
    UClass* primitive = find_class(u"/Script/Engine.PrimitiveComponent");
    UClass* fx = E::ClassBuilder(u"/Script/Niagara.NiagaraComponent", primitive)
                     .add(E::Prop::Object(u"Asset", nullptr))
                     .add(E::Prop::Map(u"FloatVariables", E::Prop::Name(u""), E::Prop::Float(u"")))
                     .add(E::Prop::Map(u"ColorVariables", E::Prop::Name(u""), E::Prop::Struct(u"", E::linear_color_struct())))
                     .add(E::Prop::Map(u"ActorParameters", E::Prop::Name(u""), E::Prop::Object(u"", nullptr)))
                     .add(E::Prop::Bool(u"bAutoDestroy"))
                     .add(E::Prop::Bool(u"bAllowScalability"))
                     .add(E::Prop::Bool(u"bForceLocalPlayerEffect"))
                     .add(E::Prop::Bool(u"bActive"))
                     // A new component is active and may be culled by the effects quality settings.
                     .construct([](UObject* self) {
                         E::fields(self).set<bool>(u"bActive", true);
                         E::fields(self).set<bool>(u"bAllowScalability", true);
                     })
                     .finish();
    E::FunctionBuilder(fx, u"SetVariableFloat")
        .param(E::Prop::Name(u"InVariableName"))
        .param(E::Prop::Float(u"InValue"))
        .body([](UObject* self, E::Parms& p) {
            *reinterpret_cast<float*>(named_value(self, u"FloatVariables", p.get<FName>(u"InVariableName"), true)) = p.get<float>(u"InValue");
        })
        .finish();
    E::FunctionBuilder(fx, u"SetVariableLinearColor")
        .param(E::Prop::Name(u"InVariableName"))
        .param(E::Prop::Struct(u"InValue", E::linear_color_struct()))
        .body([](UObject* self, E::Parms& p) {
            // The colour is copied as raw bytes: four 4-byte floats make 16. The size has to
            // follow if the map's value struct ever changes.
            std::memcpy(named_value(self, u"ColorVariables", p.get<FName>(u"InVariableName"), true), p.value_ptr(u"InValue"), 16);
        })
        .finish();
    // A null actor is stored like any other value: the entry stays under its name and holds null,
    // it is not removed.
    E::FunctionBuilder(fx, u"SetActorParameter")
        .param(E::Prop::Name(u"ParameterName"))
        .param(E::Prop::Object(u"Param", find_class(u"/Script/Engine.Actor")))
        .body([](UObject* self, E::Parms& p) {
            *reinterpret_cast<UObject**>(named_value(self, u"ActorParameters", p.get<FName>(u"ParameterName"), true)) = p.get<UObject*>(u"Param");
        })
        .finish();
    // Adds a one-parameter setter that copies a bool argument into a bool property of the
    // component.
    auto flag_setter = [fx](const char16_t* function, const char16_t* parameter, const char16_t* property) {
        // The body runs long after this lambda has returned, so it captures its own copies of both
        // names.
        std::u16string param(parameter), prop(property);
        E::FunctionBuilder(fx, function)
            .param(E::Prop::Bool(parameter))
            .body([param, prop](UObject* self, E::Parms& p) { E::fields(self).set<bool>(prop, p.get_bool(param)); })
            .finish();
    };
    // Parameter and property names differ on purpose of the lookup: the first must match what a
    // caller fills in, the second the field on the component. SetAutoDestroy with bInAutoDestroy
    // true sets bAutoDestroy to true.
    flag_setter(u"SetAutoDestroy", u"bInAutoDestroy", u"bAutoDestroy");
    flag_setter(u"SetAllowScalability", u"bAllow", u"bAllowScalability");
    flag_setter(u"SetForceLocalPlayerEffect", u"bIsPlayerEffect", u"bForceLocalPlayerEffect");
    // Stopping only clears the flag. The component, its asset and the variables set so far stay
    // readable afterwards.
    E::FunctionBuilder(fx, u"Deactivate").body([](UObject* self, E::Parms&) { E::fields(self).set<bool>(u"bActive", false); }).finish();
    E::FunctionBuilder(fx, u"DeactivateSystem").body([](UObject* self, E::Parms&) { E::fields(self).set<bool>(u"bActive", false); }).finish();

    UClass* sound = E::ClassBuilder(u"/Script/FMODStudio.FMODAudioComponent", find_class(u"/Script/Engine.SceneComponent"))
                        .add(E::Prop::Map(u"Parameters", E::Prop::Name(u""), E::Prop::Float(u"")))
                        .add(E::Prop::Object(u"Event", nullptr))
                        .finish();
    E::FunctionBuilder(sound, u"SetParameter")
        .param(E::Prop::Name(u"Name"))
        .param(E::Prop::Float(u"Value"))
        .body([](UObject* self, E::Parms& p) {
            *reinterpret_cast<float*>(named_value(self, u"Parameters", p.get<FName>(u"Name"), true)) = p.get<float>(u"Value");
        })
        .finish();
}

void register_character_systems() {
    // This class is extended, not built: it must already be registered and carry the
    // AttributeBaseValues map that the body writes to.
    UClass* ability = find_class(u"/Script/Vek.ThalozAbilitySystemComponent");
    E::FunctionBuilder(ability, u"TrySetAttributeBaseValue")
        .param(E::Prop::Name(u"AttributeName"))
        .param(E::Prop::Float(u"NewBaseValue"))
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            FName attribute = p.get<FName>(u"AttributeName");
            // FNAME_Find looks a name up without adding it to the name table.
            bool known = attribute == FName(u"Health", FNAME_Find) || attribute == FName(u"Stamina", FNAME_Find);
            // The check comes before the map access because named_value adds missing keys. Setting
            // Health to 50 stores 50 and returns true; an attribute such as Mana returns false and
            // leaves the map as it was.
            if (known) *reinterpret_cast<float*>(named_value(self, u"AttributeBaseValues", attribute, true)) = p.get<float>(u"NewBaseValue");
            p.set_bool(u"ReturnValue", known);
        })
        .finish();

    UClass* weapons = E::ClassBuilder(u"/Script/Vek.WeaponsComponent", find_class(u"/Script/Engine.ActorComponent"))
                          .add(E::Prop::Bool(u"bWeaponsEquipped"))
                          .add(E::Prop::Int(u"AmmoDetaches"))
                          .construct([](UObject* self) { E::fields(self).set<bool>(u"bWeaponsEquipped", true); })
                          .finish();
    E::FunctionBuilder(weapons, u"UnequipWeapons")
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            // The old state is read before it is cleared, so the result tells whether this call
            // changed anything: the first call on a new component returns true, a second one
            // false.
            bool had = E::fields(self).get<bool>(u"bWeaponsEquipped");
            E::fields(self).set<bool>(u"bWeaponsEquipped", false);
            p.set_bool(u"ReturnValue", had);
        })
        .finish();
    E::FunctionBuilder(weapons, u"Multicast_DetachAmmo")
        .param(E::Prop::Bool(u"locallyPredicted"))
        .body([](UObject* self, E::Parms& p) {
            // Only calls that are not predicted locally are counted, so a predicted call followed
            // by its confirmed one adds 1, not 2.
            if (!p.get_bool(u"locallyPredicted")) ++E::fields(self).ref<int32>(u"AmmoDetaches");
        })
        .finish();

    UClass* instance = find_class(u"/Script/CustomizableObject.CustomizableObjectInstance");
    // The instance is kept on the object the function is called on. Owner and the two definitions
    // are part of the signature but are not read.
    E::FunctionBuilder(find_class(u"/Script/Vek.ThalozCharacter"), u"StaticCustomizableObjectInit")
        .param(E::Prop::Object(u"Owner", nullptr))
        .param(E::Prop::Object(u"CustomizableObjectInstance", instance))
        .param(E::Prop::Object(u"CharacterDefinition", nullptr))
        .param(E::Prop::Object(u"amorVisualDefinition", nullptr))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set<UObject*>(u"CustomizationInstance", p.get<UObject*>(u"CustomizableObjectInstance")); })
        .finish();
}

}  // namespace

// The two halves use none of each other's classes, so their order is free; both need the engine
// classes.
void register_effects_and_customization() {
    register_effects();
    register_character_systems();
}

}  // namespace VekSim
