// Typed engine wrappers: customizable objects, material overrides, components.
#include "mod/engine/engine_wrappers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/engine/engine_angles.hpp"
#include "mod/engine/engine_checked_call.hpp"
#include "mod/engine/engine_property_writes.hpp"

namespace VekMP {

using namespace RC::Unreal;
using engine_detail::Call;
using engine_detail::live_or_null;

// Calls engine functions and writes engine properties by name, for customizable object instances,
// mesh components and their assets. Simple calls go through Call, which is filled by parameter
// name and then run. The two option functions pass strings, so they build their own parameter
// block, check each property against it and have its values destroyed on return. A failed check
// comes back as false, null or nullopt, so callers must test the result. The one piece of shared
// state is the cached system object, which is checked for life again on each lookup.
bool static_customizable_object_init(UObject* target, UObject* owner, UObject* instance, UObject* character_definition, UObject* armor_definition) {
    for (UObject* o : {owner, instance, character_definition, armor_definition}) {
        if (!is_live_object(o)) return false;
    }
    try {
        auto call = Call::open(target, u"StaticCustomizableObjectInit", 1, 256);
        return call && call->put_object(u"Owner", owner) && call->put_object(u"CustomizableObjectInstance", instance) &&
               call->put_object(u"CharacterDefinition", character_definition) && call->put_object(u"amorVisualDefinition", armor_definition) &&
               call->run();
    } catch (const std::exception&) {
        return false;
    }
}

namespace {
// A block rounded up to 8 bytes whose values are constructed first and destroyed on every way out.
struct StructBlock {
    const UStruct* type;
    std::vector<std::uint64_t> words;
    void* data;
    bool initialised = false;
    // Declared last, so it is destroyed first, while the words and the flag it was built from
    // still exist.
    StructBufferGuard guard;
    // The buffer starts zeroed and its size is rounded up to whole words: 20 bytes give (20 + 7) /
    // 8 = 3 words, or 24 bytes.
    StructBlock(const UFunction* function, std::size_t size)
        : type(function), words((size + 7) / 8, 0), data(words.data()), guard(initialised, type, data) {
        // The flag is set only after this call returns. If it throws, the guard is already a
        // finished member and still runs, but finds the flag false.
        function->InitializeStruct(data, 1);
        initialised = true;
    }
    std::uint8_t* bytes() { return static_cast<std::uint8_t*>(data); }
};

// Finds a parameter and accepts it only if it has exactly the expected width and lies inside the
// block. The negative offset test must come first: -1 cast to size_t plus a width of 4 wraps round
// to 3 and would pass the block test.
FProperty* chain_property(UFunction* function, std::u16string_view name, std::size_t block, std::size_t width) {
    FProperty* p = function->FindPropertyByNameInChain(FName(name, FNAME_Find));
    if (p == nullptr || p->GetOffset_Internal() < 0 || static_cast<std::size_t>(p->GetOffset_Internal()) + width > block ||
        static_cast<std::size_t>(p->GetSize()) != width) {
        return nullptr;
    }
    return p;
}
}  // namespace

// Answers nullopt when the option could not be read and an empty string when the call worked but
// returned no text. Callers rely on that difference.
std::optional<std::u16string> get_int_parameter_selected_option(UObject* instance, std::u16string_view parameter) {
    if (parameter.empty() || !is_live_object(instance)) return std::nullopt;
    try {
        UFunction* function = instance->GetFunctionByNameInChain(u"GetIntParameterSelectedOption");
        if (function == nullptr || function->GetParmsSize() < 1 || function->GetParmsSize() > 512) return std::nullopt;
        std::size_t size = function->GetParmsSize();
        FProperty* name = chain_property(function, u"ParamName", size, sizeof(FString));
        FProperty* range = chain_property(function, u"RangeIndex", size, 4);
        FProperty* ret = chain_property(function, u"ReturnValue", size, sizeof(FString));
        if (name == nullptr || !name->IsA<FStrProperty>() || range == nullptr || ret == nullptr || !ret->IsA<FStrProperty>()) return std::nullopt;
        StructBlock block(function, size);
        *reinterpret_cast<FString*>(block.bytes() + name->GetOffset_Internal()) = FString(parameter);
        std::int32_t any = -1;
        // Uses the same -1 as the setter below, so that a value written there is read back here
        // under the same index.
        std::memcpy(block.bytes() + range->GetOffset_Internal(), &any, 4);
        if (!try_process_event(instance, function, block.data)) return std::nullopt;
        const auto* value = reinterpret_cast<const FString*>(block.bytes() + ret->GetOffset_Internal());
        // FString counts its terminator, so one character gives 2 and anything below 2 is empty
        // text. The text is copied out here because the block destroys its strings on return.
        return value->GetArrayNum() >= 2 ? value->ToStdString() : std::u16string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// True means only that the call went through, not that the instance took the option.
// read_identity_definition_name therefore reads the option back afterwards.
bool set_int_parameter_selected_option(UObject* instance, std::u16string_view parameter, std::u16string_view option) {
    if (parameter.empty() || option.empty() || !is_live_object(instance)) return false;
    try {
        UFunction* function = instance->GetFunctionByNameInChain(u"SetIntParameterSelectedOption");
        if (function == nullptr || function->GetParmsSize() < 1 || function->GetParmsSize() > 512) return false;
        std::size_t size = function->GetParmsSize();
        FProperty* name = chain_property(function, u"ParamName", size, sizeof(FString));
        FProperty* selected = chain_property(function, u"SelectedOptionName", size, sizeof(FString));
        FProperty* range = chain_property(function, u"RangeIndex", size, 4);
        if (name == nullptr || !name->IsA<FStrProperty>() || selected == nullptr || !selected->IsA<FStrProperty>() || range == nullptr) return false;
        StructBlock block(function, size);
        *reinterpret_cast<FString*>(block.bytes() + name->GetOffset_Internal()) = FString(parameter);
        *reinterpret_cast<FString*>(block.bytes() + selected->GetOffset_Internal()) = FString(option);
        std::int32_t any = -1;
        std::memcpy(block.bytes() + range->GetOffset_Internal(), &any, 4);
        return try_process_event(instance, function, block.data);
    } catch (const std::exception&) {
        return false;
    }
}

namespace {
UObject* g_customizable_system = nullptr;
}

UObject* get_customizable_object_system() {
    // The engine may destroy the object between calls, so the cached pointer is tested each time
    // and looked up again once it is dead.
    if (is_live_object(g_customizable_system)) return g_customizable_system;
    g_customizable_system = nullptr;
    try {
        UObject* defaults = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/CustomizableObject.Default__CustomizableObjectSystem");
        if (!is_live_object(defaults)) {
            // If the default object is not found by its path, it is taken from the class instead.
            // The IsA test has to precede the cast, since the lookup answers a plain UObject.
            UObject* cls = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/CustomizableObject.CustomizableObjectSystem");
            if (is_live_object(cls) && cls->IsA(UClass::StaticClass())) defaults = static_cast<UClass*>(cls)->GetDefaultObject();
        }
        if (!is_live_object(defaults)) return nullptr;
        UObject* system = call_ufunction_returning_object(defaults, u"GetInstance");
        g_customizable_system = is_live_object(system) ? system : nullptr;
        return g_customizable_system;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Has three answers: nullopt means the state is unknown, which a caller must not treat as "not
// updating".
std::optional<bool> query_mutable_instance_updating(UObject* instance) {
    if (!is_live_object(instance)) return std::nullopt;
    UObject* system = get_customizable_object_system();
    if (!is_live_object(system)) return std::nullopt;
    try {
        auto call = Call::open(system, u"IsUpdating", 1, 128);
        if (!call || !call->put_object(u"Instance", instance)) return std::nullopt;
        auto* ret = CastField<FBoolProperty>(call->slot(u"ReturnValue", 1, false, false));
        // Tests that the byte holding the flag lies inside the block, before the function runs.
        // With offset 8 and byte offset 0, a block of 9 bytes passes and one of 8 is refused.
        if (ret == nullptr || static_cast<std::size_t>(ret->GetOffset_Internal()) + ret->GetByteOffset() >= call->size()) return std::nullopt;
        if (!call->run()) return std::nullopt;
        return ret->GetPropertyValue(call->data() + ret->GetOffset_Internal());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Components

bool set_component_visible(UObject* component, bool show) {
    // Writes the properties first and then makes the engine calls;
    // set_component_visible_calls_first does it the other way round. Showing also resets the owner
    // and render pass flags, while hiding leaves those as they are. The result is that of the
    // SetVisibility call alone.
    if (!is_live_object(component)) return false;
    set_bool_property_by_name(component, u"bHiddenInGame", !show);
    set_bool_property_by_name(component, u"bVisible", show);
    if (show) {
        set_bool_property_by_name(component, u"bOwnerNoSee", false);
        set_bool_property_by_name(component, u"bOnlyOwnerSee", false);
        set_bool_property_by_name(component, u"bRenderInMainPass", true);
        set_bool_property_by_name(component, u"bRenderInDepthPass", true);
    }
    call_ufunction_with_bool_params(component, u"SetHiddenInGame", u"NewHidden", !show, u"bPropagateToChildren", true);
    return call_ufunction_with_bool_params(component, u"SetVisibility", u"bNewVisibility", show, u"bPropagateToChildren", true);
}

bool set_component_visible_calls_first(UObject* component, bool show) {
    if (!is_live_object(component)) return false;
    if (show) {
        set_bool_property_by_name(component, u"bOwnerNoSee", false);
        set_bool_property_by_name(component, u"bOnlyOwnerSee", false);
        set_bool_property_by_name(component, u"bRenderInMainPass", true);
        set_bool_property_by_name(component, u"bRenderInDepthPass", true);
    }
    call_ufunction_with_bool_params(component, u"SetHiddenInGame", u"NewHidden", !show, u"bPropagateToChildren", true);
    call_ufunction_with_bool_params(component, u"SetVisibility", u"bNewVisibility", show, u"bPropagateToChildren", true);
    // Written after the calls, so these values stand whatever the calls did to them. The result
    // reflects only the bVisible write.
    set_bool_property_by_name(component, u"bHiddenInGame", !show);
    return set_bool_property_by_name(component, u"bVisible", show);
}

// Prefers SkinnedAsset and falls back to SkeletalMesh when that is missing or dead. The
// customization code uses the answer to notice that a component has changed its mesh.
UObject* get_skinned_asset(UObject* mesh) {
    if (!is_live_object(mesh)) return nullptr;
    UObject* skinned = read_object_property(mesh, u"SkinnedAsset");
    if (is_live_object(skinned)) return skinned;
    UObject* skeletal = read_object_property(mesh, u"SkeletalMesh");
    return is_live_object(skeletal) ? skeletal : nullptr;
}

float smoothstep01(float t) {
    if (!(t > 0.0f)) t = 0.0f;  // NaN counts as 0
    if (t > 1.0f) t = 1.0f;
    // The curve is flat at both ends, so a blend starts and stops without a jolt: 0.25 gives
    // 0.0625 * 2.5 = 0.15625, and 0.5 gives 0.5.
    return t * t * (3.0f - 2.0f * t);
}

}  // namespace VekMP
