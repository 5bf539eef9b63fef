/*
 * Looks an object up by its index in the engine's object array and returns it when its own name
 * and its outer's name both match, since an index can be reused by another object.
 */
#include "mod/items/items_services.hpp"

#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

RC::Unreal::UObject* find_object_by_index_and_names(std::int32_t index, std::u16string_view name,
                                                    std::u16string_view outer_name) {
    try {
        auto* item = FUObjectArray::IndexToObject(index);
        if (item == nullptr || !item->IsValid()) return nullptr;
        UObject* object = item->GetUObject();
        if (object == nullptr || object->GetName() != name) return nullptr;
        UObject* outer = object->GetOuter();
        if (outer == nullptr || outer->GetName() != outer_name) return nullptr;
        return object;
    } catch (...) {
        return nullptr;
    }
}


}  // namespace VekMP
