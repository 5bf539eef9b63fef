/*
 * Finds a pawn's character state and ability system component, then reads or changes them by
 * reflection. Effect and guild calls share run_effect_call, which looks a function up by name and
 * bounds its parameter block by size. The tag calls instead go through prepare_contract_call with
 * a table of the parameters they expect. Attribute and array reads copy raw memory once the
 * property's size and place in the object have been checked. Failures come back as null, false, an
 * empty optional or an unset ok flag, and no state is kept between calls.
 */
#include "mod/local/ability_system.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// The limit is the largest parameter block in bytes that is accepted; a function that reports more
// is refused instead of called.
struct EffectCall {
    const char16_t* function;
    std::int32_t block_limit;
};

// The shared body of the three effect calls: the function by name, a zeroed block of its
// parameter size (1..limit), the parameters written by `fill`, the guarded call.
template <typename Fill>
bool run_effect_call(UObject* target, const EffectCall& call, Fill fill) {
    try {
        UFunction* function = target->GetFunctionByNameInChain(call.function);
        if (function == nullptr || !is_live_object(function)) return false;
        const std::int32_t size = function->GetParmsSize();
        if (size < 1 || size > call.block_limit) return false;
        // Parameters that fill leaves alone, and the return slot, reach the call as zero bytes.
        std::vector<std::uint8_t> block(static_cast<std::size_t>(size), 0);
        // A parameter that could not be written stops here, so the function does not run on a
        // half-filled block.
        if (!fill(function, block)) return false;
        return try_process_event(target, function, block.data());
    } catch (...) {
        return false;
    }
}

// The pointer's static type proves nothing about the object behind it, so the object itself must
// also be a class.
bool is_live_class(const UClass* cls) { return cls != nullptr && is_live_object(cls) && cls->IsA(UClass::StaticClass()); }

}  // namespace

UObject* find_character_state(UObject* pawn) {
    if (!is_live_object(pawn)) return nullptr;
    // The order is a preference: the first property that holds a live object wins, and the getter
    // is called when neither does.
    for (const char16_t* name : {u"PlayerState", u"m_CharacterState"}) {
        if (UObject* state = read_object_property(pawn, name); is_live_object(state)) return state;
    }
    UObject* state = call_ufunction_returning_object(pawn, u"GetCharacterState");
    return is_live_object(state) ? state : nullptr;
}

UObject* find_ability_system_component(UObject* pawn) {
    if (!is_live_object(pawn)) return nullptr;
    // The component on the character state is preferred; the pawn's own getter answers when there
    // is no state or the state's property yields nothing.
    if (UObject* state = find_character_state(pawn)) {
        if (UObject* component = read_ability_system_component_property(state)) return component;
    }
    UObject* component = call_ufunction_returning_object(pawn, u"GetAbilitySystemComponent");
    return is_live_object(component) ? component : nullptr;
}

bool apply_gameplay_effect_to_self(UObject* ability_system, UClass* effect_class) {
    if (!is_live_object(ability_system) || !is_live_class(effect_class)) return false;
    return run_effect_call(ability_system, {u"BP_ApplyGameplayEffectToSelf", 512}, [&](UFunction* f, std::vector<std::uint8_t>& b) {
        // Level is always 1. The chained writes stop at the first parameter that fails, which
        // cancels the call.
        return write_parameter<UObject*>(f, b, u"GameplayEffectClass", effect_class) && write_parameter<float>(f, b, u"Level", 1.0f);
    });
}

bool remove_gameplay_effect_by_source(UObject* ability_system, UClass* effect_class) {
    if (!is_live_object(ability_system) || !is_live_class(effect_class)) return false;
    return run_effect_call(ability_system, {u"RemoveActiveGameplayEffectBySourceEffect", 256},
                           [&](UFunction* f, std::vector<std::uint8_t>& b) {
                               // A null instigator leaves the removal open to effects from any
                               // source, and -1 stacks removes all of them instead of a number.
                               return write_parameter<UObject*>(f, b, u"GameplayEffect", effect_class) &&
                                      write_parameter<UObject*>(f, b, u"InstigatorAbilitySystemComponent", nullptr) &&
                                      write_parameter<std::int32_t>(f, b, u"StacksToRemove", -1);
                           });
}

// A null class is written as it is: the guild "none".
bool set_true_guild(UObject* character_state, UClass* guild_effect_class) {
    if (!is_live_object(character_state)) return false;
    return run_effect_call(character_state, {u"SetTrueGuild", 128}, [&](UFunction* f, std::vector<std::uint8_t>& b) {
        return write_parameter<UObject*>(f, b, u"GuildEffectClass", guild_effect_class);
    });
}

UObject* read_ability_system_component_property(UObject* object) {
    if (!is_live_object(object)) return nullptr;
    try {
        FProperty* p = find_property_in_chain(object, u"AbilitySystemComponent");
        if (p == nullptr) return nullptr;
        // A weak property stores an object index and serial number, not a pointer, so reading it
        // as a plain object property would misinterpret its bytes.
        if (p->IsA<FWeakObjectProperty>()) return resolve_weak_object_property(object, u"AbilitySystemComponent");
        UObject* component = read_object_property(object, u"AbilitySystemComponent");
        return is_live_object(component) ? component : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// Stricter than find_ability_system_component: it reads the one state property, has no getter to
// fall back on, and refuses a component of another class. The tag functions below are named under
// that same class.
UObject* find_pawn_ability_system_component(UObject* pawn) {
    if (!is_live_object(pawn)) return nullptr;
    try {
        UObject* state = get_object_property_by_name(pawn, u"m_CharacterState");
        UObject* component = is_live_object(state) ? get_object_property_by_name(state, u"AbilitySystemComponent") : nullptr;
        if (!is_live_object(component)) return nullptr;
        // The class is looked up by path on each call, so no pointer to it has to stay valid
        // between calls.
        UObject* cls = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Vek.ThalozAbilitySystemComponent");
        if (!is_live_object(cls) || !cls->IsA(UClass::StaticClass()) || !component->IsA(static_cast<UClass*>(cls))) return nullptr;
        return component;
    } catch (...) {
        return nullptr;
    }
}

// The ok flag separates "the tag is absent" from "the question was not answered"; has means
// something only when ok is true.
TagRead has_gameplay_tag_exact(UObject* component, std::u16string_view tag) {
    static constexpr std::array<ParameterContract, 2> contract{{
        {u"GameplayTag", 11, kParamStruct, 8, false},
        {u"ReturnValue", 11, kParamBool, 1, true},
    }};
    TagRead read;
    try {
        ContractCall call = prepare_contract_call(component, u"HasTagExact", u"/Script/Vek.ThalozAbilitySystemComponent:HasTagExact", contract);
        if (call.function == nullptr || !write_gameplay_tag_param(call, u"GameplayTag", tag)) return read;
        if (!try_process_event(call.target, call.function, call.block.data())) return read;
        read.ok = true;
        FProperty* ret = find_function_parameter(call.function, u"ReturnValue", 1);
        // The call writes its answer into the same block, so the bool is read back at the return
        // parameter's reflected offset.
        read.has = ret != nullptr && call.block[static_cast<std::size_t>(ret->GetOffset_Internal())] != 0;
    } catch (...) {
        // Both flags are reset, since ok may already be set when the exception comes.
        read = {};
    }
    return read;
}

// The add and remove functions name their tag parameter differently, so each has its own contract
// and the name is chosen again when the tag is written.
bool change_loose_gameplay_tag(UObject* component, std::u16string_view tag, bool add) {
    static constexpr std::array<ParameterContract, 2> add_contract{{
        {u"NewTag", 6, kParamStruct, 8, false},
        {u"Count", 5, kParamInt32, 4, false},
    }};
    static constexpr std::array<ParameterContract, 2> remove_contract{{
        {u"TagToRemove", 11, kParamStruct, 8, false},
        {u"Count", 5, kParamInt32, 4, false},
    }};
    try {
        ContractCall call = add ? prepare_contract_call(component, u"AddLooseTag", u"/Script/Vek.ThalozAbilitySystemComponent:AddLooseTag", add_contract)
                                : prepare_contract_call(component, u"RemoveLooseTag",
                                                        u"/Script/Vek.ThalozAbilitySystemComponent:RemoveLooseTag", remove_contract);
        if (call.function == nullptr || !write_gameplay_tag_param(call, add ? u"NewTag" : u"TagToRemove", tag)) return false;
        // The lookup asks for a four-byte parameter, so copying one int32 stays inside its slot.
        FProperty* count = find_function_parameter(call.function, u"Count", 4);
        if (count == nullptr) return false;
        const std::int32_t one = 1;
        std::memcpy(call.block.data() + count->GetOffset_Internal(), &one, sizeof one);
        return try_process_event(call.target, call.function, call.block.data());
    } catch (...) {
        return false;
    }
}

bool set_loose_gameplay_tag(UObject* component, bool add) { return change_loose_gameplay_tag(component, u"Skill.Riding", add); }

std::optional<float> read_attribute_current_value(UObject* attribute_set, std::u16string_view name) {
    if (!is_live_object(attribute_set)) return std::nullopt;
    try {
        FProperty* p = find_property_in_chain(attribute_set, name);
        if (p == nullptr) return std::nullopt;
        // A 16-byte property at offset 64 is read at 64 + 16 - 4 = 76. The lower bound of 8 turns
        // away a plain four-byte float.
        const std::int64_t bytes = static_cast<std::int64_t>(p->GetElementSize()) * p->GetArrayDim();
        if (bytes < 8 || bytes > 64 || !property_fits_in_buffer(p, attribute_set->GetClassPrivate()->GetPropertiesSize())) return std::nullopt;
        float value;
        std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(attribute_set) + p->GetOffset_Internal() + bytes - 4, sizeof value);
        if (!std::isfinite(value)) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

UObject* find_array_object_by_name(UObject* owner, std::u16string_view array, std::u16string_view part) {
    if (!is_live_object(owner)) return nullptr;
    try {
        auto* p = CastField<FArrayProperty>(find_property_in_chain(owner, array));
        // The elements are read below as raw object pointers, so the inner type must be an object
        // property and the property itself must have the size of a script array.
        if (p == nullptr || !p->GetInner()->IsA<FObjectProperty>() || p->GetElementSize() != sizeof(FScriptArray) ||
            !property_fits_in_buffer(p, owner->GetClassPrivate()->GetPropertiesSize())) {
            return nullptr;
        }
        const auto* list = p->ContainerPtrToValuePtr<FScriptArray>(owner);
        const std::int32_t count = list->Num();
        // A count outside 0 to 1024 rejects the whole array; it is not cut down to the limit.
        if (count < 0 || count > 1024) return nullptr;
        for (std::int32_t i = 0; i < count; ++i) {
            UObject* item = static_cast<UObject* const*>(list->GetData())[i];
            // Dead entries are skipped, and with several matches the array order decides. The
            // match is by substring, so an empty part would accept the first live object.
            if (is_live_object(item) && item->GetName().find(part) != std::u16string::npos) return item;
        }
    } catch (...) {
    }
    return nullptr;
}

UObject* find_pawn_data_module(UObject* pawn, std::u16string_view kind) {
    // The kind is compared with the names of the module objects, not with their classes.
    UObject* component = find_component_with_name_parts(pawn, u"/Script/Engine.ActorComponent", {u"DataModuleComponent"});
    return is_live_object(component) ? find_array_object_by_name(component, u"m_DataModules", kind) : nullptr;
}

}  // namespace VekMP
