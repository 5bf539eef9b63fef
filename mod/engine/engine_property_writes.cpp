/*
 * Writes values into engine objects through the engine's property reflection, so a caller needs
 * just the object, a property name and a value. Most writers by name start in find_target, which
 * checks the object and yields the property with its value address; the kind and size checks
 * follow before memory is touched. Numbers, vectors, colours and object pointers are copied in as
 * raw bytes, while strings and texts go through the property's own copy and are read back. For
 * repeated writes, bind_class_properties must first fill a caller-owned table, whose properties
 * then go to the write_*_property functions without another search.
 */
#include "mod/engine/engine_property_writes.hpp"

#include <cmath>
#include <cstring>

#include "mod/engine/engine_hashed_set.hpp"
#include "mod/engine/engine_objects.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// The live object's property of that name with its value address.
struct Target {
    // Both pointers stay null when there is nothing to write to, and the bool conversion tests the
    // property alone, so value is to be used only after that test.
    FProperty* property = nullptr;
    std::uint8_t* value = nullptr;
    explicit operator bool() const { return property != nullptr; }
};

// Turns a property already found into a write address, the object plus the property's offset. The
// object is not checked here: it must be live and of a class that has this property, or the
// address points at unrelated memory.
Target target_of(UObject* object, FProperty* property) {
    if (property == nullptr || property->GetOffset_Internal() < 0) return {};
    return Target{property, property->ContainerPtrToValuePtr<std::uint8_t>(object)};
}

Target find_target(UObject* object, std::u16string_view name) {
    // The liveness check comes first because the search that follows reads the object's class.
    if (!is_live_object(object)) return {};
    return target_of(object, find_property_in_chain(object, name));
}

bool write_byte(const Target& t, std::uint8_t value);
bool write_float(const Target& t, double value);
bool write_pointer(const Target& t, UObject* pointer);

// Copies the bytes of T with no regard to the property's real width, so each caller first proves
// that the property is as wide as T. memcpy also spares the address any alignment demand.
template <class T>
void store(std::uint8_t* address, const T& value) {
    std::memcpy(address, &value, sizeof(T));
}

// Enum properties need their own test because they are not numeric properties in the engine's
// class tree, though they hold an integer. Bool properties are neither, so they fail here.
bool integer_property_of_size(const FProperty* property, int32 size) {
    if (property->GetElementSize() != size) return false;
    if (const auto* numeric = CastField<FNumericProperty>(property)) return numeric->IsInteger();
    return property->IsA<FEnumProperty>();
}

}  // namespace

namespace {

bool write_byte(const Target& t, std::uint8_t value) {
    // A one-byte bool property is let in beside integers and enums. Its byte is replaced as given,
    // without the masks that set_bool_property_by_name applies.
    if (!t || t.property->GetElementSize() != 1 || !(integer_property_of_size(t.property, 1) || t.property->IsA<FBoolProperty>())) return false;
    t.value[0] = value;
    return true;
}

// Takes single-precision properties only, so the value is narrowed to the nearest float. A double
// property is refused here; set_numeric_property_by_name handles both widths.
bool write_float(const Target& t, double value) {
    if (!t || !t.property->IsA<FFloatProperty>()) return false;
    store(t.value, static_cast<float>(value));
    return true;
}

// Class properties pass too, as they derive from object properties. The pointer's class is not
// compared with the class the property expects, so the caller must pass an object of a fitting
// type.
bool write_pointer(const Target& t, UObject* pointer) {
    if (!t || !t.property->IsA<FObjectProperty>() || t.property->GetElementSize() != 8) return false;
    store(t.value, pointer);
    return true;
}

}  // namespace

bool set_byte_property_by_name(UObject* object, std::u16string_view name, std::uint8_t value) {
    try {
        return write_byte(find_target(object, name), value);
    } catch (const std::exception&) {
        return false;
    }
}

bool set_bool_property_by_name(UObject* object, std::u16string_view name, bool value) {
    try {
        Target t = find_target(object, name);
        if (!t) return false;
        if (auto* b = CastField<FBoolProperty>(t.property)) {
            // The byte offset is used as an index from the value address, so it has to fall inside
            // the element.
            if (b->GetByteOffset() >= b->GetElementSize()) return false;
            std::uint8_t& byte = t.value[b->GetByteOffset()];
            // Clears the bits this bool owns, then sets its true bit, leaving flags packed in the
            // same byte alone. With both masks 0x04, a byte of 0x13 becomes 0x17 for true and
            // stays 0x13 for false. A bool with a byte to itself has field mask 0xFF and byte mask
            // 0x01, so the byte ends as exactly 1 or 0.
            byte = static_cast<std::uint8_t>((byte & ~b->GetFieldMask()) | (value ? b->GetByteMask() : 0));
            return true;
        }
        // Not a bool property: a one-byte integer or enum is still accepted and stores 1 or 0.
        if (t.property->GetElementSize() != 1 || !integer_property_of_size(t.property, 1)) return false;
        t.value[0] = value ? 1 : 0;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool set_int_property_by_name(UObject* object, std::u16string_view name, std::int32_t value) {
    try {
        Target t = find_target(object, name);
        if (!t || !integer_property_of_size(t.property, 4)) return false;
        store(t.value, value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool set_float_property_by_name(UObject* object, std::u16string_view name, double value) {
    try {
        return write_float(find_target(object, name), value);
    } catch (const std::exception&) {
        return false;
    }
}

bool set_vector_property_by_name(UObject* object, std::u16string_view name, const Vector3d& value) {
    try {
        Target t = find_target(object, name);
        if (!t || !t.property->IsA<FStructProperty>() || t.property->GetArrayDim() != 1) return false;
        // The size must match the engine's vector width, 3 doubles = 24 bytes or 3 floats = 12,
        // because the memcpy below writes that many bytes whatever the struct holds.
        if (Version::IsAtLeast(5, 0)) {
            if (t.property->GetElementSize() != 24) return false;
            const double v[3] = {value.x, value.y, value.z};
            std::memcpy(t.value, v, sizeof(v));
        } else {
            if (t.property->GetElementSize() != 12) return false;
            const float v[3] = {static_cast<float>(value.x), static_cast<float>(value.y), static_cast<float>(value.z)};
            std::memcpy(t.value, v, sizeof(v));
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool set_pointer_property_by_name(UObject* object, std::u16string_view name, UObject* pointer) {
    // Null is refused as a value, so this writer cannot clear a reference.
    if (object == nullptr || pointer == nullptr) return false;
    try {
        return write_pointer(find_target(object, name), pointer);
    } catch (const std::exception&) {
        return false;
    }
}

bool set_color_property_by_name(UObject* object, std::u16string_view name, int red, int green, int blue, int alpha) {
    try {
        Target t = find_target(object, name);
        if (!t || !t.property->IsA<FStructProperty>() || t.property->GetElementSize() != 4 || t.property->GetArrayDim() != 1) return false;
        auto byte = [](int v) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(v & 0xFF)); };
        // Packed so that a little-endian store yields the bytes blue, green, red, alpha. Red 255,
        // green 128, blue 0, alpha 255 gives 0xFFFF8000, stored as 00 80 FF FF.
        std::uint32_t packed = byte(alpha) << 24 | byte(red) << 16 | byte(green) << 8 | byte(blue);
        store(t.value, packed);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool set_numeric_property_by_name(UObject* object, std::u16string_view name, double value) {
    // NaN and infinity are refused up front, since they have no integer value for the rounding
    // further down.
    if (!std::isfinite(value)) return false;
    try {
        Target t = find_target(object, name);
        auto* numeric = CastField<FNumericProperty>(t.property);
        if (numeric == nullptr) return false;
        if (numeric->IsFloatingPoint()) {
            // The property's own setter picks the width, so float and double properties both work
            // here.
            numeric->SetFloatingPointPropertyValue(t.value, value);
            return true;
        }
        if (numeric->IsInteger()) {
            // The limit sits a little under 2^63 (about 9.223e18), which keeps llround within its
            // defined range.
            if (std::fabs(value) >= 9.2e18) return false;  // outside the 64-bit range
            // Rounds to nearest with halves away from zero: 2.5 stores 3 and -2.5 stores -3.
            numeric->SetIntPropertyValue(t.value, static_cast<std::int64_t>(std::llround(value)));
            return true;
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

bool set_text_property_by_name(UObject* object, std::u16string_view name, std::u16string_view text) {
    if (name.empty()) return false;
    try {
        Target t = find_target(object, name);
        if (!t || !t.property->IsA<FTextProperty>()) return false;
        int32 text_size = FText::StaticSize();
        // CopyCompleteValue reads element size times array length from the source, so the total
        // must equal one FText or the copy would run past the local.
        if (text_size < 1 || text_size > 48 || text_size != t.property->GetElementSize() * t.property->GetArrayDim()) return false;
        FText local(text);
        t.property->CopyCompleteValue(t.value, &local);
        FString shown = reinterpret_cast<const FText*>(t.value)->ToString();
        // A false result here comes after the copy, so it does not mean that the property kept its
        // old text.
        return shown.View() == text;
    } catch (const std::exception&) {
        return false;
    }
}

bool set_string_property(UObject* object, std::u16string_view name, std::u16string_view text) {
    try {
        FProperty* property = find_class_property_checked(object, name);
        if (property == nullptr || !property->IsA<FStrProperty>()) return false;
        FString value{std::u16string(text)};
        // The property's copy gives the object its own string storage; a raw byte copy would leave
        // it pointing at the buffer that the local frees on return.
        property->CopyCompleteValue(property->ContainerPtrToValuePtr<void>(object), &value);
        return read_string_property(object, name) == std::u16string(text);
    } catch (...) {
        return false;
    }
}

bool set_soft_object_property(UObject* object, std::u16string_view name, UObject* value, std::u16string_view path) {
    if (name.empty() || path.empty() || !is_live_object(object) || !is_live_object(value)) return false;
    try {
        void* slot = soft_object_property_value_ptr(object, name);
        if (slot == nullptr) return false;
        *static_cast<FWeakObjectPtr*>(slot) = value;
        // The path follows the 8-byte weak pointer at the start of the slot. It is stored as
        // passed, with no check that it names the same object as value.
        reinterpret_cast<FSoftObjectPath*>(static_cast<std::uint8_t*>(slot) + 8)->SetPath(path);
        return true;
    } catch (...) {
        return false;
    }
}

bool set_string_map_entry(UObject* object, std::u16string_view property_name, std::u16string_view key, std::u16string_view value) {
    if (key.empty() || value.empty()) return false;
    try {
        Target t = find_target(object, property_name);
        auto* map = CastField<FMapProperty>(t.property);
        if (map == nullptr || map->GetElementSize() != 80 || map->GetArrayDim() != 1) return false;
        FProperty* key_prop = map->GetKeyProp();
        FProperty* value_prop = map->GetValueProp();
        if (key_prop == nullptr || value_prop == nullptr || !key_prop->IsA<FStrProperty>() || !value_prop->IsA<FStrProperty>()) return false;
        // Tested before the key is looked up: a map of 256 pairs can still take a new key and
        // reach 257, after which even replacing an existing key is refused.
        if (hashed_set_count(t.value) > 256) return false;
        FString engine_key(key);
        FString engine_value(value);
        // Key and value sizes and alignments come from the map's own properties; the layout gives
        // the value's offset within a pair.
        HashedSetLayout layout = make_hashed_map_layout(key_prop->GetSize(), key_prop->GetMinAlignment(), value_prop->GetSize(),
                                                        value_prop->GetMinAlignment());
        auto hash = [key_prop](const void* k) { return key_prop->GetValueTypeHash(k); };
        auto equal = [key_prop](const void* k, const void* element) { return key_prop->Identical(element, k, 0); };
        auto construct = [key_prop, value_prop, &layout](void* element, const void* k) {
            // The element is raw memory at this point. Key and value must both be initialised
            // before anything is assigned, because copying a string into it first deals with the
            // old contents.
            key_prop->InitializeValue(element);
            key_prop->CopyCompleteValue(element, k);
            value_prop->InitializeValue(static_cast<std::uint8_t*>(element) + layout.value_offset);
        };
        void* slot = add_to_hashed_set(t.value, &engine_key, layout, hash, equal, construct);
        if (slot == nullptr) return false;
        // The slot is used as the address of the pair's value, not of its key.
        value_prop->CopyCompleteValue(slot, &engine_value);
        const auto* stored = static_cast<const FString*>(slot);
        return stored->View() == value;
    } catch (const std::exception&) {
        return false;
    }
}

bool bind_class_properties(ClassPropertyTable& table, UObject* object, std::span<const char16_t* const> names) {
    if (!is_live_object(object)) return false;
    try {
        UClass* cls = object->GetClassPrivate();
        if (cls == nullptr) return false;
        const WeakObjectHandle handle = make_weak_object_handle(cls);
        // The table is reused only if class pointer, handle and name count all agree; the handle
        // catches a new class at the address of an old one. The names themselves are not compared,
        // so each table must always be bound with the same list in the same order.
        if (cls == table.cls && handle == table.class_handle && table.properties.size() == names.size()) return true;
        table.cls = cls;
        table.class_handle = handle;
        table.properties.clear();
        // FNAME_Find looks a name up without adding it to the engine's name table. One entry is
        // pushed per name, found or null, so properties[i] always belongs to names[i].
        for (const char16_t* name : names) table.properties.push_back(cls->FindPropertyByNameInChain(FName(name, FNAME_Find)));
        return true;
    } catch (...) {  // a fault while reading the object's class
        // The class and handle may already be stored with the list half filled, so the table is
        // reset and the next bind searches afresh.
        table = {};
        return false;
    }
}

// Does no liveness check of its own: bind the table to this object first and write before the
// object can go away. A null property, from a name the class lacks, returns false.
bool write_float_property(UObject* object, FProperty* property, double value) {
    try {
        return write_float(target_of(object, property), value);
    } catch (const std::exception&) {
        return false;
    }
}

bool write_byte_property(UObject* object, FProperty* property, std::uint8_t value) {
    try {
        return write_byte(target_of(object, property), value);
    } catch (const std::exception&) {
        return false;
    }
}

// Refuses null at both ends like the writer by name, so a reference cannot be cleared through a
// bound table either.
bool write_pointer_property(UObject* object, FProperty* property, UObject* pointer) {
    if (object == nullptr || pointer == nullptr) return false;
    try {
        return write_pointer(target_of(object, property), pointer);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace VekMP
