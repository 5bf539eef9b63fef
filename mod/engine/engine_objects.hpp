// Engine object handles and liveness: weak handles (index and serial), references proved again by
// handle and full name, cached rooted classes, root-set pins and a reference-counted pin registry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "modhost/unreal.hpp"

namespace VekMP {

// Low half: object index + 1 (0 = no object). High half: the slot's serial number as signed 32-bit
// (0 = no serial). `make_weak_object_handle` always gives the slot a serial; a handle without one
// resolves to nothing, since the slot may hold another object by now.
using WeakObjectHandle = std::uint64_t;

constexpr std::uint32_t handle_low(WeakObjectHandle h) { return static_cast<std::uint32_t>(h & 0xFFFFFFFFu); }
constexpr std::int32_t handle_serial(WeakObjectHandle h) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(h >> 32)); }
constexpr bool handle_has_serial(WeakObjectHandle h) { return handle_low(h) != 0 && handle_serial(h) > 0; }

struct ObjectRef {
    WeakObjectHandle handle = 0;
    std::u16string full_name;
    bool empty() const { return handle == 0 && full_name.empty(); }
};

struct CachedClassRef {
    RC::Unreal::UClass* class_ptr = nullptr;
    WeakObjectHandle handle = 0;
};

struct RootedObjectEntry {
    WeakObjectHandle handle = 0;
    std::u16string full_name;
    std::uint64_t generation = 0;
    std::uint64_t use_count = 0;
    bool rooted_by_mod = false;
};

struct RootedObjectRegistry {
    std::unordered_map<std::uint32_t, RootedObjectEntry> entries;  // by handle low half
    std::uint64_t last_generation = 0;
};

// True only for an object that still occupies its slot, is valid and reachable and is not being
// destroyed. Null, stale and foreign pointers are not live; a fault while probing reads as false.
// Inline: it runs on every engine read of the game thread. In the engine it is a read of the
// object's index (a stale pointer faults there), two loads to its slot and two flag tests (a few
// nanoseconds); the stand-in adds its address check, mostly a cache hit. Always inlined: about
// fifty calls a remote player and tick, where a call's own entry and exit cost a third of the check.
[[gnu::always_inline]] inline bool is_live_object(const RC::Unreal::UObject* object) {
    if (object == nullptr) return false;
    try {
        RC::Unreal::FUObjectItem* item = object->GetObjectItem();
        if (item == nullptr || item->GetUObject() != object || !item->IsValid(false)) return false;
        return !object->HasAnyFlags(RC::Unreal::RF_BeginDestroyed | RC::Unreal::RF_FinishDestroyed);
    } catch (...) {  // a fault while probing a stale or foreign pointer
        return false;
    }
}

WeakObjectHandle make_weak_object_handle(const RC::Unreal::UObject* object);
// The slot's object (not tested for liveness) when its serial matches, or null.
RC::Unreal::UObject* resolve_weak_object_handle(WeakObjectHandle handle);

ObjectRef make_object_ref(RC::Unreal::UObject* object);
ObjectRef make_object_ref_if_serial(RC::Unreal::UObject* object);
ObjectRef make_object_ref_if_indexed(RC::Unreal::UObject* object);
ObjectRef make_verified_object_ref(RC::Unreal::UObject* object);

bool is_rooted_class_with_path(RC::Unreal::UObject* object, std::u16string_view path);
RC::Unreal::UClass* track_class(CachedClassRef& ref, RC::Unreal::UClass* object, std::u16string_view path);
RC::Unreal::UClass* resolve_tracked_class(CachedClassRef& ref, std::u16string_view path);
bool is_rooted_handle_of(const CachedClassRef& ref, const RC::Unreal::UObject* object);

RC::Unreal::UObject* pin_object_in_root_set(RC::Unreal::UObject* object);
void unpin_object_from_root_set(RC::Unreal::UObject*& slot);
template <class T>
void unpin_object_from_root_set(T*& slot) {
    RC::Unreal::UObject* object = slot;
    slot = nullptr;
    unpin_object_from_root_set(object);
}

// Generation of the pin (never 0 on success), 0 when the object could not be retained.
std::uint64_t retain_rooted_object(RootedObjectRegistry& registry, RC::Unreal::UObject* object);
void release_rooted_object(RootedObjectRegistry& registry, const ObjectRef& ref, std::uint64_t generation);

std::u16string full_name_or_none(const RC::Unreal::UObject* object);
std::u16string path_from_full_name(std::u16string_view full_name);

// 1 (valid, object written), 2 (gone, serial mismatch, not valid, unreachable, garbage or being
// destroyed), 0 (malformed handle or a host exception).
int resolve_object_handle_status(WeakObjectHandle handle, RC::Unreal::UObject*& out);
// 1 when the handle names a live object whose full name is still the stored one, 2 when it is
// gone or renamed, other handle results passed on, 0 on an exception.
int resolve_tracked_object(const ObjectRef& ref, RC::Unreal::UObject*& out);

}  // namespace VekMP
