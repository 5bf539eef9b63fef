#pragma once
// An actor's components by class, and the first whose full name holds given parts.

#include <initializer_list>
#include <string_view>
#include <vector>

#include "modhost/unreal.hpp"

namespace VekMP {

// The loaded class at the path ("/Script/Engine.ActorComponent"); null when there is none.
RC::Unreal::UClass* find_class_by_path(std::u16string_view path);
// The actor's components of the class (K2_GetComponentsByClass); empty when the actor, the class or
// the call is missing.
std::vector<RC::Unreal::UObject*> list_components_of_class(RC::Unreal::UObject* actor, std::u16string_view class_path);
// The first of them whose full name contains every non-empty part; null when none does.
RC::Unreal::UObject* find_component_with_name_parts(RC::Unreal::UObject* actor, std::u16string_view class_path,
                                                    std::initializer_list<std::u16string_view> parts);

}  // namespace VekMP
