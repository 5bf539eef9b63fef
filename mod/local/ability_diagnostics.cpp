/*
 * Describes a live ability system component by reflection: granted abilities, active effects,
 * attribute sets and the abilities picked out by a mount keyword. Structs and properties are
 * looked up by name on each call and compared by kind, size and bounds before raw bytes are read.
 * The report readers append capped lines to a caller's string, with a walker calling a small
 * function per element, while find_riding_abilities and describe_ability_policy write to the mount
 * diagnostics log instead. The helpers at the end look up the activation function, configure a
 * Niagara component and read a string argument.
 */
#include "mod/local/ability_diagnostics.hpp"

#include <array>
#include <cstring>
#include <sstream>

#include "mod/base/text.hpp"
#include "mod/engine/engine_array_walkers.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_diagnostics.hpp"
#include "mod/engine/engine_mount_diagnostics.hpp"
#include "mod/engine/engine_properties.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

constexpr std::u16string_view kSpecContainer = u"/Script/GameplayAbilities.GameplayAbilitySpecContainer";
constexpr std::u16string_view kSpec = u"/Script/GameplayAbilities.GameplayAbilitySpec";
constexpr std::u16string_view kEffectsContainer = u"/Script/GameplayAbilities.ActiveGameplayEffectsContainer";
constexpr std::u16string_view kActiveEffect = u"/Script/GameplayAbilities.ActiveGameplayEffect";
constexpr std::u16string_view kEffectSpec = u"/Script/GameplayAbilities.GameplayEffectSpec";

std::u16string decimal(std::int64_t v) { return engine_detail::decimal(v); }
void log(std::u16string_view line) { write_engine_mount_diagnostics_log(line); }

const FProperty* member(const UStruct* type, const char16_t* name) {
    // FNAME_Find looks the name up without adding it to the name table, so a name the engine does
    // not know simply finds no property. A null type is allowed and gives null, which lets callers
    // chain lookups.
    return type != nullptr ? type->FindPropertyByName(FName(name, FNAME_Find)) : nullptr;
}

// The struct property `name` of the object when it fits the object and has the type's size.
const FProperty* struct_member_of(UObject* object, std::u16string_view name, const UStruct* type) {
    const FProperty* p = find_property_in_chain(object, name);
    // Equal size stands in for a match of the struct type, which is not compared itself. The
    // object is used without a null test, so callers check that it is live first.
    if (p == nullptr || type == nullptr || !p->IsA<FStructProperty>() ||
        !property_fits_in_buffer(p, object->GetClassPrivate()->GetPropertiesSize()) ||
        p->GetElementSize() * p->GetArrayDim() != type->GetPropertiesSize()) {
        return nullptr;
    }
    return p;
}

// The array `name` of a struct type whose inner property is a struct of the element's size.
const FArrayProperty* struct_array_of(const UStruct* type, const char16_t* name, const UStruct* element) {
    const auto* array = CastField<FArrayProperty>(member(type, name));
    if (array == nullptr || element == nullptr || !property_fits_in_buffer(array, type->GetPropertiesSize())) return nullptr;
    const FProperty* inner = array->GetInner();
    // Callers hand the element struct on to the walker, so an inner property of another size would
    // put the entries after the first at wrong addresses.
    if (inner == nullptr || !inner->IsA<FStructProperty>() || inner->GetElementSize() * inner->GetArrayDim() != element->GetPropertiesSize())
        return nullptr;
    return array;
}

bool contains_any(std::u16string_view text, std::initializer_list<std::u16string_view> words) {
    for (std::u16string_view w : words)
        if (text.find(w) != std::u16string_view::npos) return true;
    return false;
}

}  // namespace

void read_activatable_ability_specs(std::u16string& out, UObject* component, std::u16string_view prefix) {
    try {
        UScriptStruct* container = find_script_struct(kSpecContainer);
        UScriptStruct* spec = find_script_struct(kSpec);
        const FProperty* abilities = is_live_object(component) ? struct_member_of(component, u"ActivatableAbilities", container) : nullptr;
        const FArrayProperty* items = abilities != nullptr ? struct_array_of(container, u"Items", spec) : nullptr;
        if (items == nullptr) {
            append_capped_line(out, std::u16string(prefix) + u" ability-layout-unavailable");
            return;
        }
        AbilitySpecContext context{spec, &out, std::u16string(prefix)};
        auto* bytes = reinterpret_cast<std::uint8_t*>(component) + abilities->GetOffset_Internal();
        walk_struct_array(out, bytes, items, container->GetPropertiesSize(), spec, prefix, 512, context,
                          [](AbilitySpecContext& c, void* element, std::int32_t index) { append_ability_spec_summary(c, element, index); });
    } catch (...) {
        // An exception can come in the middle of the walk, so this line may follow entries that
        // were already written.
        append_capped_line(out, std::u16string(prefix) + u" ability-layout-unavailable");
    }
}

void read_active_gameplay_effects(std::u16string& out, UObject* component, std::u16string_view prefix) {
    try {
        UScriptStruct* container = find_script_struct(kEffectsContainer);
        UScriptStruct* active = find_script_struct(kActiveEffect);
        UScriptStruct* spec = find_script_struct(kEffectSpec);
        const FProperty* effects = is_live_object(component) ? struct_member_of(component, u"ActiveGameplayEffects", container) : nullptr;
        // The effect spec struct is needed as well, since specs are printed through it; without it
        // nothing is walked and the layout is reported as unavailable.
        const FArrayProperty* list = effects != nullptr && spec != nullptr ? struct_array_of(container, u"GameplayEffects_Internal", active) : nullptr;
        if (list == nullptr) {
            append_capped_line(out, std::u16string(prefix) + u" active-effects-layout-unavailable");
            return;
        }
        ActiveEffectContext context;
        context.element_struct = active;
        context.spec_struct = spec;
        context.text = &out;
        context.label = std::u16string(prefix);
        // Handed over in the context so that an effect's spec can be printed by
        // describe_gameplay_effect_spec. It borrows out by reference and must not outlive this
        // call.
        context.describe_spec = [&out](const void* bytes, const UStruct* type, std::u16string_view label) {
            describe_gameplay_effect_spec(out, bytes, type, label);
        };
        auto* bytes = reinterpret_cast<std::uint8_t*>(component) + effects->GetOffset_Internal();
        walk_struct_array(out, bytes, list, container->GetPropertiesSize(), active, prefix, 128, context,
                          [](ActiveEffectContext& c, void* element, std::int32_t index) { describe_active_gameplay_effect(c, element, index); });
    } catch (...) {
        append_capped_line(out, std::u16string(prefix) + u" active-effects-layout-unavailable");
    }
}

void visit_spawned_attributes_array(std::u16string& out, UObject* component, std::u16string_view prefix) {
    if (!is_live_object(component)) {
        append_capped_line(out, std::u16string(prefix) + u" array-unavailable");
        return;
    }
    try {
        // The attribute data struct may come back null; the sets are still walked then, and
        // read_attribute_set_values names each matching set but prints no values.
        AttributeSetContext context{&out, std::u16string(prefix), find_script_struct(u"/Script/GameplayAbilities.GameplayAttributeData")};
        walk_object_array(out, component, u"SpawnedAttributes", prefix, 64, context,
                          [](AttributeSetContext& c, UObject* set, std::int32_t index) { read_attribute_set_values(c, set, index); });
    } catch (...) {
    }
}

void append_ability_spec_summary(AbilitySpecContext& c, const void* element, std::int32_t index) {
    if (c.out == nullptr || c.spec_struct == nullptr || element == nullptr) return;
    const std::int64_t size = c.spec_struct->GetPropertiesSize();
    const std::u16string ability = property_value_text(element, member(c.spec_struct, u"Ability"), size);
    const std::u16string active = property_value_text(element, member(c.spec_struct, u"ActiveCount"), size);
    const std::u16string pressed = property_value_text(element, member(c.spec_struct, u"InputPressed"), size);
    // An ability with ActiveCount 0 is printed only if its text has a mount keyword or one of the
    // three words. Only the exact text "0" counts as idle, so active=1, or a count that gives
    // other text, is printed whatever the ability.
    if (active == u"0" && !is_mount_keyword(ability) && !contains_any(ability, {u"Alcohol", u"Fatigue", u"Swamp"})) return;
    append_capped_line(*c.out, c.prefix + u"[" + decimal(index) + u"] " + ability + u" active=" + active + u" inputPressed=" + pressed);
}

void read_attribute_set_values(AttributeSetContext& c, UObject* set, std::int32_t) {
    if (c.out == nullptr || !is_live_object(set)) return;
    try {
        UClass* cls = set->GetClassPrivate();
        const std::u16string class_name = cls->GetName();
        if (!contains_any(class_name, {u"Alcohol", u"Swamp", u"Fatigue", u"Stamina", u"Health", u"Speed"})) return;
        append_capped_line(*c.out, c.prefix + u" set=" + full_name_or_none(set));
        if (c.attribute_data == nullptr) {
            append_capped_line(*c.out, c.prefix + u" attribute-layout-unavailable");
            return;
        }
        const std::int64_t data_size = c.attribute_data->GetPropertiesSize();
        const FProperty* base = member(c.attribute_data, u"BaseValue");
        const FProperty* current = member(c.attribute_data, u"CurrentValue");
        int walked = 0;
        cls->ForEachPropertyInChain([&](FProperty* p) {
            if (++walked > 128) return LoopAction::Break;
            // An attribute is recognised as a struct property that lies inside the object and has
            // exactly the data struct's size. The size test also keeps the two reads below within
            // the property.
            if (p->IsA<FStructProperty>() && property_fits_in_buffer(p, cls->GetPropertiesSize()) &&
                p->GetElementSize() * p->GetArrayDim() == data_size) {
                // Points at the attribute and not at the set, because the offsets of BaseValue and
                // CurrentValue count from the start of the attribute struct.
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(set) + p->GetOffset_Internal();
                append_capped_line(*c.out, c.prefix + u" " + class_name + u"." + p->GetName() + u" base=" + property_value_text(bytes, base, data_size) +
                                u" current=" + property_value_text(bytes, current, data_size));
            }
            return LoopAction::Continue;
        });
    } catch (...) {
    }
}

// The label and five name=value pairs are joined first and appended as one line. There is no try
// here, so an exception from a read goes on to the caller.
void describe_gameplay_effect_spec(std::u16string& out, const void* spec, const UStruct* type, std::u16string_view prefix) {
    if (spec == nullptr || type == nullptr) return;
    std::u16string line(prefix);
    for (const char16_t* name : {u"Def", u"Duration", u"Period", u"Level", u"StackCount"}) {
        line += u" ";
        line += name;
        line += u"=" + property_value_text(spec, member(type, name), type->GetPropertiesSize());
    }
    append_capped_line(out, line);
}

// Logs in three stages: tags, one-byte policies, then triggers. A failed test in the trigger stage
// returns with a line of its own, and the lines of the stages before it are already written by
// then.
void describe_ability_policy(UObject* ability) {
    if (!is_live_object(ability)) return;
    try {
        const std::int64_t size = ability->GetClassPrivate()->GetPropertiesSize();
        for (const char16_t* name : {u"AbilityTags", u"ActivationOwnedTags", u"ActivationRequiredTags", u"ActivationBlockedTags",
                                     u"CancelAbilitiesWithTag", u"BlockAbilitiesWithTag"}) {
            log_gameplay_tags(ability, find_property_in_chain(ability, name), size, name);
        }
        for (const char16_t* name : {u"InstancingPolicy", u"NetExecutionPolicy", u"ReplicationPolicy"}) {
            const FProperty* p = find_property_in_chain(ability, name);
            // The value is read as a single byte below, so a wider enum or a static array is
            // skipped rather than read in part. The log shows the number and not the enumerator's
            // name.
            if (p == nullptr || !property_fits_in_buffer(p, size) || p->GetElementSize() * p->GetArrayDim() != 1 ||
                !(p->IsA<FByteProperty>() || p->IsA<FEnumProperty>())) {
                continue;
            }
            const std::uint8_t value = reinterpret_cast<const std::uint8_t*>(ability)[p->GetOffset_Internal()];
            log(u"ability-policy=" + std::u16string(name) + u" value=" + decimal(value));
        }
        UScriptStruct* trigger = find_script_struct(u"/Script/GameplayAbilities.AbilityTriggerData");
        UScriptStruct* tag = find_script_struct(u"/Script/GameplayTags.GameplayTag");
        if (trigger == nullptr || tag == nullptr) {
            log(u"ability-trigger-schema-unavailable");
            return;
        }
        const auto* triggers = CastField<FArrayProperty>(find_property_in_chain(ability, u"AbilityTriggers"));
        const FProperty* inner = triggers != nullptr ? triggers->GetInner() : nullptr;
        const FProperty* trigger_tag = member(trigger, u"TriggerTag");
        const FProperty* source = member(trigger, u"TriggerSource");
        const FProperty* tag_name = member(tag, u"TagName");
        // The trigger's tag name is reached through nested structs, so each level is checked: the
        // array fits the ability, the tag fits the trigger, the name fits the tag, and the sizes
        // match the looked-up structs. The raw reads below rely on all of it.
        const bool layout = triggers != nullptr && property_fits_in_buffer(triggers, size) && inner != nullptr && inner->IsA<FStructProperty>() &&
                            inner->GetElementSize() * inner->GetArrayDim() == trigger->GetPropertiesSize() && trigger_tag != nullptr &&
                            trigger_tag->IsA<FStructProperty>() && trigger_tag->GetSize() == tag->GetPropertiesSize() &&
                            property_fits_in_buffer(trigger_tag, trigger->GetPropertiesSize()) && source != nullptr && source->GetSize() == 1 &&
                            property_fits_in_buffer(source, trigger->GetPropertiesSize()) && tag_name != nullptr &&
                            tag_name->IsA<FNameProperty>() && tag_name->GetSize() == 8 && property_fits_in_buffer(tag_name, tag->GetPropertiesSize());
        if (!layout) {
            log(u"ability-trigger-schema-rejected");
            return;
        }
        const auto header = engine_detail::read_array_header(reinterpret_cast<const std::uint8_t*>(ability) + triggers->GetOffset_Internal());
        // The count comes from raw memory and sets how many entries are read, so a negative one or
        // one above 32 is refused before the data is touched.
        if (header.count < 0 || header.count > 32) {
            log(u"ability-trigger-count-rejected");
            return;
        }
        std::u16string line = u"ability-triggers=" + decimal(header.count);
        for (std::int32_t i = 0; header.data != nullptr && i < header.count; ++i) {
            const std::uint8_t* entry = header.data + static_cast<std::size_t>(i) * trigger->GetPropertiesSize();
            FName name;
            std::memcpy(&name, entry + trigger_tag->GetOffset_Internal() + tag_name->GetOffset_Internal(), sizeof name);
            line += u" trigger=" + name.ToString() + u" source=" + decimal(entry[source->GetOffset_Internal()]);
        }
        log(line);
    } catch (...) {
    }
}

// Lists granted abilities whose class name has a mount keyword. Unlike
// read_activatable_ability_specs it walks the array itself and gives the failed tests stage lines
// of their own, so the log shows which assumption about the layout did not hold.
void find_riding_abilities(UObject* component, bool verbose) {
    if (!is_live_object(component)) {
        log(u"stage=ability-system-unavailable");
        return;
    }
    try {
        UScriptStruct* container = find_script_struct(kSpecContainer);
        UScriptStruct* spec = find_script_struct(kSpec);
        if (container == nullptr || spec == nullptr) {
            log(u"stage=ability-layout-unavailable");
            return;
        }
        const FProperty* abilities = struct_member_of(component, u"ActivatableAbilities", container);
        const auto* items = CastField<FArrayProperty>(member(container, u"Items"));
        const FProperty* ability = member(spec, u"Ability");
        if (abilities == nullptr || items == nullptr || !property_fits_in_buffer(items, container->GetPropertiesSize()) ||
            items->GetInner() == nullptr || !items->GetInner()->IsA<FStructProperty>() || ability == nullptr ||
            !ability->IsA<FObjectProperty>() || ability->GetSize() != 8 || !property_fits_in_buffer(ability, spec->GetPropertiesSize())) {
            log(u"stage=ability-schema-mismatch");
            return;
        }
        const std::int32_t stride = items->GetInner()->GetElementSize() * items->GetInner()->GetArrayDim();
        // Entries are addressed by this step while the ability's offset was checked against the
        // spec struct, so the two sizes have to agree.
        if (stride != spec->GetPropertiesSize()) {
            log(u"stage=ability-stride-mismatch");
            return;
        }
        const auto header = engine_detail::read_array_header(reinterpret_cast<const std::uint8_t*>(component) + abilities->GetOffset_Internal() +
                                                             items->GetOffset_Internal());
        if (header.count < 0 || header.count > 512) {
            log(u"stage=ability-count-rejected");
            return;
        }
        log(u"stage=abilities count=" + decimal(header.count));
        int found = 0;
        for (std::int32_t i = 0; header.data != nullptr && i < header.count; ++i) {
            UObject* object = nullptr;
            std::memcpy(&object, header.data + static_cast<std::size_t>(i) * stride + ability->GetOffset_Internal(), sizeof object);
            if (!is_live_object(object) || !is_mount_keyword(object->GetClassPrivate()->GetName())) continue;
            // At most 16 abilities are described. With 20 matches the 17th raises the counter and
            // ends the loop, so found=17 in the closing line means more than 16.
            if (++found > 16) break;
            log(u"stage=granted-riding-ability object=" + object->GetFullName());
            if (verbose) describe_ability_policy(object);
            log_ufunction_signatures(object->GetClassPrivate(), false);
            // An ability without this property passes without a line. The value is a class
            // pointer, copied raw and used only once is_live_object has accepted it.
            const FProperty* mount = find_property_in_chain(object, u"m_MountClass");
            if (mount != nullptr && mount->IsA<FClassProperty>() &&
                property_fits_in_buffer(mount, object->GetClassPrivate()->GetPropertiesSize())) {
                UObject* definition = nullptr;
                std::memcpy(&definition, reinterpret_cast<const std::uint8_t*>(object) + mount->GetOffset_Internal(), sizeof definition);
                if (is_live_object(definition)) log(u"mount-definition=" + definition->GetPathName());
            }
        }
        log(u"stage=granted-riding-abilities found=" + decimal(found));
    } catch (...) {
    }
}

UFunction* find_try_activate_ability_function(UObject* component) {
    // Each row holds the parameter's name, the length of that name (19 for InAbilityToActivate),
    // its kind, its size in bytes and whether it is the return value.
    static constexpr std::array<ParameterContract, 3> schema{{
        {u"InAbilityToActivate", 19, kParamClass, 8, false},
        {u"bAllowRemoteActivation", 22, kParamBool, 1, false},
        {u"ReturnValue", 11, kParamBool, 1, true},
    }};
    // Class defaults and archetypes are templates and not components in play, so nothing is looked
    // up on them.
    if (!is_live_object(component) || component->HasAnyFlags(RF_ClassDefaultObject | RF_ArchetypeObject)) return nullptr;
    try {
        UFunction* function = component->GetFunctionByNameInChain(u"TryActivateAbilityByClass");
        // The lookup by name would also find an override in a derived class, so the full path has
        // to name the engine's own declaration.
        if (!is_live_object(function) ||
            function->GetPathName() != u"/Script/GameplayAbilities.AbilitySystemComponent:TryActivateAbilityByClass") {
            return nullptr;
        }
        std::vector<FoundParameter> found;
        for (FProperty* p = first_function_property(function); p != nullptr; p = next_function_property(p)) {
            if (!p->HasAnyPropertyFlags(kCpfParm)) continue;
            if (found.size() == 16) return nullptr;
            const std::int32_t kind = parameter_kind(p);
            // Kinds the schema does not use are folded into one value, so such a parameter cannot
            // pass for a class or a bool.
            found.push_back(FoundParameter{p->GetName(), kind == kParamClass || kind == kParamBool ? kind : kParamOther, p->GetOffset_Internal(),
                                           p->GetElementSize() * p->GetArrayDim(), p->GetArrayDim(), p->HasAnyPropertyFlags(kCpfReturnParm)});
        }
        return validate_field_layout(function->GetParmsSize(), found, schema) ? function : nullptr;
    } catch (...) {
        return nullptr;
    }
}

bool configure_niagara_component(const NiagaraConfigContext& c, UObject* component, std::uint32_t& stored_generation, bool& configured,
                                 std::uint32_t& configured_count) {
    if (!is_live_object(component)) return false;
    // The settings are applied once per generation. A repeated call with the same one makes no
    // engine call; a new generation runs it all again and raises the count again, so
    // configured_count counts runs and not components.
    if (configured && stored_generation == c.generation) return true;
    // The results of the setters are ignored; only Activate decides about success. Without
    // auto-destroy the component stays after its effect finishes, and without scalability Niagara
    // does not cull it on those grounds.
    call_ufunction_with_bool_params(component, u"SetAutoDestroy", u"bInAutoDestroy", false);
    call_ufunction_with_bool_params(component, u"SetAllowScalability", u"bAllow", false);
    call_ufunction_with_bool_params(component, u"SetForceLocalPlayerEffect", u"bIsPlayerEffect", true);
    call_ufunction_with_bool_params(component, u"SetComponentTickEnabled", u"bEnabled", true);
    call_ufunction_with_bool_params(component, u"SetRenderingEnabled", u"bInRenderingEnabled", true);
    call_ufunction_with_bool_params(component, u"SetPaused", u"bInPaused", false);
    call_ufunction_with_bool_params(component, u"SetHiddenInGame", u"NewHidden", false, u"bPropagateToChildren", false);
    call_ufunction_with_bool_params(component, u"SetVisibility", u"bNewVisibility", true, u"bPropagateToChildren", false);
    set_niagara_linear_color(component, u"User.Color", c.color);
    // Comes last so that the restarted effect begins with the settings above. If it fails, the
    // generation and the flag stay unchanged and the next call tries everything again.
    if (!call_ufunction_with_bool_params(component, u"Activate", u"bReset", true)) return false;
    stored_generation = c.generation;
    configured = true;
    ++configured_count;
    return true;
}

std::optional<std::string> get_string_entry_at(const std::vector<Net::EventArgument>& arguments, std::size_t index) {
    if (index >= arguments.size()) return std::nullopt;
    // An argument of another type gives nullopt just like an index past the end, while an empty
    // string is a real value and is returned.
    if (const auto* text = std::get_if<std::string>(&arguments[index])) return *text;
    return std::nullopt;
}

}  // namespace VekMP
