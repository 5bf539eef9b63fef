// The game's consumption as its ability system runs it: eating or drinking an item of the
// inventory activates the character's quick-consume ability entry, whose instance plays the consume
// montage through an extended montage task (its animation task) and consumes the item through a
// consume task ("KindOfItem" the item's class, "Stage" 6 while it runs and 7 while it finishes).
// Both tasks are in the ability's active tasks and the ability system's known tasks, and the
// ability system's local montage info names the montage and the ability while it plays.
#include "sim/content/content.hpp"

namespace VekSim {

namespace {

// Replaces the whole array property instead of appending, so pointers of an earlier consumption do
// not stay behind; an empty list simply clears it. The storage is asked for again after each Add,
// because adding an element may move it.
void set_objects(UObject* owner, const char16_t* array, std::initializer_list<UObject*> values) {
    auto& list = E::fields(owner).ref<FScriptArray>(array);
    list.Empty();
    for (UObject* value : values) {
        const int32 at = list.Add(1, sizeof(UObject*));
        static_cast<UObject**>(list.GetData())[at] = value;
    }
}

// The entry of the quick-consume ability (granted on first use) and its one instance.
UObject* consume_instance(UObject* component) {
    // The component's own property remembers the instance, so the ability is made and granted once
    // per component and later consumptions reuse both. Without this early return each consumption
    // would add another entry.
    if (UObject* instance = E::fields(component).get<UObject*>(u"SimConsumeAbility")) return instance;
    UObject* instance = NewObject(component, find_class(u"/Script/Vek.GameplayAbilityConsumeQuick"), FName(u"GA_ConsumeQuick"));
    E::fields(component).set<UObject*>(u"SimConsumeAbility", instance);
    grant_ability_entry(component, instance);
    return instance;
}

}  // namespace

// The base ability, montage, montage task and item definition classes must exist already, since
// find_class throws on a missing path. The classes built here are looked up by path when a
// consumption begins, so this has to run before the first one.
void register_consume_abilities() {
    UClass* ability = find_class(u"/Script/GameplayAbilities.GameplayAbility");
    UClass* montage = find_class(u"/Script/Engine.AnimMontage");
    UClass* montage_task = find_class(u"/Script/Vek.AbilityTask_PlayMontage_Extended");
    UClass* definition = find_class(u"/Script/Vek.ItemDefinition");
    E::ClassBuilder(u"/Script/Vek.AbilityTask_ConsumeItem", nullptr)
        .add(E::Prop::Object(u"Ability", ability))
        .add(E::Prop::Object(u"AbilitySystemComponent", nullptr))
        .add(E::Prop::Byte(u"Stage"))
        .add(E::Prop::Class(u"KindOfItem", definition))
        .finish();
    E::ClassBuilder(u"/Script/Vek.GameplayAbilityConsumeQuick", ability)
        .add(E::Prop::Bool(u"bIsActive"))
        .add(E::Prop::Bool(u"bIsAbilityEnding"))
        .add(E::Prop::Object(u"m_AnimTask", montage_task))
        .add(E::Prop::Object(u"m_CurrentMontage", montage))
        .add(E::Prop::Object(u"CurrentMontage", montage))
        .add(E::Prop::Array(u"ActiveTasks", E::Prop::Object(u"", nullptr)))
        .add(E::Prop::Object(u"m_CarryComponent", nullptr))
        .finish();
    E::ClassBuilder(u"/Script/Vek.GameplayAbilityEatItem", ability)
        .add(E::Prop::Bool(u"bIsActive"))
        .add(E::Prop::Bool(u"bIsAbilityEnding"))
        .add(E::Prop::Object(u"m_MontageTask", montage_task))
        .add(E::Prop::Object(u"CurrentMontage", montage))
        .add(E::Prop::Array(u"ActiveTasks", E::Prop::Object(u"", nullptr)))
        .add(E::Prop::Object(u"m_InteractiveActor", nullptr))
        .finish();
}

// Starts a consumption on the reused instance with two new task objects made inside it. Without an
// ability system or an item nothing is changed; a null montage is not refused and is stored as it
// is.
void begin_consume_ability(UObject* pawn, UClass* item, UObject* montage, std::uint8_t stage) {
    UObject* component = ability_system_of(pawn);
    if (component == nullptr || item == nullptr) return;
    UObject* instance = consume_instance(component);
    auto a = E::fields(instance);
    UObject* play = NewObject(instance, find_class(u"/Script/Vek.AbilityTask_PlayMontage_Extended"));
    E::fields(play).set<UObject*>(u"MontageToPlay", montage);
    E::fields(play).set<UObject*>(u"Ability", instance);
    E::fields(play).set<UObject*>(u"AbilitySystemComponent", component);
    UObject* consume = NewObject(instance, find_class(u"/Script/Vek.AbilityTask_ConsumeItem"));
    auto t = E::fields(consume);
    t.set<UObject*>(u"Ability", instance);
    t.set<UObject*>(u"AbilitySystemComponent", component);
    t.set<uint8>(u"Stage", stage);
    t.set<UObject*>(u"KindOfItem", item);
    a.set_bool(u"bIsActive", true);
    // Cleared here because the instance is reused and finish_consume_ability may have left the
    // flag set.
    a.set_bool(u"bIsAbilityEnding", false);
    a.set<UObject*>(u"m_AnimTask", play);
    a.set<UObject*>(u"m_CurrentMontage", montage);
    a.set<UObject*>(u"CurrentMontage", montage);
    a.set<UObject*>(u"m_CarryComponent", E::fields(pawn).get<UObject*>(u"m_CarryComponent"));
    // Both lists are replaced whole, so tasks of a consumption that was not ended drop out, and so
    // does whatever else the component had in its known tasks.
    set_objects(instance, u"ActiveTasks", {play, consume});
    set_objects(component, u"KnownTasks", {play, consume});
    set_ability_entry_active(component, instance, true);
    E::Parms info = local_montage_info(component);
    info.set<UObject*>(u"AnimMontage", montage);
    info.ref<FWeakObjectPtr>(u"AnimatingAbility") = instance;
    // Gives each start its own number, so a repeat of the same montage can be told from the play
    // before it. The sum is cut back to a byte: 254 becomes 255, and 255 becomes 0.
    info.set<uint8>(u"PlayInstanceId", static_cast<uint8>(info.get<uint8>(u"PlayInstanceId") + 1));
}

// Steps the consume task on while the ability runs. Nothing happens before the first consumption,
// when there is no instance, or after end_consume_ability, when the task list is empty.
void set_consume_task_stage(UObject* pawn, std::uint8_t stage) {
    UObject* component = ability_system_of(pawn);
    UObject* instance = component != nullptr ? E::fields(component).get<UObject*>(u"SimConsumeAbility") : nullptr;
    if (instance == nullptr) return;
    const auto& tasks = E::fields(instance).ref<FScriptArray>(u"ActiveTasks");
    for (int32 i = 0; i < tasks.Num(); ++i) {
        UObject* task = static_cast<UObject**>(tasks.GetData())[i];
        // The task is picked by its "Stage" property, not by its place in the array, so the order
        // of the two tasks does not matter here.
        if (task != nullptr && task->GetPropertyByNameInChain(u"Stage") != nullptr) E::fields(task).set<uint8>(u"Stage", stage);
    }
}

// Marks the last phase without taking anything down: the ability stays active, with its tasks and
// montage, until end_consume_ability.
void finish_consume_ability(UObject* pawn) {
    UObject* component = ability_system_of(pawn);
    UObject* instance = component != nullptr ? E::fields(component).get<UObject*>(u"SimConsumeAbility") : nullptr;
    if (instance == nullptr) return;
    set_consume_task_stage(pawn, 7);
    E::fields(instance).set_bool(u"bIsAbilityEnding", true);
}

// Undoes what begin_consume_ability set up but keeps the instance and its granted entry for the
// next consumption.
void end_consume_ability(UObject* pawn) {
    UObject* component = ability_system_of(pawn);
    UObject* instance = component != nullptr ? E::fields(component).get<UObject*>(u"SimConsumeAbility") : nullptr;
    if (instance == nullptr) return;
    auto a = E::fields(instance);
    a.set_bool(u"bIsActive", false);
    a.set_bool(u"bIsAbilityEnding", false);
    a.set<UObject*>(u"m_AnimTask", nullptr);
    a.set<UObject*>(u"m_CurrentMontage", nullptr);
    a.set<UObject*>(u"CurrentMontage", nullptr);
    set_objects(instance, u"ActiveTasks", {});
    set_objects(component, u"KnownTasks", {});
    set_ability_entry_active(component, instance, false);
    E::Parms info = local_montage_info(component);
    // The montage info belongs to the component, not to this ability. If another ability has put
    // itself there in the meantime, its montage must stay, so the info is cleared only while it
    // still names this instance.
    if (info.ref<FWeakObjectPtr>(u"AnimatingAbility").Get() == instance) {
        info.set<UObject*>(u"AnimMontage", nullptr);
        info.ref<FWeakObjectPtr>(u"AnimatingAbility") = nullptr;
    }
}

}  // namespace VekSim
