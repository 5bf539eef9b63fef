#include "mod/engine/engine_class_members.hpp"

#include "mod/engine/engine_calls.hpp"

namespace VekMP {

using namespace RC::Unreal;

ClassKey class_key_of(const UObject* object) {
    if (!is_live_object(object)) return {};
    try {
        const UClass* cls = object->GetClassPrivate();
        if (cls == nullptr) return {};
        const WeakObjectHandle handle = make_weak_object_handle(cls);
        return handle == 0 ? ClassKey{} : ClassKey{cls, handle};
    } catch (...) {
        return {};
    }
}

ClassFunctionCache::ClassFunctionCache(std::u16string_view function, std::initializer_list<std::u16string_view> parameters)
    : function_(function) {
    for (const std::u16string_view name : parameters) {
        if (parameter_count_ == parameter_names_.size()) break;
        parameter_names_[parameter_count_++] = name;
    }
}

const ClassFunction* ClassFunctionCache::find(UObject* object) {
    const ClassKey key = class_key_of(object);
    if (key.empty()) return nullptr;
    for (const ClassFunction& entry : entries_) {
        if (entry.key == key) return &entry;
    }
    ++lookups_;
    ClassFunction found;
    found.key = key;
    try {
        UFunction* function = object->GetFunctionByNameInChain(std::u16string(function_).c_str());
        const std::int32_t size = function != nullptr ? function->GetParmsSize() : 0;
        bool complete = function != nullptr && size > 0;
        for (std::size_t i = 0; complete && i < parameter_count_; ++i) {
            FProperty* p = function_property(function, parameter_names_[i], true);
            complete = p != nullptr && p->HasAnyPropertyFlags(kCpfParm) && p->GetOffset_Internal() >= 0 &&
                       static_cast<std::int64_t>(p->GetOffset_Internal()) + p->GetElementSize() * p->GetArrayDim() <= size;
            found.parameters[i] = p;
        }
        if (complete) {
            found.function = function;
            found.parms_size = size;
        } else {
            found.parameters = {};
        }
    } catch (...) {
        found = ClassFunction{key};
    }
    ClassFunction& slot = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    slot = found;
    return &slot;
}

}  // namespace VekMP
