// The game's interaction abilities on the local character: a door is closed through a blocking
// interaction ability that plays the close-door montage for that door (the ability system's local
// montage info names it), and the character carries a gameplay-ability trigger instance that keeps
// the state of a mechanism of its own.
#include "sim/content/content.hpp"
#include "sim/content/door_content.hpp"

namespace VekSim {

namespace {

// The same path serves as the key for registering the montage and for loading it when a close
// begins, so both uses must keep reading this one constant. It has the form package path, dot,
// object name.
constexpr const char16_t* kCloseMontage =
    u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/Man_CloseDoor_Left_Montage.Man_CloseDoor_Left_Montage";

// Gives null both for a missing component and for one whose door ability has not been built yet,
// so begin and end can bail out on a single check.
UObject* door_interaction_ability(UObject* component) {
    return component != nullptr ? E::fields(component).get<UObject*>(u"SimDoorAbility") : nullptr;
}

}  // namespace

// Builds classes in dependency order: the montage task comes before the blocking ability and the
// extra data before the trigger ability, because the later class takes the earlier one's pointer
// as a property type.
void register_door_abilities() {
    UClass* ability = find_class(u"/Script/GameplayAbilities.GameplayAbility");
    UClass* montage = find_class(u"/Script/Engine.AnimMontage");
    UClass* task = E::ClassBuilder(u"/Script/Vek.AbilityTask_PlayMontage_Extended", nullptr)
                       .add(E::Prop::Object(u"MontageToPlay", montage))
                       .add(E::Prop::Object(u"Ability", ability))
                       .add(E::Prop::Object(u"AbilitySystemComponent", nullptr))
                       .finish();
    // A new ability starts out as ended, so an end call that arrives before the first begin
    // returns without touching the montage info.
    E::ClassBuilder(u"/Script/Vek.GameplayAbilityBlockingInteraction", ability)
        .add(E::Prop::Object(u"m_InteractiveActor", nullptr))
        .add(E::Prop::Bool(u"m_AbilityEnded"))
        .add(E::Prop::Object(u"CurrentMontage", montage))
        .add(E::Prop::Object(u"m_CharMontageTask_Door", task))
        .add(E::Prop::Array(u"ActiveTasks", E::Prop::Object(u"", nullptr)))
        .construct([](UObject* self) { E::fields(self).set_bool(u"m_AbilityEnded", true); })
        .finish();
    UClass* extra = E::ClassBuilder(u"/Script/Vek.TriggerExtraData", nullptr)
                        .add(E::Prop::Int(u"m_NumStates"))
                        .add(E::Prop::Int(u"m_InitialState"))
                        .finish();
    E::ClassBuilder(u"/Script/Vek.GameplayAbilityTrigger", ability)
        .add(E::Prop::Object(u"m_Character", nullptr))
        .add(E::Prop::Object(u"m_TriggerExtraData", extra))
        .add(E::Prop::Int(u"m_CurrentState"))
        .finish();
    // An asset already registered under this path is kept. The factory captures the class pointer
    // by value, so it does not depend on this function's locals when it runs later.
    if (!E::has_asset(kCloseMontage)) {
        E::register_asset(kCloseMontage, [montage](UPackage* package, FName name) {
            UObject* m = NewObject(package, montage, name, RF_Public);
            E::fields(m).set<float>(u"SequenceLength", 1.2f);
            return m;
        });
    }
}

// Creates the two abilities once per ability system component. SimDoorAbility doubles as the
// marker that this was done, so a repeat call returns before granting second entries.
void build_door_ability_parts(UObject* pawn) {
    UObject* component = ability_system_of(pawn);
    if (component == nullptr || E::fields(component).get<UObject*>(u"SimDoorAbility") != nullptr) return;
    UObject* close = NewObject(component, find_class(u"/Script/Vek.GameplayAbilityBlockingInteraction"), FName(u"GA_Interact_Door"));
    E::fields(component).set<UObject*>(u"SimDoorAbility", close);
    grant_ability_entry(component, close);
    UObject* trigger = NewObject(component, find_class(u"/Script/Vek.GameplayAbilityTrigger"), FName(u"GA_Trigger_Lever"));
    auto t = E::fields(trigger);
    t.set<UObject*>(u"m_Character", pawn);
    // The extra data is created inside the trigger and describes two states. m_CurrentState and
    // m_InitialState are not written here.
    UObject* extra = NewObject(trigger, find_class(u"/Script/Vek.TriggerExtraData"), FName(u"TriggerExtraData"));
    E::fields(extra).set<int32>(u"m_NumStates", 2);
    t.set<UObject*>(u"m_TriggerExtraData", extra);
    grant_ability_entry(component, trigger);
}

// Marks the ability as running on this door and mirrors that in the ability entry and the local
// montage info. These three places describe one state, and end_door_close_ability must undo them
// together.
void begin_door_close_ability(UObject* pawn, UObject* door) {
    UObject* component = ability_system_of(pawn);
    UObject* close = door_interaction_ability(component);
    if (close == nullptr) return;
    UObject* montage = E::load_asset(kCloseMontage);
    auto a = E::fields(close);
    a.set<UObject*>(u"m_InteractiveActor", door);
    a.set_bool(u"m_AbilityEnded", false);
    a.set<UObject*>(u"CurrentMontage", montage);
    set_ability_entry_active(component, close, true);
    E::Parms info = local_montage_info(component);
    info.set<UObject*>(u"AnimMontage", montage);
    // The info holds the ability through a weak pointer, so this reference does not keep the
    // object alive.
    info.ref<FWeakObjectPtr>(u"AnimatingAbility") = close;
}

// Reverses the begin step. The ended flag makes a second call harmless, and m_InteractiveActor is
// left pointing at the last door.
void end_door_close_ability(UObject* pawn) {
    UObject* component = ability_system_of(pawn);
    UObject* close = door_interaction_ability(component);
    if (close == nullptr || E::fields(close).get_bool(u"m_AbilityEnded")) return;
    auto a = E::fields(close);
    a.set_bool(u"m_AbilityEnded", true);
    a.set<UObject*>(u"CurrentMontage", nullptr);
    set_ability_entry_active(component, close, false);
    E::Parms info = local_montage_info(component);
    info.set<UObject*>(u"AnimMontage", nullptr);
    info.ref<FWeakObjectPtr>(u"AnimatingAbility").Reset();
}

}  // namespace VekSim
