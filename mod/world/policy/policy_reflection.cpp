/*
 * Finds engine properties and functions by name at run time, then reads, writes or calls them
 * through byte offsets into the object or into a parameter block. The access functions share one
 * order: test liveness, resolve the name through the class chain, check type or size, and touch
 * memory last. A C++ exception on the way becomes an empty, null, false or -1 result. Object
 * references are kept as pointer, slot index and serial, so a reused slot is noticed when the
 * reference is resolved. Two small caches keep lookups per class for reads and getter calls that
 * repeat.
 */
#include "mod/world/policy/policy_reflection.hpp"

#include <array>
#include <cwctype>
#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "modhost/unreal.hpp"

namespace VekMP::Policy {

using namespace RC::Unreal;

namespace {

// The property of that name in the object's class chain, for a live object; null otherwise.
// The name as a C string would give it (up to its first NUL), looked up on the caller's own text
// without a copy: a literal keeps its address, which the name table remembers.
FName find_name(std::u16string_view name) {
    // A view of length 4 holding "ab", a NUL and "c" is cut to length 2. Only the length changes,
    // so the text stays at the caller's address.
    if (const auto nul = name.find(u'\0'); nul != std::u16string_view::npos) name = name.substr(0, nul);
    // FNAME_Find looks without adding, so a text the name table has never seen comes back as None
    // instead of making a new entry.
    return name.empty() ? FName() : FName(name, FNAME_Find);
}

// Refuses a property with a negative offset or no size, so callers can go straight to value_of
// with the result. The property's type is not tested here; each caller casts or checks the size
// for itself.
FProperty* find_property(UObject* object, std::u16string_view name) {
    if (!is_live_object(object)) return nullptr;
    UClass* cls = object->GetClassPrivate();
    FProperty* property = cls != nullptr ? cls->FindPropertyByNameInChain(find_name(name)) : nullptr;
    if (property == nullptr || property->GetOffset_Internal() < 0 || property->GetSize() <= 0) return nullptr;
    return property;
}

// Object base plus byte offset: an object at 0x1000 with the property at 0x40 gives 0x1040.
// Nothing is checked, so the property must come from the object's own class chain.
std::uint8_t* value_of(UObject* object, FProperty* property) {
    return reinterpret_cast<std::uint8_t*>(object) + property->GetOffset_Internal();
}

// The function of that name with a parameter block of 1..64 bytes.
UFunction* small_function(UObject* object, std::u16string_view name) {
    if (!is_live_object(object)) return nullptr;
    UClass* cls = object->GetClassPrivate();
    UFunction* function = cls != nullptr ? cls->FindFunctionByNameInChain(find_name(name)) : nullptr;
    if (function == nullptr) return nullptr;
    const int size = function->GetParmsSize();
    // The upper bound matches the fixed 64-byte block of policy_call_bool_getter, so the two must
    // change together. Size 0 is refused because such a function has neither a parameter to fill
    // nor a return value to read.
    return size >= 1 && size <= 64 ? function : nullptr;
}

// Finds a parameter of the function, the return value included, since the engine flags that as a
// parameter too. Null when the name is unknown, spelt differently or placed outside the parameter
// block.
FProperty* function_parameter(UFunction* function, std::u16string_view name) {
    FProperty* found = nullptr;
    const FName wanted = find_name(name);
    if (wanted.IsNone()) return nullptr;  // no name of that text exists
    // The name compared first (one integer), the exact spelling only on a match.
    function->ForEachProperty([&](FProperty* p) {
        // A function's local variables are properties as well and lack CPF_Parm. FName equality
        // ignores case, so the text comparison is what rejects a name that differs only in case.
        if ((p->GetPropertyFlags() & CPF_Parm) != 0 && p->GetFName() == wanted && p->GetName() == name) {
            found = p;
            return LoopAction::Break;
        }
        return LoopAction::Continue;
    });
    if (found == nullptr) return nullptr;
    // Keeps later reads and writes inside the caller's block: with 16 parameter bytes, a value of
    // 8 bytes at offset 12 would end at 20 and is refused.
    if (found->GetOffset_Internal() < 0 || found->GetOffset_Internal() + found->GetSize() > function->GetParmsSize()) return nullptr;
    return found;
}

}  // namespace

bool is_live_instance(const UObject* object) {
    if (!is_live_object(object)) return false;
    try {
        // Default objects and archetypes are templates that new instances take their values from,
        // so they must not be treated as things placed in the world.
        return !object->HasAnyFlags(static_cast<EObjectFlags>(RF_ClassDefaultObject | RF_ArchetypeObject));
    } catch (...) {
        return false;
    }
}

bool is_live_instance_of(const UObject* object, const UClass* cls) {
    // The class is tested for liveness as well, because a caller may have kept its pointer for
    // longer than the class stayed loaded. IsA then accepts subclasses too.
    if (cls == nullptr || !is_live_instance(object) || !is_live_object(cls)) return false;
    try {
        return object->IsA(cls);
    } catch (...) {
        return false;
    }
}

UClass* find_live_class(std::u16string_view path) {
    try {
        // FindObject searches loaded objects and loads nothing, so null can simply mean that the
        // class is not loaded yet and a later call may succeed.
        UObject* found = UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, path);
        return is_live_object(found) ? static_cast<UClass*>(found) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

std::u16string object_full_name(const UObject* object) {
    if (!is_live_object(object)) return u"<invalid>";
    try {
        return object->GetFullName();
    } catch (...) {
        return u"<name-error>";
    }
}

std::u16string lowercase_object_path(const UObject* object) {
    std::u16string name = object_full_name(object);
    // "Actor /Game/Map.Door" becomes "/Game/Map.Door". The placeholders "<invalid>" and
    // "<name-error>" hold no blank, so they pass through whole and match no real path.
    if (const auto blank = name.find(u' '); blank != std::u16string::npos) name.erase(0, blank + 1);
    for (char16_t& c : name) c = static_cast<char16_t>(std::towlower(c));
    return name;
}

std::string to_utf8(std::u16string_view text) {
    std::string out;
    // One byte for each UTF-16 unit is enough for ASCII text; anything else makes the string grow
    // as needed.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low half has been used up; without this step it would be met again as a lone
            // surrogate.
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // Two bytes, with the upper bits in the lead byte: U+00E9 becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // Three bytes: U+20AC becomes E2 82 AC. The replacement character for a lone surrogate
            // takes this branch too.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Four bytes, reached only through a joined pair: U+1F600 becomes F0 9F 98 80.
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Failure leaves valid false and the serial at -1, which differs from a valid slot with serial 0,
// one that has not been given a serial yet.
ObjectSlot read_object_slot(std::int32_t index) {
    try {
        FUObjectItem* item = FUObjectArray::IndexToObject(index);
        if (item == nullptr || !item->IsValid()) return {};
        return {item->GetUObject(), item->GetSerialNumber(), true};
    } catch (...) {
        return {};
    }
}

HeldObject hold_object(UObject* object) {
    if (!is_live_object(object)) return {};
    try {
        const std::int32_t index = object->GetInternalIndex();
        ObjectSlot slot = read_object_slot(index);
        // The slot must point back to this very object; otherwise the index and serial would
        // describe something else.
        if (!slot.valid || slot.object != object) return {};
        std::int32_t serial = slot.serial;
        // Serials are handed out on demand. Without one, a later object in the same slot at the
        // same address could not be told from this one.
        if (serial == 0) serial = FUObjectArray::AllocateSerialNumber(index);
        // resolve_held refuses a serial below 1, so a reference carrying one would be of no use.
        if (serial < 1) return {};
        return {object, index, serial};
    } catch (...) {
        return {};
    }
}

// Compares the slot's pointer and serial with the held ones before the object itself is tested. If
// serial 7 was held and the slot now shows 0 or 9, the object was replaced and the result is null,
// even at the same address.
UObject* resolve_held(const HeldObject& held) {
    if (held.object == nullptr || held.index < 0 || held.serial < 1) return nullptr;
    ObjectSlot slot = read_object_slot(held.index);
    if (!slot.valid || slot.object != held.object || slot.serial != held.serial) return nullptr;
    return is_live_object(held.object) ? held.object : nullptr;
}

std::optional<bool> policy_read_bool(UObject* object, std::u16string_view name) {
    try {
        // Engine bools can be single bits sharing a byte, so the value is read through the typed
        // property, which applies its mask, and not as a raw byte.
        auto* property = CastField<FBoolProperty>(find_property(object, name));
        if (property == nullptr) return std::nullopt;
        return property->GetPropertyValue(value_of(object, property));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::uint8_t> policy_read_byte(UObject* object, std::u16string_view name) {
    try {
        FProperty* property = find_property(object, name);
        // Enum properties are accepted beside byte properties, and for both just the first byte is
        // read, which is the whole value for an enum stored in one byte.
        if (property == nullptr || !(property->IsA<FByteProperty>() || property->IsA<FEnumProperty>())) return std::nullopt;
        return *value_of(object, property);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<double> policy_read_real(UObject* object, std::u16string_view name) {
    try {
        FProperty* property = find_property(object, name);
        if (property == nullptr) return std::nullopt;
        // A float is widened to double, so 0.1f is returned as about 0.100000001. Integer
        // properties are not converted and give an empty result.
        if (auto* f = CastField<FFloatProperty>(property)) return static_cast<double>(f->GetPropertyValue(value_of(object, property)));
        if (auto* d = CastField<FDoubleProperty>(property)) return d->GetPropertyValue(value_of(object, property));
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::uint64_t> policy_read_uint64(UObject* object, std::u16string_view name) {
    try {
        // Only the unsigned 64-bit type matches; a signed or narrower integer gives an empty
        // result, not a converted value.
        auto* property = CastField<FUInt64Property>(find_property(object, name));
        if (property == nullptr) return std::nullopt;
        return property->GetPropertyValue(value_of(object, property));
    } catch (...) {
        return std::nullopt;
    }
}

UObject* policy_read_object(UObject* object, std::u16string_view name) {
    try {
        FProperty* property = find_property(object, name);
        // 8 bytes is one pointer. The test is on size and not on type, so the name has to be that
        // of an object reference.
        if (property == nullptr || property->GetSize() < 8) return nullptr;
        UObject* value = *reinterpret_cast<UObject**>(value_of(object, property));
        return is_live_object(value) ? value : nullptr;
    } catch (...) {
        return nullptr;
    }
}

std::vector<UObject*> policy_read_object_array(UObject* object, std::u16string_view name, std::int32_t limit) {
    std::vector<UObject*> out;
    try {
        FProperty* property = find_property(object, name);
        if (property == nullptr || property->GetSize() < static_cast<int32>(sizeof(FScriptArray))) return out;
        auto* array = reinterpret_cast<FScriptArray*>(value_of(object, property));
        const std::int32_t count = array->Num();
        // A count above the limit yields an empty list, not a shortened one: with limit 100, an
        // array of 101 returns nothing. Callers can't tell this from an array that is really
        // empty.
        if (count <= 0 || count > limit || array->GetData() == nullptr) return out;
        auto** items = static_cast<UObject**>(array->GetData());
        for (std::int32_t i = 0; i < count; ++i) {
            // Null, dead and template entries are left out, so positions in the result need not
            // match positions in the engine array.
            if (is_live_instance(items[i])) out.push_back(items[i]);
        }
    } catch (...) {
        // Drops what was gathered so far, so that a half-read array is not taken for a full one.
        out.clear();
    }
    return out;
}

bool policy_write_bool(UObject* object, std::u16string_view name, bool value) {
    try {
        FProperty* property = find_property(object, name);
        if (property == nullptr) return false;
        // The typed setter changes this property's own bit and leaves other flags packed into the
        // same byte alone.
        if (auto* b = CastField<FBoolProperty>(property)) {
            b->SetPropertyValue(value_of(object, property), value);
        } else {
            *value_of(object, property) = value ? 1 : 0;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool policy_write_byte(UObject* object, std::u16string_view name, std::uint8_t value) {
    try {
        FProperty* property = find_property(object, name);
        if (property == nullptr) return false;
        *value_of(object, property) = value;
        return true;
    } catch (...) {
        return false;
    }
}

// Nulls the reference in place. The object it pointed to is neither destroyed nor told about it.
bool policy_clear_pointer(UObject* object, std::u16string_view name) {
    try {
        FProperty* property = find_property(object, name);
        if (property == nullptr || property->GetSize() < 8) return false;
        *reinterpret_cast<UObject**>(value_of(object, property)) = nullptr;
        return true;
    } catch (...) {
        return false;
    }
}

bool policy_write_uint64(UObject* object, std::u16string_view name, std::uint64_t value) {
    try {
        auto* property = CastField<FUInt64Property>(find_property(object, name));
        if (property == nullptr) return false;
        property->SetPropertyValue(value_of(object, property), value);
        return true;
    } catch (...) {
        return false;
    }
}

// Returns how many entries were dropped: 0 for an array already empty, -1 on failure, so test for
// a negative value and not for zero.
std::int32_t policy_truncate_array(UObject* object, std::u16string_view name) {
    try {
        auto* property = CastField<FArrayProperty>(find_property(object, name));
        if (property == nullptr) return -1;
        auto* array = reinterpret_cast<FScriptArray*>(value_of(object, property));
        const std::int32_t count = array->Num();
        // A count outside 0..Max means that the memory does not look like an array, so it is left
        // untouched.
        if (count < 0 || count > array->Max()) return -1;
        // Only the count changes. An array with Num 5 and Max 8 ends at Num 0 and Max 8, returning
        // 5; its storage is kept and no element is destroyed.
        array->ArrayNum = 0;
        return count;
    } catch (...) {
        return -1;
    }
}

namespace {
// Gives up the storage too, unlike policy_truncate_array, which resets the count alone. An array
// that was already empty also counts as success.
bool empty_array_of(UObject* object, std::u16string_view name) {
    try {
        FProperty* property = find_property(object, name);
        if (property == nullptr || property->GetSize() < static_cast<int32>(sizeof(FScriptArray))) return false;
        auto* array = reinterpret_cast<FScriptArray*>(value_of(object, property));
        array->Empty();
        return array->Num() == 0;
    } catch (...) {
        return false;
    }
}
}  // namespace

// Pointers and names need no destructor, so releasing the storage is all emptying takes.
bool policy_empty_array(UObject* object, std::u16string_view name) { return empty_array_of(object, name); }
bool policy_empty_name_array(UObject* object, std::u16string_view name) { return empty_array_of(object, name); }

namespace {

// A bool getter of one class: its function and return value, found once while the class lives (the
// class's weak handle keeps its slot serial, so a class freed and another put in its place is a
// miss). The getters are called from the game thread only.
struct PolicyBoolGetter {
    const UClass* cls = nullptr;
    WeakObjectHandle class_handle = 0;
    // An owned copy, because the caller's view may not outlive the call while the entry does.
    std::u16string name;
    UFunction* function = nullptr;
    // Set together with function: either both are found or both are null.
    FBoolProperty* ret = nullptr;
};

// The getter of that name on the object's class (its function null when the class has none), looked
// up by name only on a miss.
const PolicyBoolGetter* policy_bool_getter_of(UObject* object, std::u16string_view name) {
    static std::array<PolicyBoolGetter, 8> cache;
    static std::size_t next = 0;
    if (!is_live_object(object)) return nullptr;
    UClass* cls = object->GetClassPrivate();
    if (cls == nullptr) return nullptr;
    const WeakObjectHandle handle = make_weak_object_handle(cls);
    for (const PolicyBoolGetter& entry : cache) {
        // Unused entries have a null cls and so can't match, since cls was checked above. The key
        // is the exact class, so a subclass gets an entry of its own.
        if (entry.cls == cls && entry.class_handle == handle && entry.name == name) return &entry;
    }
    UFunction* function = small_function(object, name);
    auto* ret = function != nullptr ? CastField<FBoolProperty>(function_parameter(function, u"ReturnValue")) : nullptr;
    // A function without a bool return value is stored as null. The miss is thereby remembered as
    // well, and the name search is not repeated for a class that lacks the getter.
    if (ret == nullptr) function = nullptr;
    PolicyBoolGetter& entry = cache[next];
    // Entries are replaced in turn: the ninth different class and name pair overwrites the first.
    // A returned pointer therefore holds good only until its entry is reused.
    next = (next + 1) % cache.size();
    entry = PolicyBoolGetter{cls, handle, std::u16string(name), function, ret};
    return &entry;
}

// A bool property of one class, found once while the class lives (kept like the getters).
struct PolicyBoolProperty {
    const UClass* cls = nullptr;
    WeakObjectHandle class_handle = 0;
    std::u16string name;
    FBoolProperty* property = nullptr;
};

}  // namespace

std::optional<bool> policy_read_kept_bool(UObject* object, std::u16string_view name) {
    static std::array<PolicyBoolProperty, 8> cache;
    static std::size_t next = 0;
    try {
        if (!is_live_object(object)) return std::nullopt;
        UClass* cls = object->GetClassPrivate();
        if (cls == nullptr) return std::nullopt;
        const WeakObjectHandle handle = make_weak_object_handle(cls);
        const PolicyBoolProperty* found = nullptr;
        for (const PolicyBoolProperty& entry : cache) {
            if (entry.cls == cls && entry.class_handle == handle && entry.name == name) {
                found = &entry;
                break;
            }
        }
        if (found == nullptr) {
            PolicyBoolProperty& entry = cache[next];
            next = (next + 1) % cache.size();
            // A null property is kept too, so a class without this bool costs one search and not
            // one per call.
            entry = PolicyBoolProperty{cls, handle, std::u16string(name), CastField<FBoolProperty>(find_property(object, name))};
            found = &entry;
        }
        if (found->property == nullptr) return std::nullopt;
        // The offset belongs to the class, so a property found through one object serves the
        // others of that class.
        return found->property->GetPropertyValue(value_of(object, found->property));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<bool> policy_call_bool_getter(UObject* object, std::u16string_view name) {
    try {
        const PolicyBoolGetter* getter = policy_bool_getter_of(object, name);
        if (getter == nullptr || getter->function == nullptr) return std::nullopt;
        // Both pointers are copied out before the call, because ProcessEvent runs game code that
        // could lead back here and replace the cache entry.
        UFunction* function = getter->function;
        FBoolProperty* ret = getter->ret;
        std::array<std::uint8_t, 64> block{};  // a small function's parameters take at most 64 bytes
        object->ProcessEvent(function, block.data());
        // ProcessEvent leaves the return value in the block at the parameter's own offset. Any
        // inputs the getter takes were passed as zero.
        return ret->GetPropertyValue(block.data() + ret->GetOffset_Internal());
    } catch (...) {
        return std::nullopt;
    }
}

bool policy_call_with_bools(UObject* object, std::u16string_view name,
                            std::initializer_list<std::pair<std::u16string_view, bool>> parameters) {
    try {
        UFunction* function = small_function(object, name);
        if (function == nullptr) return false;
        // Zero-filled, so parameters the caller does not list go in as false, 0 or null.
        std::vector<std::uint8_t> block(function->GetParmsSize(), 0);
        for (const auto& [parameter, value] : parameters) {
            auto* b = CastField<FBoolProperty>(function_parameter(function, parameter));
            // An unknown or non-bool parameter stops here, before ProcessEvent, so the function
            // never runs with part of its arguments.
            if (b == nullptr) return false;
            b->SetPropertyValue(block.data() + b->GetOffset_Internal(), value);
        }
        object->ProcessEvent(function, block.data());
        return true;
    } catch (...) {
        return false;
    }
}

// True means that the call was made, not that the actor is gone.
bool destroy_actor(UObject* actor) {
    try {
        if (!is_live_object(actor)) return false;
        // Looked up directly and not through small_function, whose minimum of one parameter byte
        // would refuse a function that takes nothing.
        UFunction* function = actor->GetFunctionByNameInChain(u"K2_DestroyActor");
        if (function == nullptr) return false;
        // The extra byte keeps the vector from being empty, so data() is a usable pointer even for
        // a parameter size of 0.
        std::vector<std::uint8_t> block(function->GetParmsSize() + 1u, 0);
        actor->ProcessEvent(function, block.data());
        return true;
    } catch (...) {
        return false;
    }
}

// Takes the actor out of play without destroying it: no collision, no ticking, not drawn. The cast
// to AActor is unchecked, so callers must pass an actor. If one step throws, the earlier ones stay
// in effect and the result is false.
bool quarantine_actor(UObject* actor) {
    try {
        if (!is_live_object(actor)) return false;
        auto* a = static_cast<AActor*>(actor);
        a->SetActorEnableCollision(false);
        a->SetActorTickEnabled(false);
        a->SetActorHiddenInGame(true);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace VekMP::Policy
