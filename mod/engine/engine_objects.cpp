/*
 * Turns engine object pointers into 64-bit handles with stored full names and back, and keeps
 * chosen objects alive through the engine's root flag. Making a handle gives the slot a serial;
 * resolving compares that serial, and the tracked form also demands the same full name, so a
 * reused slot does not pass for the old object. A cached class is accepted only while it is rooted
 * and still at the expected path. Counted pins build on these proofs: retaining proves the object,
 * sets the root flag if needed and hands out a generation, which a release must bring back to drop
 * one use.
 */
#include "mod/engine/engine_objects.hpp"

#include <limits>

namespace VekMP {

using namespace RC::Unreal;

namespace {
// One of these bits is enough for `resolve_object_handle_status` to report the object as gone.
constexpr int32 kGarbageFlags = 0x40000000 | 0x8000 | 0x10000;

// Storing index + 1 keeps a low half of 0 free for "no object", since index 0 is a real slot.
// Index 41 with serial 7 gives 0x000000070000002A.
WeakObjectHandle compose_handle(int32 index, int32 serial) {
    return (static_cast<WeakObjectHandle>(static_cast<uint32>(serial)) << 32) | static_cast<uint32>(index + 1);
}
}  // namespace

// Goes from the object's own index back to the slot and demands that the slot point at this same
// object, so a pointer whose slot now belongs to another yields 0.
WeakObjectHandle make_weak_object_handle(const UObject* object) {
    if (object == nullptr) return 0;
    try {
        int32 index = object->GetInternalIndex();
        if (index < 0) return 0;
        FUObjectItem* item = FUObjectArray::IndexToObject(index);
        if (item == nullptr || item->GetUObject() != object) return 0;
        // A handle always carries the slot's serial: without one a reused slot would name its new
        // occupant.
        int32 serial = FUObjectArray::AllocateSerialNumber(index);
        if (serial <= 0) return 0;
        return compose_handle(index, serial);
    } catch (const std::exception&) {
        return 0;
    }
}

UObject* resolve_weak_object_handle(WeakObjectHandle handle) {
    uint32 low = handle_low(handle);
    int32 serial = handle_serial(handle);
    // Both halves are needed: a low half of 0 would become index -1 below, and without a positive
    // serial the occupant cannot be told from an earlier one.
    if (low == 0 || serial <= 0) return nullptr;
    try {
        FUObjectItem* item = FUObjectArray::IndexToObject(static_cast<int32>(low - 1));
        if (item == nullptr) return nullptr;
        if (serial > 0 && item->GetSerialNumber() != serial) return nullptr;
        return item->GetUObject();
    } catch (...) {
        return nullptr;
    }
}

namespace {
// The caller has already tested liveness. The name read is not guarded here, so an engine
// exception reaches the caller, and the name is filled in even when the handle comes out 0.
ObjectRef make_ref_with_serial(UObject* object) {
    FUObjectArray::AllocateSerialNumber(object->GetInternalIndex());
    return ObjectRef{make_weak_object_handle(object), object->GetFullName()};
}
}  // namespace

ObjectRef make_object_ref(UObject* object) {
    if (!is_live_object(object)) return {};
    return make_ref_with_serial(object);
}

ObjectRef make_object_ref_if_serial(UObject* object) {
    if (!is_live_object(object)) return {};
    ObjectRef ref = make_ref_with_serial(object);
    if (handle_serial(ref.handle) == 0) return {};
    return ref;
}

ObjectRef make_object_ref_if_indexed(UObject* object) {
    if (!is_live_object(object)) return {};
    ObjectRef ref = make_ref_with_serial(object);
    // `make_weak_object_handle` gives either 0 or a handle with both halves set, so this refuses
    // the same objects as `make_object_ref_if_serial`.
    if (handle_low(ref.handle) == 0 || handle_serial(ref.handle) == 0) return {};
    return ref;
}

ObjectRef make_verified_object_ref(UObject* object) {
    if (!is_live_object(object)) return {};
    WeakObjectHandle handle = make_weak_object_handle(object);
    UObject* resolved = nullptr;
    // Resolving the fresh handle at once adds the unreachable and garbage flag tests, which
    // `is_live_object` does not make.
    if (resolve_object_handle_status(handle, resolved) != 1 || resolved != object) return {};
    try {
        return ObjectRef{handle, object->GetFullName()};
    } catch (const std::exception&) {
        return {};
    }
}

bool is_rooted_class_with_path(UObject* object, std::u16string_view path) {
    if (path.empty() || !is_live_object(object)) return false;
    try {
        UClass* class_class = UClass::StaticClass();
        if (!is_live_object(class_class) || !object->IsA(class_class)) return false;
        FUObjectItem* item = object->GetObjectItem();
        // The collector leaves rooted objects alone, so a raw class pointer can be cached while
        // this flag is set.
        if (item == nullptr || !item->IsRootSet()) return false;
        return path_from_full_name(object->GetFullName()) == path;
    } catch (const std::exception&) {
        return false;
    }
}

UClass* resolve_tracked_class(CachedClassRef& ref, std::u16string_view path) {
    // The order matters: the slot is shown to hold this pointer before the class itself is read.
    // If one test fails the cache is emptied, and the caller has to track the class again.
    if (ref.class_ptr != nullptr && handle_has_serial(ref.handle) && resolve_weak_object_handle(ref.handle) == ref.class_ptr &&
        is_rooted_class_with_path(ref.class_ptr, path)) {
        return ref.class_ptr;
    }
    ref = CachedClassRef{};
    return nullptr;
}

UClass* track_class(CachedClassRef& ref, UClass* object, std::u16string_view path) {
    if (object != nullptr && object == ref.class_ptr && resolve_tracked_class(ref, path) == object) return object;
    ref = CachedClassRef{};
    try {
        if (!is_rooted_class_with_path(object, path)) return nullptr;
        WeakObjectHandle handle = make_weak_object_handle(object);
        if (!handle_has_serial(handle)) {
            int32 index = object->GetInternalIndex();
            if (index < 0) return nullptr;
            FUObjectArray::AllocateSerialNumber(index);
            handle = make_weak_object_handle(object);
        }
        if (!handle_has_serial(handle)) return nullptr;
        ref.class_ptr = object;
        ref.handle = handle;
        // Repeats the tests on what was just stored, so a failure here also leaves the cache
        // empty.
        return resolve_tracked_class(ref, path);
    } catch (const std::exception&) {
        ref = CachedClassRef{};
        return nullptr;
    }
}

bool is_rooted_handle_of(const CachedClassRef& ref, const UObject* object) {
    // The pointers are compared before anything is read through `object`, so a stale argument is
    // not dereferenced. Unlike `resolve_tracked_class`, this leaves the cache as it is and does
    // not compare the path.
    if (object == nullptr || object != ref.class_ptr || !handle_has_serial(ref.handle)) return false;
    UObject* resolved = resolve_weak_object_handle(ref.handle);
    if (resolved != ref.class_ptr || !is_live_object(resolved)) return false;
    try {
        FUObjectItem* item = resolved->GetObjectItem();
        return item != nullptr && item->IsRootSet();
    } catch (const std::exception&) {
        return false;
    }
}

// Pins made here are not counted: one `unpin_object_from_root_set` clears the flag however often
// the object was pinned. Counted pins go through `retain_rooted_object`.
UObject* pin_object_in_root_set(UObject* object) {
    if (!is_live_object(object)) return nullptr;
    try {
        FUObjectItem* item = object->GetObjectItem();
        if (!item->IsRootSet()) item->SetRootSet();
        return object;
    } catch (const std::exception&) {
        return nullptr;
    }
}

void unpin_object_from_root_set(UObject*& slot) {
    UObject* object = slot;
    // The caller's pointer is emptied before the engine is touched, so it is gone even when
    // reading a stale object throws.
    slot = nullptr;
    if (object == nullptr) return;
    try {
        FUObjectItem* item = object->GetObjectItem();
        // A slot that now holds another object keeps that object's root flag.
        if (item != nullptr && item->GetUObject() == object && item->IsRootSet()) item->UnsetRootSet();
    } catch (...) {
    }
}

// Keeps one entry per slot, with one generation shared by all uses of it. In an empty registry the
// first retain gives generation 1 and use count 1; retaining the same object again gives
// generation 1 and use count 2, so two releases are needed.
std::uint64_t retain_rooted_object(RootedObjectRegistry& registry, UObject* object) {
    ObjectRef ref = make_verified_object_ref(object);
    if (ref.handle == 0) return 0;
    UObject* proved = nullptr;
    if (resolve_tracked_object(ref, proved) != 1 || proved != object) return 0;
    std::uint32_t key = handle_low(ref.handle);
    auto existing = registry.entries.find(key);
    if (existing != registry.entries.end()) {
        UObject* owner = nullptr;
        ObjectRef entry_ref{existing->second.handle, existing->second.full_name};
        const int status = resolve_tracked_object(entry_ref, owner);
        if (status == 2) {
            // The leased object is gone and its slot holds another one: the old leases name nothing.
            registry.entries.erase(existing);
            existing = registry.entries.end();
        } else if (status != 1 || owner != object) {
            // The existing entry could not be proved to be this object's, so it is neither dropped
            // nor shared.
            return 0;
        }
    }
    bool set_here = false;
    bool had_entry = existing != registry.entries.end();
    try {
        FUObjectItem* item = object->GetObjectItem();
        // `set_here` records whether this call changed the flag. An object that something else had
        // rooted keeps its flag after the last release.
        if (!item->IsRootSet()) {
            item->SetRootSet();
            set_here = true;
        }
        if (!item->IsRootSet()) throw std::runtime_error("root flag did not stick");
        std::uint64_t generation;
        if (had_entry) {
            RootedObjectEntry& entry = existing->second;
            if (entry.use_count == std::numeric_limits<std::uint64_t>::max()) throw std::overflow_error("use count exhausted");
            ++entry.use_count;
            // The flag was lost while the entry existed and has just been set again, so the last
            // release now has to clear it.
            if (set_here) entry.rooted_by_mod = true;
            generation = entry.generation;
        } else {
            if (registry.last_generation == std::numeric_limits<std::uint64_t>::max()) throw std::overflow_error("generations exhausted");
            generation = registry.last_generation + 1;
            registry.entries.emplace(key, RootedObjectEntry{ref.handle, ref.full_name, generation, 1, set_here});
            // Moved on only after the insertion succeeded, so a throwing insertion uses up no
            // generation.
            registry.last_generation = generation;
        }
        return generation;
    } catch (const std::exception&) {
        // Takes back only a flag set by this call for an object without an entry; with an entry,
        // earlier uses still rely on it. The object is proved again before its flag is written.
        if (set_here && !had_entry) {
            UObject* still = nullptr;
            if (resolve_tracked_object(ref, still) == 1 && still == object) {
                try {
                    object->GetObjectItem()->UnsetRootSet();
                } catch (const std::exception&) {
                }
            }
        }
        return 0;
    }
}

void release_rooted_object(RootedObjectRegistry& registry, const ObjectRef& ref, std::uint64_t generation) {
    auto it = registry.entries.find(handle_low(ref.handle));
    // A late release does nothing: if the slot was reused and its entry replaced, generation 3 no
    // longer matches the new entry's 4.
    if (it == registry.entries.end() || generation == 0 || it->second.generation != generation) return;
    if (it->second.use_count >= 2) {
        --it->second.use_count;
        return;
    }
    // The entry leaves the registry first, so the pin is forgotten whatever the engine calls below
    // do.
    RootedObjectEntry entry = std::move(it->second);
    registry.entries.erase(it);
    if (!entry.rooted_by_mod) return;
    UObject* object = nullptr;
    if (resolve_tracked_object(ObjectRef{entry.handle, entry.full_name}, object) != 1) return;
    try {
        object->GetObjectItem()->UnsetRootSet();
    } catch (...) {
    }
}

std::u16string full_name_or_none(const UObject* object) {
    if (!is_live_object(object)) return u"none";
    try {
        return object->GetFullName();
    } catch (const std::exception&) {
        return u"none";
    }
}

// Drops the class part: "Class /Script/Engine.Pawn" gives "/Script/Engine.Pawn". Text without a
// blank, or with nothing after it, comes back whole.
std::u16string path_from_full_name(std::u16string_view full_name) {
    auto blank = full_name.find(u' ');
    if (blank == std::u16string_view::npos || blank + 1 >= full_name.size()) return std::u16string(full_name);
    return std::u16string(full_name.substr(blank + 1));
}

int resolve_object_handle_status(WeakObjectHandle handle, UObject*& out) {
    out = nullptr;
    std::uint32_t low = handle_low(handle);
    std::int32_t serial = handle_serial(handle);
    // The largest low half allowed, 0x80000000, stands for index 0x7FFFFFFF, so the cast to int32
    // below cannot turn negative.
    if (serial < 0 || low > 0x80000000u) return 0;
    if (low == 0 || serial == 0) return 2;  // a handle without a serial names nothing for sure
    try {
        FUObjectItem* item = FUObjectArray::IndexToObject(static_cast<int32>(low - 1));
        if (item == nullptr || item->GetUObject() == nullptr) return 2;
        if (serial > 0 && item->GetSerialNumber() != serial) return 2;
        if (!item->IsValid(false) || item->IsUnreachable()) return 2;
        UObject* object = item->GetUObject();
        if (object->HasAnyFlags(static_cast<EObjectFlags>(kGarbageFlags))) return 2;
        out = object;
        return 1;
    } catch (...) {
        // The object's state is unknown here, which differs from gone: `retain_rooted_object`
        // drops an entry only on a definite 2.
        return 0;
    }
}

int resolve_tracked_object(const ObjectRef& ref, UObject*& out) {
    out = nullptr;
    try {
        UObject* object = nullptr;
        int status = resolve_object_handle_status(ref.handle, object);
        if (status != 1) return status;
        if (!is_live_object(object) || object->GetFullName() != ref.full_name) return 2;
        out = object;
        return 1;
    } catch (const std::exception&) {
        out = nullptr;
        return 0;
    }
}

}  // namespace VekMP
