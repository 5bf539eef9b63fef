/*
 * Caches reflection lookups by class, so that repeated calls on objects of one class skip the
 * search by name. ClassFunctionCache resolves a function with its parameters and ClassPropertySlot
 * a single property, through which the readers fetch values from an object. Both keep a fixed ring
 * of entries, each stored with a weak handle of its class to tell it from a later class at the
 * same address. Failed lookups take entries too.
 */
#include "mod/engine/engine_class_members.hpp"

#include <cstring>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_properties.hpp"

namespace VekMP {

using namespace RC::Unreal;

// An empty key stands for a dead object, a missing class, a zero handle or a fault;
// ClassFunctionCache::find then returns null and caches nothing.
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

// Null means the class could not be identified; a class without a usable function still yields an
// entry, with its function left unset. The pointer leads into the ring, so its contents change
// once later misses come round to that slot.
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
            // The whole parameter must lie inside the block: with a size of 24, an 8-byte
            // parameter passes at offset 16 but not at 20. One failure rejects the function.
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

const ClassPropertySlot::Entry* ClassPropertySlot::entry_for(UObject* object) {
    try {
        UClass* cls = object->GetClassPrivate();
        if (cls == nullptr) return nullptr;
        // An entry holds while its class is still the object in the entry's slot with the serial
        // it had when the entry was made (an address freed and used again by another class holds
        // another serial). The slot is read without giving it a serial.
        const auto holds = [cls](const Entry& entry) {
            if (entry.cls != cls) return false;
            // The low half of the handle is the object index plus one: 42 means index 41.
            const FUObjectItem* item = FUObjectArray::IndexToObject(static_cast<int32>(handle_low(entry.handle)) - 1);
            return item != nullptr && item->GetUObject() == cls && item->GetSerialNumber() == handle_serial(entry.handle);
        };
        if (holds(entries_[last_])) return &entries_[last_];
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (holds(entries_[i])) {
                last_ = i;
                return &entries_[i];
            }
        }
        ++lookups_;
        const WeakObjectHandle handle = make_weak_object_handle(cls);
        if (handle == 0) return nullptr;
        // FNAME_Find adds no name to the table. A missing property gives null, which is stored too
        // and spares this class further searches.
        FProperty* property = cls->FindPropertyByNameInChain(FName(name_, FNAME_Find));
        // read_object copies a raw 8-byte pointer, so the property must be an object property of
        // that size; the answer is kept in the entry.
        const bool object_value = property != nullptr && property->GetOffset_Internal() >= 0 && property->IsA<FObjectProperty>() &&
                                  property->GetElementSize() == 8;
        // Taken before next_ moves on, so last_ names the slot filled just below.
        last_ = next_;
        entries_[next_] = Entry{cls, handle, property, object_value};
        next_ = (next_ + 1) % entries_.size();
        return &entries_[last_];
    } catch (...) {  // a fault while reading the object's class
        return nullptr;
    }
}

FProperty* ClassPropertySlot::find(UObject* object) {
    const Entry* entry = entry_for(object);
    return entry != nullptr ? entry->property : nullptr;
}

// Null covers a dead object, an unsuitable property and an empty reference alike. The value is
// returned as stored, without a liveness test of its own.
UObject* ClassPropertySlot::read_object(UObject* object) {
    if (!is_live_object(object)) return nullptr;
    const Entry* entry = entry_for(object);
    if (entry == nullptr || !entry->object_value) return nullptr;
    UObject* value = nullptr;
    std::memcpy(&value, entry->property->ContainerPtrToValuePtr<uint8>(object), sizeof(value));
    return value;
}

std::optional<bool> ClassPropertySlot::read_bool(UObject* object) {
    if (!is_live_object(object)) return std::nullopt;
    try {
        UClass* cls = object->GetClassPrivate();
        if (!is_live_object(cls)) return std::nullopt;
        FProperty* found = find(object);
        // Stricter than read_bool_value: the property must fit the class's property size and be a
        // real bool property.
        auto* property = property_fits_in_buffer(found, cls->GetPropertiesSize()) ? CastField<FBoolProperty>(found) : nullptr;
        if (property == nullptr || property->GetByteOffset() >= property->GetElementSize()) return std::nullopt;
        const auto* base = reinterpret_cast<const std::uint8_t*>(object);
        // Bools may share a byte as bits: with mask 0x04, a byte of 0x05 gives 0x04, so true,
        // while 0x03 gives 0, so false.
        return (base[property->GetOffset_Internal() + property->GetByteOffset()] & property->GetFieldMask()) != 0;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<bool> ClassPropertySlot::read_bool_value(UObject* object) {
    if (!is_live_object(object)) return std::nullopt;
    try {
        FProperty* property = find(object);
        if (property == nullptr || property->GetOffset_Internal() < 0) return std::nullopt;
        const auto* value = property->ContainerPtrToValuePtr<uint8>(object);
        if (auto* b = CastField<FBoolProperty>(property)) {
            if (b->GetByteOffset() >= b->GetElementSize()) return std::nullopt;
            return (value[b->GetByteOffset()] & b->GetFieldMask()) != 0;
        }
        return value[0] != 0;  // any other property: its first byte
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Vector3d> ClassPropertySlot::read_vector3d(UObject* object) {
    if (!is_live_object(object)) return std::nullopt;
    // A null from find is passed on, so read_vector3d_value decides the result for a missing
    // property.
    return read_vector3d_value(find(object), object);
}

}  // namespace VekMP
