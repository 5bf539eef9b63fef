/*
 * Tests engine objects against the host's object array and converts them to 64-bit handles and
 * back. Making a handle, reading a name and the actor test begin with is_live, so a dead object
 * ends them early. resolve_handle goes the other way, from array slot to object, and applies
 * is_live last.
 */
#include "mod/base/object_access.hpp"

#include "modhost/unreal.hpp"

namespace VekMP::ObjectAccess {

using namespace RC::Unreal;

bool is_live(const UObject* object) {
    if (object == nullptr) return false;
    try {
        const FUObjectItem* item = object->GetObjectItem();
        // The slot must point back at this very object, so a slot that now holds something else
        // counts as not live.
        if (item == nullptr || item->Object != object || !item->IsValid()) return false;
        return !object->HasAnyFlags(RF_BeginDestroyed | RF_FinishDestroyed | RF_MirroredGarbage);
    } catch (...) {
        return false;
    }
}

std::uint64_t make_handle(const UObject* object) {
    if (!is_live(object)) return 0;
    try {
        const int32 index = object->GetInternalIndex();
        if (index < 0) return 0;
        const int32 serial = FUObjectArray::AllocateSerialNumber(index);
        if (serial <= 0) return 0;
        // Index 5 with serial 3 gives 0x0000000300000005. The serial is at least 1 here, so a
        // valid handle cannot be mistaken for the failure value 0.
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(serial)) << 32) | static_cast<std::uint32_t>(index);
    } catch (...) {
        return 0;
    }
}

UObject* resolve_handle(std::uint64_t handle) {
    if (handle == 0) return nullptr;
    try {
        const auto index = static_cast<int32>(handle & 0xFFFFFFFFu);
        const auto serial = static_cast<int32>(handle >> 32);
        FUObjectItem* item = FUObjectArray::IndexToObject(index);
        if (item == nullptr || item->Object == nullptr) return nullptr;
        // A different serial means the slot no longer belongs to the object the handle was made
        // for.
        if (serial != 0 && item->GetSerialNumber() != serial) return nullptr;
        UObject* object = item->GetUObject();
        return is_live(object) ? object : nullptr;
    } catch (...) {
        return nullptr;
    }
}

std::u16string full_name(const UObject* object) {
    if (!is_live(object)) return {};
    try {
        return object->GetFullName();
    } catch (...) {
        return {};
    }
}

bool is_actor(const UObject* object) {
    if (!is_live(object)) return false;
    try {
        UClass* actor_class = AActor::StaticClass();
        return actor_class != nullptr && object->IsA(actor_class);
    } catch (...) {
        return false;
    }
}

bool handle_matches_name(const UObject* object, std::uint64_t handle, std::u16string_view expected) {
    // A dead handle resolves to null, so without the null test it would match a null object.
    if (object == nullptr || resolve_handle(handle) != object) return false;
    return full_name(object) == expected;
}

std::u16string ascii_lower(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return out;
}

}  // namespace VekMP::ObjectAccess
