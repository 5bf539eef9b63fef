// A parameter or member of one name as a native function reads it: found by name once for each
// layout (a function's parameter block or an object's class) and then read at its offset.
// For the engine's own functions that run every tick; sim and tests only.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "modhost/engine.hpp"

namespace RC::Unreal::Engine {

class NativeField {
public:
    explicit NativeField(StringViewType name) : Name(name) {}
    NativeField(const NativeField&) = delete;
    NativeField& operator=(const NativeField&) = delete;

    // The property of this name in a layout (throws FEngineError when it has none).
    FProperty* in(const UStruct* layout) const;

    // A value of a parameter block or of an object: exactly sizeof(T) bytes (throws otherwise).
    template <class T>
    T& ref(const UStruct* layout, void* data) const {
        return *static_cast<T*>(checked(layout, data, static_cast<int32>(sizeof(T))));
    }
    template <class T>
    T& ref(UObject* object) const {
        return ref<T>(object->GetClassPrivate(), object);
    }
    FVector get_vector(const UStruct* layout, void* data) const { return read_vector(vector(layout, data)); }
    void set_vector(const UStruct* layout, void* data, const FVector& value) const { write_vector(vector(layout, data), value); }
    FVector get_vector(UObject* object) const { return get_vector(object->GetClassPrivate(), object); }
    void set_vector(UObject* object, const FVector& value) const { set_vector(object->GetClassPrivate(), object, value); }
    bool get_bool(const UStruct* layout, void* data) const;
    void set_bool(const UStruct* layout, void* data, bool value) const;

private:
    struct Found {
        const UStruct* layout;
        FProperty* property;
    };
    void* checked(const UStruct* layout, void* data, int32 size) const;
    void* vector(const UStruct* layout, void* data) const { return checked(layout, data, 3 * vector_component_size()); }
    FProperty* slow(const UStruct* layout) const;

    StringViewType Name;
    // Layouts seen, direct-mapped by a hash of the address (objects start at aligned addresses,
    // so their low bits alone would put most layouts in one slot); every entry is kept in `All`
    // (one per layout: layout memory is never reused), so replacing one in the table frees nothing
    // a reader may hold.
    static constexpr std::size_t kSlots = 8;
    static std::size_t slot_of(const UStruct* layout) {
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(layout) * 0x9E3779B97F4A7C15ull) >> 61);
    }
    mutable std::array<std::atomic<const Found*>, kSlots> Slots{};
    mutable std::mutex Lock;
    mutable std::vector<std::unique_ptr<Found>> All;
};

inline FProperty* NativeField::in(const UStruct* layout) const {
    const Found* found = Slots[slot_of(layout)].load(std::memory_order_acquire);
    if (found != nullptr && found->layout == layout && layout != nullptr) return found->property;
    return slow(layout);
}

inline void* NativeField::checked(const UStruct* layout, void* data, int32 size) const {
    FProperty* p = in(layout);
    if (p->GetSize() != size) throw FEngineError("property size differs from the value's");
    return p->ContainerPtrToValuePtr<void>(data);
}

}  // namespace RC::Unreal::Engine
