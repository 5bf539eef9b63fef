/*
 * Finds a loaded class by path, calls an actor's own script function to list its components of
 * that class, and searches that list by name. Each function builds on the one before it, and a
 * missing actor, class or function comes out as null or an empty list. The call's parameters are
 * placed by reflected offsets in a zeroed stack block.
 */
#include "mod/engine/engine_components.hpp"

#include <cstring>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"

namespace VekMP {

using RC::Unreal::UClass;
using RC::Unreal::UFunction;
using RC::Unreal::UObject;

UClass* find_class_by_path(std::u16string_view path) {
    try {
        return static_cast<UClass*>(RC::Unreal::UObjectGlobals::FindObject(RC::Unreal::UClass::StaticClass(), nullptr, path));
    } catch (...) {
        return nullptr;
    }
}

std::vector<UObject*> list_components_of_class(UObject* actor, std::u16string_view class_path) {
    std::vector<UObject*> out;
    if (!is_live_object(actor)) return out;
    UClass* cls = find_class_by_path(class_path);
    if (cls == nullptr) return out;
    UFunction* function = nullptr;
    try {
        function = actor->GetFunctionByNameInChain(u"K2_GetComponentsByClass");
    } catch (...) {
        return out;
    }
    if (function == nullptr) return out;
    const std::int32_t size = function->GetParmsSize();
    // 24 bytes is the least that holds an 8-byte class pointer and a 16-byte array header; 128 is
    // the size of the block below.
    if (size < 24 || size > 128) return out;
    alignas(16) std::uint8_t block[128] = {};
    RC::Unreal::FProperty* class_param = nullptr;
    RC::Unreal::FProperty* result = nullptr;
    for (auto* p = first_function_property(function); p != nullptr; p = next_function_property(p)) {
        if (p->GetName() == u"ComponentClass") class_param = p;
        if (p->GetName() == u"ReturnValue") result = p;
    }
    if (class_param == nullptr || result == nullptr || class_param->GetSize() != 8 || result->GetSize() != 16 ||
        class_param->GetOffset_Internal() + 8 > size || result->GetOffset_Internal() + 16 > size)
        return out;
    std::memcpy(block + class_param->GetOffset_Internal(), &cls, sizeof cls);
    if (!try_process_event(actor, function, block)) return out;
    auto* array = reinterpret_cast<RC::Unreal::FScriptArray*>(block + result->GetOffset_Internal());
    auto** items = static_cast<UObject**>(array->GetData());
    for (std::int32_t i = 0; i < array->Num() && i < 4096; ++i) {
        if (items[i] != nullptr) out.push_back(items[i]);
    }
    // The block is raw bytes with no destructor, so the array storage the call left in it is
    // released here, after the pointers are copied out. The components themselves stay the
    // engine's.
    RC::Unreal::FMemory::Free(array->Data);
    return out;
}

UObject* find_component_with_name_parts(UObject* actor, std::u16string_view class_path, std::initializer_list<std::u16string_view> parts) {
    if (actor == nullptr) return nullptr;
    for (UObject* component : list_components_of_class(actor, class_path)) {
        std::u16string name;
        try {
            name = component->GetFullName();
        } catch (...) {
            // A component whose name cannot be read is passed over and the search goes on.
            continue;
        }
        bool all = true;
        for (std::u16string_view part : parts) {
            // Empty parts are skipped, so with no non-empty part the first component with a
            // readable name matches.
            if (!part.empty() && name.find(part) == std::u16string::npos) all = false;
        }
        if (all) return component;
    }
    return nullptr;
}

}  // namespace VekMP
