/*
 * Reads named properties of live engine objects as plain values, and locates or compares them in
 * raw memory. Most readers go through one helper that tests liveness, finds the property by way of
 * a per-thread cache and works out its address; the reader then checks kind and width before it
 * copies bytes. A missing or unsuitable property comes back as an empty optional, null or false.
 * Object pointers differ in how far they are proved: some readers return them raw, others only
 * when live.
 */
#include "mod/engine/engine_properties.hpp"

#include <cstring>
#include <stdexcept>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_objects.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Copying the bytes avoids alignment demands on the address. The caller must have made sure that
// sizeof(T) bytes there belong to the value.
template <class T>
T engine_properties_load(const void* address) {
    T value;
    std::memcpy(&value, address, sizeof(T));
    return value;
}

// A live object's property of that name and its value address when the property is at least
// `width` bytes long (the width of the value about to be read or written).
struct Found {
    FProperty* property = nullptr;
    uint8* value = nullptr;
};
// Both members are null on failure. Kind and width are not tested here, so each reader has to do
// that before it loads the value.
Found find_value(UObject* object, std::u16string_view name) {
    if (!is_live_object(object)) return {};
    FProperty* property = find_property_in_chain(object, name);
    if (property == nullptr || property->GetOffset_Internal() < 0) return {};
    return Found{property, property->ContainerPtrToValuePtr<uint8>(object)};
}

bool is_integer_of_size(const FProperty* property, int32 size) {
    if (property->GetElementSize() != size) return false;
    // A 4-byte float is numeric too, and `IsInteger` keeps it out. Enum properties are not
    // numeric, so they are accepted separately by size.
    if (const auto* numeric = CastField<FNumericProperty>(property)) return numeric->IsInteger();
    return property->IsA<FEnumProperty>();
}

}  // namespace

FProperty* find_property_in_chain(UObject* object, std::u16string_view name) {
    // The name is taken up to its first NUL, as a C string would be (cut on a miss only: a kept
    // entry holds the text as it was given). Looked up on the caller's own text (no copy): a
    // literal's text keeps its address, which the name table remembers.
    if (object == nullptr || name.empty() || name.front() == u'\0') return nullptr;
    UClass* cls = object->GetClassPrivate();
    if (cls == nullptr) return nullptr;
    // Properties found are kept per class (while it holds its slot with the same serial) and text,
    // direct-mapped by the class and where the text is; a miss is looked up again each time.
    struct Entry {
        const UClass* cls;
        WeakObjectHandle handle;
        const char16_t* where;
        std::size_t size;
        // A copy of the text, because the caller's buffer at the same address may hold another
        // name later. Names longer than 28 units are not kept and are looked up on each call.
        char16_t text[28];
        FProperty* property;
    };
    constexpr std::size_t kEntries = 512;  // a power of two
    // Per thread, so no lock is needed. It starts zero-filled, and the null class of an unused
    // entry matches no class.
    thread_local Entry cache[kEntries];
    // The low four address bits say little because of alignment, so they are shifted out. The odd
    // multipliers carry differences between nearby addresses up into the high bits, which choose
    // the entry.
    const std::uint64_t mixed = (reinterpret_cast<std::uintptr_t>(cls) >> 4) * 0x9E3779B97F4A7C15ull ^
                                reinterpret_cast<std::uintptr_t>(name.data()) * 0xC2B2AE3D27D4EB4Full ^ name.size();
    // The shift leaves 12 bits and the mask keeps nine of them: 0xABC (2748) gives entry 188. Two
    // keys with the same entry simply overwrite each other.
    Entry& entry = cache[static_cast<std::size_t>(mixed >> 52) & (kEntries - 1)];
    const std::size_t bytes = name.size() * sizeof(char16_t);
    // Cheap comparisons come first. Equal sizes also bound the text comparison below, since a kept
    // name fits in `text`.
    if (entry.cls == cls && entry.where == name.data() && entry.size == name.size()) {
        // The class's handle as the entry keeps it (its slot still holds it with the same serial;
        // a slot without a serial yet holds another occupant), read without giving the slot one.
        const int32 index = cls->GetInternalIndex();
        const FUObjectItem* item = FUObjectArray::IndexToObject(index);
        if (item != nullptr && item->GetUObject() == cls && item->GetSerialNumber() > 0 && handle_low(entry.handle) == static_cast<std::uint32_t>(index + 1) &&
            handle_serial(entry.handle) == item->GetSerialNumber() && std::memcmp(entry.text, name.data(), bytes) == 0) {
            return entry.property;
        }
    }
    // This gives the class's slot a serial if it had none, which the test above needs before a
    // later call can use the entry.
    const WeakObjectHandle handle = make_weak_object_handle(cls);
    // Only the lookup uses the cut text: a name of "Pawn", a NUL and more is looked up as "Pawn"
    // but kept whole.
    const std::u16string_view looked = name.substr(0, name.find(u'\0'));
    // Searching without adding keeps probes for unknown names from growing the engine's name
    // table.
    FProperty* property = cls->FindPropertyByNameInChain(FName(looked, FNAME_Find));
    if (property != nullptr && handle != 0 && name.size() <= std::size(entry.text)) {
        entry = Entry{cls, handle, name.data(), name.size(), {}, property};
        std::memcpy(entry.text, name.data(), bytes);
    }
    return property;
}

// The whole value must lie inside `length` bytes: offset 16 with size 8 fits in 24 but not in 23.
// Static arrays are refused, and the 64-bit sums cannot overflow.
bool property_fits_in_buffer(const FProperty* property, std::int64_t length) {
    if (property == nullptr || length < 1 || length > 65536) return false;
    if (property->GetArrayDim() != 1) return false;
    std::int64_t offset = property->GetOffset_Internal();
    std::int64_t size = static_cast<std::int64_t>(property->GetElementSize()) * property->GetArrayDim();
    return offset >= 0 && size > 0 && size <= length && offset + size <= length;
}

// The path follows 8 bytes that belong to the slot, so a 32-byte path makes a 40-byte slot. An
// unexpected path size throws, and callers have to catch that.
std::int32_t soft_object_path_slot_size() {
    int32 size = FSoftObjectPath::StaticSize();
    if (size < 1 || size > 40) throw std::runtime_error("Unsupported soft object path layout");
    return size + 8;
}

void* soft_object_property_value_ptr(UObject* object, std::u16string_view name) {
    Found f = find_value(object, name);
    if (f.property == nullptr || !f.property->IsA<FSoftObjectProperty>()) return nullptr;
    // The exact size match ensures that a path read 8 bytes into the value stays inside the
    // property.
    if (f.property->GetElementSize() * f.property->GetArrayDim() != soft_object_path_slot_size()) return nullptr;
    return f.value;
}

std::optional<bool> read_bool_property_value(UObject* object, std::u16string_view name) {
    try {
        Found f = find_value(object, name);
        auto* b = f.property != nullptr ? CastField<FBoolProperty>(f.property) : nullptr;
        if (b == nullptr || b->GetByteOffset() >= b->GetElementSize()) return std::nullopt;  // none, or not a bool
        // A bool may be one bit of a shared byte, so the mask picks it out: with mask 0x04, byte
        // 0x05 reads true and 0x03 reads false.
        return (f.value[b->GetByteOffset()] & b->GetFieldMask()) != 0;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::uint8_t> read_byte_property(UObject* object, std::u16string_view name) {
    try {
        Found f = find_value(object, name);
        if (f.property == nullptr || f.property->GetElementSize() != 1) return std::nullopt;
        if (!f.property->IsA<FNumericProperty>() && !f.property->IsA<FEnumProperty>() && !f.property->IsA<FBoolProperty>()) return std::nullopt;
        // A bool is returned as its whole byte, without the field mask, so neighbouring flags in
        // that byte show up too. `read_bool_property_value` gives the single flag.
        return f.value[0];
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::int32_t> read_int_property(UObject* object, std::u16string_view name) {
    try {
        Found f = find_value(object, name);
        // Unsigned 4-byte properties pass as well, and 0xFFFFFFFF then reads as -1.
        if (f.property == nullptr || !is_integer_of_size(f.property, 4)) return std::nullopt;
        return engine_properties_load<std::int32_t>(f.value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<double> read_float_property(UObject* object, std::u16string_view name) {
    try {
        Found f = find_value(object, name);
        // Single precision only; a double property gives an empty result.
        if (f.property == nullptr || !f.property->IsA<FFloatProperty>()) return std::nullopt;
        return static_cast<double>(engine_properties_load<float>(f.value));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Vector3d> read_vector3d_value(FProperty* property, UObject* object) {
    try {
        if (property == nullptr || !is_live_object(object) || property->GetOffset_Internal() < 0) return std::nullopt;
        if (!property->IsA<FStructProperty>() || property->GetArrayDim() != 1) return std::nullopt;
        const uint8* value = property->ContainerPtrToValuePtr<uint8>(object);
        // Vector components became doubles in engine version 5, so the version and the size must
        // agree: 24 bytes there, 12 before. The struct's type is not compared, which is why
        // `read_pawn_root_pose` can read a rotator with this.
        bool doubles = Version::IsAtLeast(5, 0);
        if (doubles && property->GetElementSize() == 24) {
            return Vector3d{engine_properties_load<double>(value), engine_properties_load<double>(value + 8), engine_properties_load<double>(value + 16)};
        }
        if (!doubles && property->GetElementSize() == 12) {
            return Vector3d{engine_properties_load<float>(value), engine_properties_load<float>(value + 4), engine_properties_load<float>(value + 8)};
        }
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Vector3d> read_vector3d_property(UObject* object, std::u16string_view name) {
    try {
        return read_vector3d_value(find_value(object, name).property, object);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::u16string> read_string_property(UObject* object, std::u16string_view name) {
    try {
        Found f = find_value(object, name);
        if (f.property == nullptr || !f.property->IsA<FStrProperty>()) return std::nullopt;
        auto data = engine_properties_load<const char16_t*>(f.value);
        auto count = engine_properties_load<std::int32_t>(f.value + 8);
        // An unset string is an empty text, while an empty optional means that no string property
        // was found.
        if (data == nullptr || count <= 0) return std::u16string();
        std::u16string text;
        // The stored count includes the closing NUL, so "abc" has count 4 and the loop stops after
        // three characters.
        for (std::int32_t i = 0; i < count && data[i] != u'\0'; ++i) text.push_back(data[i]);
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::int32_t> read_array_property_count(UObject* object, std::u16string_view name) {
    try {
        Found f = find_value(object, name);
        if (f.property == nullptr || !f.property->IsA<FArrayProperty>()) return std::nullopt;
        // The array header is an 8-byte data pointer, then the count, then the capacity.
        auto count = engine_properties_load<std::int32_t>(f.value + 8);
        auto capacity = engine_properties_load<std::int32_t>(f.value + 12);
        // The unsigned cast turns a negative count into a huge one, so a single comparison refuses
        // both: -1 becomes 4294967295. The largest header accepted has count 511 and capacity
        // 1023; others are taken as not being a usable array.
        if (static_cast<std::uint32_t>(count) > 511 || capacity < count || capacity >= 1024) return std::nullopt;
        return count;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool has_property_value(UObject* object, std::u16string_view name) {
    try {
        // True says only that the property exists at a usable offset; its kind and content are not
        // looked at.
        return find_value(object, name).value != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

UObject* read_object_property(UObject* object, std::u16string_view name) {
    try {
        Found f = find_value(object, name);
        if (f.property == nullptr || !f.property->IsA<FObjectProperty>() || f.property->GetElementSize() != 8) return nullptr;
        // The pointer is returned as stored, without a liveness test, so callers must make one
        // before they use the object. Null can mean an unset property or a failed read.
        return engine_properties_load<UObject*>(f.value);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Stricter than `read_object_property`: the value must lie inside the class's properties and the
// result must be live. Engine exceptions are not caught here, so the caller needs its own guard,
// as `resolve_pawn_controller_pair` has.
UObject* get_object_property_by_name(UObject* object, std::u16string_view name) {
    if (!is_live_object(object)) return nullptr;
    UClass* cls = object->GetClassPrivate();
    if (!is_live_object(cls)) return nullptr;
    FProperty* property = find_property_in_chain(object, name);
    if (property == nullptr || property->GetArrayDim() != 1 || property->GetOffset_Internal() < 0) return nullptr;
    int32 ps = cls->GetPropertiesSize();
    int32 size = property->GetElementSize() * property->GetArrayDim();
    // Subtracting instead of adding avoids overflow: with 64 bytes of properties and size 8, the
    // last offset allowed is 56.
    if (size <= 0 || size > ps || property->GetOffset_Internal() > ps - size) return nullptr;
    // The base kind also covers weak and soft object properties, whose value the engine turns into
    // a pointer.
    auto* object_property = CastField<FObjectPropertyBase>(property);
    if (object_property == nullptr) return nullptr;
    UObject* value = object_property->GetObjectPropertyValue(property->ContainerPtrToValuePtr<void>(object));
    return is_live_object(value) ? value : nullptr;
}

UClass* get_class_property_by_name(UObject* object, std::u16string_view name) {
    try {
        Found f = find_value(object, name);
        auto* class_property = CastField<FClassProperty>(f.property);
        if (class_property == nullptr || class_property->GetElementSize() != 8) return nullptr;
        UObject* value = class_property->GetObjectPropertyValue(f.value);
        // The value has to be a class object itself, which the cast below relies on.
        if (!is_live_object(value) || !value->IsA(UClass::StaticClass())) return nullptr;
        return static_cast<UClass*>(value);
    } catch (const std::exception&) {
        return nullptr;
    }
}

UObject* resolve_weak_object_property(UObject* object, std::u16string_view name) {
    try {
        Found f = find_value(object, name);
        if (f.property == nullptr || !f.property->IsA<FWeakObjectProperty>() || f.property->GetElementSize() != 8) return nullptr;
        auto index = engine_properties_load<std::int32_t>(f.value);
        auto serial = engine_properties_load<std::int32_t>(f.value + 4);
        // A weak pointer that was never set has no serial and stops here.
        if (index < 0 || serial <= 0) return nullptr;
        // The engine stores the plain index while a handle stores index + 1, so index 41 with
        // serial 7 becomes low half 42 and high half 7, as in `make_weak_object_handle`.
        WeakObjectHandle handle = (static_cast<WeakObjectHandle>(static_cast<std::uint32_t>(serial)) << 32) | static_cast<std::uint32_t>(index + 1);
        UObject* resolved = resolve_weak_object_handle(handle);
        // The handle lookup proves only the serial, so liveness is tested separately.
        return is_live_object(resolved) ? resolved : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::optional<std::u16string> read_soft_object_path_property(UObject* object, std::u16string_view name) {
    if (name.empty() || !is_live_object(object)) return std::nullopt;
    try {
        void* value = soft_object_property_value_ptr(object, name);
        if (value == nullptr) return std::nullopt;
        const auto* path = reinterpret_cast<const FSoftObjectPath*>(static_cast<const uint8*>(value) + 8);
        FString text = path->ToString();
        // The count includes the closing NUL, so 1 or less means an empty path and otherwise count
        // - 1 characters are copied. An unset path thus gives an empty text, and an unreadable
        // property an empty optional.
        if (text.GetArrayNum() > 1 && text.GetCharArray() != nullptr) {
            return normalize_game_object_path(std::u16string(*text, static_cast<std::size_t>(text.GetArrayNum() - 1)));
        }
        return std::u16string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

FProperty* find_class_property_checked(UObject* object, std::u16string_view name) {
    if (!is_live_object(object)) return nullptr;
    try {
        UClass* cls = object->GetClassPrivate();
        if (!is_live_object(cls)) return nullptr;
        FProperty* property = find_property_in_chain(object, name);
        // The limit of the buffer test applies here too: a class with more than 65536 bytes of
        // properties gives null for each name.
        return property_fits_in_buffer(property, cls->GetPropertiesSize()) ? property : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Works on raw memory instead of an object, so the caller vouches that `container` really has
// `container_length` bytes.
void* struct_property_data(void* container, const FProperty* property, std::int64_t container_length, const UStruct* expected_struct) {
    if (container == nullptr || expected_struct == nullptr) return nullptr;
    if (!property_fits_in_buffer(property, container_length) || !property->IsA<FStructProperty>()) return nullptr;
    // Only the sizes are compared, so a different struct of equal size is accepted as well.
    if (property->GetElementSize() * property->GetArrayDim() != expected_struct->GetPropertiesSize()) return nullptr;
    return static_cast<uint8*>(container) + property->GetOffset_Internal();
}

// False also covers dead objects, missing properties and engine errors, so it does not prove that
// the values differ.
bool property_values_identical(UObject* a, UObject* b, std::u16string_view name) {
    try {
        if (!is_live_object(a) || !is_live_object(b)) return false;
        FProperty* pa = find_property_in_chain(a, name);
        FProperty* pb = find_property_in_chain(b, name);
        if (pa == nullptr || pb == nullptr) return false;
        if (pa->GetElementSize() * pa->GetArrayDim() != pb->GetElementSize() * pb->GetArrayDim() || pa->GetArrayDim() != pb->GetArrayDim()) return false;
        // Same kind of property as well, so a value is never compared through another type's rules.
        if (pa->GetClass() != pb->GetClass()) return false;
        return pb->Identical(pb->ContainerPtrToValuePtr<void>(b), pa->ContainerPtrToValuePtr<void>(a), 0);
    } catch (const std::exception&) {
        return false;
    }
}

void destroy_struct_buffer(StructBufferGuard& guard) {
    // The flag makes a second call do nothing. It is cleared below even when the destructor
    // throws, so destruction is not tried twice, and the buffer's own memory is not freed here.
    if (!guard.initialised_) return;
    try {
        if (guard.type_ != nullptr && guard.buffer_ != nullptr) guard.type_->DestroyStruct(guard.buffer_, 1);
    } catch (...) {
    }
    guard.initialised_ = false;
}

}  // namespace VekMP
