// Members of a class found by name once and kept while the class keeps its object slot: a class
// freed and another put in its place (at the same address or not) is a miss, so nothing found on
// a dead class is used, and what was found on one class is never used for an object of another.
// Game thread only.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"

namespace VekMP {

// A live object's class: its address and its slot's handle (index and serial). Empty when the
// object is not live or has no class.
struct ClassKey {
    const RC::Unreal::UClass* cls = nullptr;
    WeakObjectHandle handle = 0;
    bool empty() const { return cls == nullptr || handle == 0; }
    bool operator==(const ClassKey&) const = default;
};
ClassKey class_key_of(const RC::Unreal::UObject* object);

// One script function of a class with its parameters, each lying inside the function's block.
struct ClassFunction {
    ClassKey key;
    RC::Unreal::UFunction* function = nullptr;  // null: the class lacks the function or a parameter
    std::int32_t parms_size = 0;
    std::array<RC::Unreal::FProperty*, 4> parameters{};
};

// The function of one name (with up to four parameters of given names) on the classes of the
// objects it is asked for; eight classes kept, the oldest replaced.
class ClassFunctionCache {
public:
    ClassFunctionCache(std::u16string_view function, std::initializer_list<std::u16string_view> parameters);
    // Null for an object that is not live; otherwise its class's entry (whose function may be null).
    const ClassFunction* find(RC::Unreal::UObject* object);
    // Lookups by name made so far (misses of the cache).
    std::uint64_t lookups() const { return lookups_; }

private:
    std::u16string_view function_;
    std::array<std::u16string_view, 4> parameter_names_{};
    std::size_t parameter_count_ = 0;
    std::array<ClassFunction, 8> entries_{};
    std::size_t next_ = 0;
    std::uint64_t lookups_ = 0;
};

// One property of the classes of the objects read through it, found by name once per class (four
// classes kept, the oldest replaced; a name the class lacks is kept as null), for reads of the same
// property on many objects each tick. Each read has the checks of the reader by name.
class ClassPropertySlot {
public:
    explicit ClassPropertySlot(const char16_t* name) : name_(name) {}
    // The property of the object's class, or null (no class, or the class lacks it). The object
    // must be live.
    RC::Unreal::FProperty* find(RC::Unreal::UObject* object);
    // As `read_object_property`, `read_bool_property` and `read_bool_property_value` by name.
    RC::Unreal::UObject* read_object(RC::Unreal::UObject* object);
    std::optional<bool> read_bool(RC::Unreal::UObject* object);
    std::optional<bool> read_bool_value(RC::Unreal::UObject* object);
    // As `read_vector3d_property` by name.
    std::optional<Vector3d> read_vector3d(RC::Unreal::UObject* object);
    // Lookups by name made so far (misses of the kept classes).
    std::uint64_t lookups() const { return lookups_; }

private:
    struct Entry {
        const RC::Unreal::UClass* cls = nullptr;
        WeakObjectHandle handle = 0;
        RC::Unreal::FProperty* property = nullptr;
        // The property is an object reference `read_object` may read (placed, 8 bytes): a class's
        // properties stay as they are while the class lives, so this is decided once per entry.
        bool object_value = false;
    };
    // The entry of the object's class, made now when none is kept; null when the class cannot be
    // read or given a handle.
    const Entry* entry_for(RC::Unreal::UObject* object);
    const char16_t* name_;
    std::array<Entry, 4> entries_{};
    std::size_t next_ = 0;
    std::size_t last_ = 0;  // the entry answered last: reads come in runs of one class
    std::uint64_t lookups_ = 0;
};

}  // namespace VekMP
