// The engine's gameplay ability system as the game uses it: the component with its attribute
// sets, granted ability specs, active gameplay effects and loose tags, the game's subclass with
// its tag functions, the character state that owns the component, and a few effect and ability
// classes the game ships.
#include "sim/content/content.hpp"

namespace VekSim {

namespace {

// The lookup goes by path and builds nothing, so the tag struct has to be registered before the
// registration functions below ask for it.
UScriptStruct* tag_struct() { return find_struct(u"/Script/GameplayTags.GameplayTag"); }

// Returns a pointer straight into the map's value storage, so callers change the count through it
// and must not keep it past the next insertion, which can move the storage. Without `add` an
// absent tag gives null; with it the entry is created, and AddLooseTag relies on a fresh value
// starting at zero. The map property is not checked for null, so `self` has to be of the class
// that declares LooseTagCounts.
int32* loose_tag_count(UObject* self, const FName& name, bool add) {
    auto* map = CastField<FMapProperty>(self->GetPropertyByNameInChain(u"LooseTagCounts"));
    FScriptMapHelper helper(map, map->ContainerPtrToValuePtr<void>(self));
    return reinterpret_cast<int32*>(add ? helper.FindOrAdd(&name) : helper.FindValueFromKey(&name));
}

// The struct value of a struct property of an object.
uint8* struct_value(UObject* self, std::u16string_view name) {
    // The view is copied into a string because the property lookup needs a null-terminated name.
    // The result points into the object itself, so writes through it change the object. The
    // property must exist, as the lookup result is dereferenced unchecked.
    return static_cast<uint8*>(self->GetPropertyByNameInChain(std::u16string(name).c_str())->ContainerPtrToValuePtr<void>(self));
}

// Each attribute is a struct with a base and a current value instead of a plain float, so readers
// and writers go through the struct first. The set and attribute names here must match those in
// create_character_state, which finds the classes by path and the attributes by name.
void register_attribute_sets() {
    UScriptStruct* data = E::StructBuilder(u"/Script/GameplayAbilities.GameplayAttributeData")
                              .add(E::Prop::Float(u"BaseValue"))
                              .add(E::Prop::Float(u"CurrentValue"))
                              .finish();
    UClass* base = E::ClassBuilder(u"/Script/GameplayAbilities.AttributeSet", nullptr).finish();
    struct SetSpec {
        const char16_t* path;
        std::vector<const char16_t*> attributes;
    };
    const SetSpec sets[] = {
        {u"/Script/Vek.AttributeSet_Health", {u"Health", u"MaxHealth", u"DamageMultiplier"}},
        {u"/Script/Vek.AttributeSet_Strength", {u"Strength"}},
        {u"/Script/Vek.AttributeSet_Dexterity", {u"Dexterity"}},
        {u"/Script/Vek.AttributeSet_Armor", {u"Resistance_Blunt", u"Resistance_Edge", u"Resistance_Point"}},
    };
    for (const SetSpec& set : sets) {
        E::ClassBuilder builder(set.path, base);
        for (const char16_t* attribute : set.attributes) builder.add(E::Prop::Struct(attribute, data));
        builder.finish();
    }
}

// Has to run before register_component, which looks up the effect and ability base classes by path
// to type its parameters and properties.
void register_effects_and_abilities() {
    UClass* effect = E::ClassBuilder(u"/Script/GameplayAbilities.GameplayEffect", nullptr).add(E::Prop::Float(u"DurationMagnitude")).finish();
    // These classes add no properties of their own. What tells one effect from another is its
    // class alone, which is what remove_effects compares.
    for (const char16_t* path : {u"/Script/Angelscript.GE_Guild_Militia", u"/Script/Angelscript.GE_Guild_Mercenary",
                                 u"/Script/Vek.GE_Skill_OneHanded"}) {
        E::ClassBuilder(path, effect).finish();
    }
    UScriptStruct* tag = tag_struct();
    // The inner property of an array gives only the element type, so its name is left empty.
    UScriptStruct* tags = E::StructBuilder(u"/Script/GameplayTags.GameplayTagContainer")
                              .add(E::Prop::Array(u"GameplayTags", E::Prop::Struct(u"", tag)))
                              .add(E::Prop::Array(u"ParentTags", E::Prop::Struct(u"", tag)))
                              .finish();
    UScriptStruct* trigger = E::StructBuilder(u"/Script/GameplayAbilities.AbilityTriggerData")
                                 .add(E::Prop::Struct(u"TriggerTag", tag))
                                 .add(E::Prop::Byte(u"TriggerSource"))
                                 .finish();
    E::ClassBuilder builder(u"/Script/GameplayAbilities.GameplayAbility", nullptr);
    // The six tag fields share one container struct, so the struct has to be finished before the
    // class that embeds it is built.
    for (const char16_t* name : {u"AbilityTags", u"ActivationOwnedTags", u"ActivationRequiredTags", u"ActivationBlockedTags",
                                 u"CancelAbilitiesWithTag", u"BlockAbilitiesWithTag"}) {
        builder.add(E::Prop::Struct(name, tags));
    }
    UClass* ability = builder.add(E::Prop::Byte(u"InstancingPolicy"))
                          .add(E::Prop::Byte(u"NetExecutionPolicy"))
                          .add(E::Prop::Byte(u"ReplicationPolicy"))
                          .add(E::Prop::Array(u"AbilityTriggers", E::Prop::Struct(u"", trigger)))
                          .finish();
    // The mount is a class reference on the ability, so it can be set per instance or on the
    // default object without a further subclass.
    E::ClassBuilder(u"/Script/Angelscript.GA_Ride", ability).add(E::Prop::Class(u"m_MountClass", nullptr)).finish();
    E::ClassBuilder(u"/Script/Angelscript.GA_Sprint", ability).finish();
}

// Adds an active effect whose spec names the effect's default object.
void apply_effect(UObject* self, UClass* effect, float level) {
    UScriptStruct* active = find_struct(u"/Script/GameplayAbilities.ActiveGameplayEffect");
    UScriptStruct* container = find_struct(u"/Script/GameplayAbilities.ActiveGameplayEffectsContainer");
    // The wrapper is a view over the component's own memory, not a copy, so the entry added below
    // lands in the component.
    E::Parms effects(container, struct_value(self, u"ActiveGameplayEffects"));
    auto& list = effects.ref<FScriptArray>(u"GameplayEffects_Internal");
    // The script array knows nothing of its element type, so the same element size has to be
    // passed to every add and remove and used for every offset.
    const int32 index = list.Add(1, active->GetStructureSize());
    // The data pointer is read after the add, because growing the array can move its storage and
    // leave an earlier pointer dangling.
    E::Parms entry(active, static_cast<uint8*>(list.GetData()) + index * active->GetStructureSize());
    E::Parms spec(find_struct(u"/Script/GameplayAbilities.GameplayEffectSpec"), entry.value_ptr(u"Spec"));
    // The spec refers to the class default object, not the class. remove_effects gets back to the
    // class by asking this object for its own.
    spec.set<UObject*>(u"Def", effect->GetDefaultObject());
    spec.set<float>(u"Level", level);
    // The counter holds the last handle given out. The increment comes first, so starting from 0
    // the first effect gets handle 1, and BP_ApplyGameplayEffectToSelf can read the counter right
    // afterwards to learn the handle of the new effect.
    entry.set<int32>(u"Handle", ++E::fields(self).ref<int32>(u"NextEffectHandle"));
}

// Removes up to `stacks` active effects of the class (all of them for -1); the number removed.
int32 remove_effects(UObject* self, UClass* effect, int32 stacks) {
    UScriptStruct* active = find_struct(u"/Script/GameplayAbilities.ActiveGameplayEffect");
    UScriptStruct* container = find_struct(u"/Script/GameplayAbilities.ActiveGameplayEffectsContainer");
    E::Parms effects(container, struct_value(self, u"ActiveGameplayEffects"));
    auto& list = effects.ref<FScriptArray>(u"GameplayEffects_Internal");
    const int32 size = active->GetStructureSize();
    int32 removed = 0;
    // Walks from the end so that a removal shifts only entries already visited. The newest matches
    // go first: with entries A, B, A, A and two stacks of A to remove, indices 3 and 2 go and A, B
    // remain. Any negative count means no limit, and 0 removes nothing because the condition fails
    // at once.
    for (int32 i = list.Num() - 1; i >= 0 && (stacks < 0 || removed < stacks); --i) {
        E::Parms entry(active, static_cast<uint8*>(list.GetData()) + i * size);
        E::Parms spec(find_struct(u"/Script/GameplayAbilities.GameplayEffectSpec"), entry.value_ptr(u"Spec"));
        UObject* def = spec.get<UObject*>(u"Def");
        // The class must match exactly; an effect of a derived class stays. Entries without a
        // definition are skipped and do not count towards the limit.
        if (def == nullptr || def->GetClassPrivate() != effect) continue;
        list.Remove(i, 1, size);
        ++removed;
    }
    return removed;
}

// Builds the structs from the inside out, since a struct or array property needs its finished
// inner struct: spec before container, effect spec before active effect, and both containers
// before the component. Functions are attached after the class is finished because their builder
// takes the class itself.
void register_component() {
    UScriptStruct* tag = tag_struct();
    UScriptStruct* spec = E::StructBuilder(u"/Script/GameplayAbilities.GameplayAbilitySpec")
                              .add(E::Prop::Int(u"Handle"))
                              .add(E::Prop::Object(u"Ability", nullptr))
                              .add(E::Prop::Int(u"Level"))
                              .add(E::Prop::Int(u"InputID"))
                              .add(E::Prop::Object(u"SourceObject", nullptr))
                              .add(E::Prop::Byte(u"ActiveCount"))
                              .add(E::Prop::Bool(u"InputPressed"))
                              .add(E::Prop::Array(u"ReplicatedInstances", E::Prop::Object(u"", nullptr)))
                              .add(E::Prop::Array(u"NonReplicatedInstances", E::Prop::Object(u"", nullptr)))
                              .finish();
    UScriptStruct* specs = E::StructBuilder(u"/Script/GameplayAbilities.GameplayAbilitySpecContainer")
                               .add(E::Prop::Array(u"Items", E::Prop::Struct(u"", spec)))
                               .add(E::Prop::Object(u"Owner", nullptr))
                               .finish();
    UScriptStruct* effect_spec = E::StructBuilder(u"/Script/GameplayAbilities.GameplayEffectSpec")
                                     .add(E::Prop::Object(u"Def", nullptr))
                                     .add(E::Prop::Float(u"Duration"))
                                     .add(E::Prop::Float(u"Period"))
                                     .add(E::Prop::Float(u"Level"))
                                     .add(E::Prop::Int(u"StackCount"))
                                     .finish();
    UScriptStruct* active = E::StructBuilder(u"/Script/GameplayAbilities.ActiveGameplayEffect")
                                .add(E::Prop::Int(u"Handle"))
                                .add(E::Prop::Struct(u"Spec", effect_spec))
                                .add(E::Prop::Float(u"StartServerWorldTime"))
                                .add(E::Prop::Bool(u"bIsInhibited"))
                                .finish();
    UScriptStruct* actives = E::StructBuilder(u"/Script/GameplayAbilities.ActiveGameplayEffectsContainer")
                                 .add(E::Prop::Array(u"GameplayEffects_Internal", E::Prop::Struct(u"", active)))
                                 .add(E::Prop::Object(u"Owner", nullptr))
                                 .finish();
    UScriptStruct* handle = E::StructBuilder(u"/Script/GameplayAbilities.ActiveGameplayEffectHandle")
                                .add(E::Prop::Int(u"Handle"))
                                .add(E::Prop::Bool(u"bPassedFiltersAndWasExecuted"))
                                .finish();
    UScriptStruct* context = E::StructBuilder(u"/Script/GameplayAbilities.GameplayEffectContextHandle")
                                 .add(E::Prop::UInt64(u"Data"))
                                 .add(E::Prop::UInt64(u"Reserved"))
                                 .finish();
    UScriptStruct* local_montage = E::StructBuilder(u"/Script/GameplayAbilities.GameplayAbilityLocalAnimMontage")
                                       .add(E::Prop::Object(u"AnimMontage", nullptr))
                                       .add(E::Prop::Byte(u"PlayBit"))
                                       .add(E::Prop::WeakObject(u"AnimatingAbility", nullptr))
                                       .add(E::Prop::Byte(u"PlayInstanceId"))
                                       .finish();
    // Found by path, so register_attribute_sets has to have run by now.
    UClass* set_base = find_class(u"/Script/GameplayAbilities.AttributeSet");
    UClass* component =
        E::ClassBuilder(u"/Script/GameplayAbilities.AbilitySystemComponent", find_class(u"/Script/Engine.ActorComponent"))
            .add(E::Prop::Array(u"SpawnedAttributes", E::Prop::Object(u"", set_base)))
            .add(E::Prop::Struct(u"ActivatableAbilities", specs))
            .add(E::Prop::Struct(u"ActiveGameplayEffects", actives))
            .add(E::Prop::Int(u"NextEffectHandle"))
            .add(E::Prop::Int(u"AbilityActivations"))
            .add(E::Prop::Struct(u"LocalAnimMontageInfo", local_montage))
            .add(E::Prop::Object(u"SimDoorAbility", nullptr), CPF_None)
            .add(E::Prop::Array(u"KnownTasks", E::Prop::Object(u"", nullptr)))
            .add(E::Prop::Object(u"SimConsumeAbility", nullptr), CPF_None)
            .finish();
    UClass* effect_class = find_class(u"/Script/GameplayAbilities.GameplayEffect");
    UClass* ability_class = find_class(u"/Script/GameplayAbilities.GameplayAbility");
    E::FunctionBuilder(component, u"BP_ApplyGameplayEffectToSelf")
        .param(E::Prop::Class(u"GameplayEffectClass", effect_class))
        .param(E::Prop::Float(u"Level"))
        .param(E::Prop::Struct(u"EffectContext", context))
        .ret(E::Prop::Struct(u"", handle))
        .body([effect_class](UObject* self, E::Parms& p) {
            // The parameter is stored as a plain object pointer, hence the cast back to a class.
            // The check below then limits it to effect classes.
            auto* cls = static_cast<UClass*>(p.get<UObject*>(u"GameplayEffectClass"));
            // On a null or unrelated class nothing is applied and the return value is left as the
            // caller set it up, so the executed flag is not raised.
            if (cls == nullptr || !cls->IsChildOf(effect_class)) return;
            apply_effect(self, cls, p.get<float>(u"Level"));
            E::Parms result(find_struct(u"/Script/GameplayAbilities.ActiveGameplayEffectHandle"), p.value_ptr(u"ReturnValue"));
            // Correct only because apply_effect has just advanced the counter to the new entry's
            // handle; anything that applied another effect in between would make this return the
            // wrong handle.
            result.set<int32>(u"Handle", E::fields(self).get<int32>(u"NextEffectHandle"));
            result.set_bool(u"bPassedFiltersAndWasExecuted", true);
        })
        .finish();
    E::FunctionBuilder(component, u"RemoveActiveGameplayEffectBySourceEffect")
        .param(E::Prop::Class(u"GameplayEffect", effect_class))
        .param(E::Prop::Object(u"InstigatorAbilitySystemComponent", component))
        .param(E::Prop::Int(u"StacksToRemove"))
        .body([](UObject* self, E::Parms& p) {
            // A null class is ignored. The stack count is passed through unchanged, so -1 clears
            // every effect of the class.
            if (auto* cls = static_cast<UClass*>(p.get<UObject*>(u"GameplayEffect"))) remove_effects(self, cls, p.get<int32>(u"StacksToRemove"));
        })
        .finish();
    E::FunctionBuilder(component, u"TryActivateAbilityByClass")
        .param(E::Prop::Class(u"InAbilityToActivate", ability_class))
        .param(E::Prop::Bool(u"bAllowRemoteActivation"))
        .ret(E::Prop::Bool(u""))
        .body([spec, specs](UObject* self, E::Parms& p) {
            // The body runs after registration has returned, so it captures the struct pointers by
            // value and reads the granted specs afresh from the component on each call.
            auto* cls = static_cast<UClass*>(p.get<UObject*>(u"InAbilityToActivate"));
            E::Parms granted(specs, struct_value(self, u"ActivatableAbilities"));
            const auto& items = granted.ref<FScriptArray>(u"Items");
            for (int32 i = 0; i < items.Num(); ++i) {
                E::Parms item(spec, static_cast<uint8*>(items.GetData()) + i * spec->GetStructureSize());
                UObject* ability = item.get<UObject*>(u"Ability");
                // The spec's ability is a default object, so comparing its class finds the grant.
                // The match is exact: a granted subclass does not answer for its parent.
                if (cls != nullptr && ability != nullptr && ability->GetClassPrivate() == cls) {
                    // Activation is recorded here as a running total and nothing is executed. The
                    // spec's ActiveCount is left alone; set_ability_entry_active changes that.
                    // Returning at the first match counts one activation per call even if the
                    // class was granted twice.
                    ++E::fields(self).ref<int32>(u"AbilityActivations");
                    p.set_bool(u"ReturnValue", true);
                    return;
                }
            }
        })
        .finish();

    // Tag counts live on this subclass, and so do the functions that use them. A plain
    // AbilitySystemComponent has no LooseTagCounts, and loose_tag_count would dereference a null
    // property on it.
    UClass* vek = E::ClassBuilder(u"/Script/Vek.ThalozAbilitySystemComponent", component)
                      .add(E::Prop::Map(u"LooseTagCounts", E::Prop::Name(u""), E::Prop::Int(u"")))
                      .add(E::Prop::Map(u"AttributeBaseValues", E::Prop::Name(u""), E::Prop::Float(u"")))
                      .add(E::Prop::Array(u"SentGameplayEvents", E::Prop::Name(u"")))
                      .finish();
    // Counts add up, so a tag added with 2 and then with 1 stands at 3 and needs three removals of
    // 1 before HasTagExact turns false. The tag struct is read as a bare FName, which relies on
    // the name being at its start.
    E::FunctionBuilder(vek, u"AddLooseTag")
        .param(E::Prop::Struct(u"NewTag", tag))
        .param(E::Prop::Int(u"Count"))
        .body([](UObject* self, E::Parms& p) { *loose_tag_count(self, p.get<FName>(u"NewTag"), true) += p.get<int32>(u"Count"); })
        .finish();
    E::FunctionBuilder(vek, u"RemoveLooseTag")
        .param(E::Prop::Struct(u"TagToRemove", tag))
        .param(E::Prop::Int(u"Count"))
        .body([](UObject* self, E::Parms& p) {
            // Looks up without adding, so removing an unknown tag does not create an entry. The
            // count stops at zero: 1 minus 3 gives max(0, -2) = 0, and a later add starts from
            // there instead of paying off a debt. The entry itself stays in the map.
            if (int32* n = loose_tag_count(self, p.get<FName>(u"TagToRemove"), false)) *n = std::max(0, *n - p.get<int32>(u"Count"));
        })
        .finish();
    E::FunctionBuilder(vek, u"HasTagExact")
        .param(E::Prop::Struct(u"GameplayTag", tag))
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            // An entry that has dropped to zero is still found, so presence alone is not enough
            // and the count must be above zero. Only the full name is compared: State.Riding does
            // not make a query for State true.
            int32* n = loose_tag_count(self, p.get<FName>(u"GameplayTag"), false);
            p.set_bool(u"ReturnValue", n != nullptr && *n > 0);
        })
        .finish();
    E::FunctionBuilder(vek, u"BP_SendGameplayEvent")
        .param(E::Prop::Struct(u"EventTag", tag))
        .body([](UObject* self, E::Parms& p) {
            // Events are appended in the order sent, repeats included, and nothing in this body
            // reacts to them; the array is a record that can be inspected later.
            auto& sent = E::fields(self).ref<FScriptArray>(u"SentGameplayEvents");
            const int32 at = sent.Add(1, sizeof(FName));
            static_cast<FName*>(sent.GetData())[at] = p.get<FName>(u"EventTag");
        })
        .finish();

    // The character state: the game's owner of a character's ability system and guild.
    UClass* state = E::ClassBuilder(u"/Script/Vek.ThalozCharacterState", nullptr)
                        .add(E::Prop::Object(u"AbilitySystemComponent", vek))
                        .add(E::Prop::Class(u"m_TrueGuildEffect", effect_class))
                        .add(E::Prop::Object(u"DataModuleComponent", nullptr))
                        .finish();
    // Stores the guild's effect class and no more. The effect itself is not applied to the ability
    // system here, and a null class clears the guild.
    E::FunctionBuilder(state, u"SetTrueGuild")
        .param(E::Prop::Class(u"GuildEffectClass", effect_class))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set<UObject*>(u"m_TrueGuildEffect", p.get<UObject*>(u"GuildEffectClass")); })
        .finish();
}

}  // namespace

// The order matters: register_component looks up the attribute set, effect and ability base
// classes that the two calls before it create.
void register_ability_system() {
    register_attribute_sets();
    register_effects_and_abilities();
    register_component();
    // Adding the names up front lets later find-only lookups of them succeed; such a lookup yields
    // None for a name that was never added.
    for (const char16_t* known : {u"State.Riding", u"State.Dead", u"Ability.Block", u"Health", u"Stamina", u"Skill.Riding",
                                  u"State.RidingBlocked", u"End.Action.Ride"}) {
        FName(known, FNAME_Add);
    }
}

// Builds the state, its component and the attribute sets as a chain of outers. The caller still
// has to store the result in the character's m_CharacterState, because ability_system_of looks
// there.
UObject* create_character_state(UObject* outer) {
    UObject* state = NewObject(outer, find_class(u"/Script/Vek.ThalozCharacterState"), FName(u"CharacterState"));
    UObject* component = NewObject(state, find_class(u"/Script/Vek.ThalozAbilitySystemComponent"), FName(u"AbilitySystem"));
    E::fields(state).set<UObject*>(u"AbilitySystemComponent", component);
    auto& sets = E::fields(component).ref<FScriptArray>(u"SpawnedAttributes");
    UScriptStruct* data = find_struct(u"/Script/GameplayAbilities.GameplayAttributeData");
    struct Initial {
        const char16_t* set;
        const char16_t* attribute;
        float value;
    };
    // Rows of one set must stay next to each other, as the loop starts a new set object whenever
    // the set name changes. These eight rows give four objects: health with three attributes,
    // strength, dexterity, and armor with three. A health row moved to the end would create a
    // second health set under the same name.
    const Initial initial[] = {{u"AttributeSet_Health", u"Health", 100}, {u"AttributeSet_Health", u"MaxHealth", 100},
                               {u"AttributeSet_Health", u"DamageMultiplier", 1}, {u"AttributeSet_Strength", u"Strength", 10},
                               {u"AttributeSet_Dexterity", u"Dexterity", 10}, {u"AttributeSet_Armor", u"Resistance_Blunt", 5},
                               {u"AttributeSet_Armor", u"Resistance_Edge", 5}, {u"AttributeSet_Armor", u"Resistance_Point", 5}};
    UObject* current = nullptr;
    for (const Initial& i : initial) {
        if (current == nullptr || current->GetClassPrivate()->GetName() != i.set) {
            // The set's outer is the component, while SpawnedAttributes is what later code walks
            // to find it, so both links are needed.
            current = NewObject(component, find_class(std::u16string(u"/Script/Vek.") + i.set), FName(std::u16string(i.set) + u"_0"));
            const int32 at = sets.Add(1, sizeof(UObject*));
            static_cast<UObject**>(sets.GetData())[at] = current;
        }
        E::Parms value(data, struct_value(current, i.attribute));
        // Base and current start out equal. set_attribute_current_value later moves only the
        // current one, which keeps the starting value readable.
        value.set<float>(u"BaseValue", i.value);
        value.set<float>(u"CurrentValue", i.value);
    }
    return state;
}

// Gives null for a null character, for one whose state is not set, and for a state whose class has
// no component property. That last test comes before the field is read.
UObject* ability_system_of(UObject* character) {
    UObject* state = character != nullptr ? E::fields(character).get<UObject*>(u"m_CharacterState") : nullptr;
    return state != nullptr && state->GetPropertyByNameInChain(u"AbilitySystemComponent") != nullptr
               ? E::fields(state).get<UObject*>(u"AbilitySystemComponent")
               : nullptr;
}

// Returns the array index, not the handle: the first grant returns 0 and carries handle 1. The
// instance must not be null, since its class supplies the default object.
int32 grant_ability_entry(UObject* component, UObject* instance) {
    UScriptStruct* spec = find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpec");
    E::Parms specs(find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpecContainer"), E::fields(component).value_ptr(u"ActivatableAbilities"));
    auto& items = specs.ref<FScriptArray>(u"Items");
    const int32 at = items.Add(1, spec->GetStructureSize());
    E::Parms item(spec, static_cast<uint8*>(items.GetData()) + at * spec->GetStructureSize());
    item.set<int32>(u"Handle", at + 1);
    // Two references with different uses: the default object here is what
    // TryActivateAbilityByClass matches by class, while the live instance in the list below is
    // what set_ability_entry_active searches for.
    item.set<UObject*>(u"Ability", instance->GetClassPrivate()->GetDefaultObject());
    auto& instances = item.ref<FScriptArray>(u"NonReplicatedInstances");
    const int32 slot = instances.Add(1, sizeof(UObject*));
    static_cast<UObject**>(instances.GetData())[slot] = instance;
    return at;
}

// Finds the spec by instance pointer, so no handle or index is needed. An instance that was not
// granted changes nothing.
void set_ability_entry_active(UObject* component, UObject* instance, bool active) {
    UScriptStruct* spec = find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpec");
    E::Parms specs(find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpecContainer"), E::fields(component).value_ptr(u"ActivatableAbilities"));
    auto& items = specs.ref<FScriptArray>(u"Items");
    for (int32 i = 0; i < items.Num(); ++i) {
        E::Parms item(spec, static_cast<uint8*>(items.GetData()) + i * spec->GetStructureSize());
        const auto& instances = item.ref<FScriptArray>(u"NonReplicatedInstances");
        for (int32 j = 0; j < instances.Num(); ++j) {
            // The count is used as a flag: it is set to 1 or 0, not stepped, so activating twice
            // and ending once leaves the entry inactive.
            if (static_cast<UObject**>(instances.GetData())[j] == instance) item.set<uint8>(u"ActiveCount", active ? 1 : 0);
        }
    }
}

// The result is a view into the component, so setting a field through it changes the component,
// and it must not outlive that component.
E::Parms local_montage_info(UObject* component) {
    return E::Parms(find_struct(u"/Script/GameplayAbilities.GameplayAbilityLocalAnimMontage"),
                    E::fields(component).value_ptr(u"LocalAnimMontageInfo"));
}

// Writes the current value only. Setting Health to 40 on a fresh character leaves its base at 100
// and MaxHealth as it was.
void set_attribute_current_value(UObject* component, std::u16string_view attribute, float value) {
    const auto& sets = E::fields(component).ref<FScriptArray>(u"SpawnedAttributes");
    UScriptStruct* data = find_struct(u"/Script/GameplayAbilities.GameplayAttributeData");
    for (int32 i = 0; i < sets.Num(); ++i) {
        UObject* set = static_cast<UObject**>(sets.GetData())[i];
        // The attribute is found by name in whichever set declares it, so callers need not know
        // the set. An unknown name matches no set and the call does nothing. The test also guards
        // struct_value, which needs the property to exist.
        if (set == nullptr || set->GetPropertyByNameInChain(std::u16string(attribute).c_str()) == nullptr) continue;
        E::Parms(data, struct_value(set, attribute)).set<float>(u"CurrentValue", value);
    }
}

}  // namespace VekSim
