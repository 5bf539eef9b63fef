/*
 * Turns stored references, paths and actors into live engine objects or plain values, and object
 * identities back into a handle and name. Engine lookups that may throw are caught where they are
 * made, and a failure becomes null, false, an empty text or a placeholder. The weak-reference
 * functions build on each other: one resolves the handle and compares the name, and the others add
 * a null test or a liveness test.
 */
#include "mod/engine/engine_object_refs.hpp"

#include <cmath>
#include <cstring>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_world_call.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

// Only result 1 counts as resolved; any other result gives null, even if an object was filled in.
UObject* resolve_tracked_object_or_null(const ObjectRef& ref) {
    UObject* object = nullptr;
    return resolve_tracked_object(ref, object) == 1 ? object : nullptr;
}

// Both 32-bit halves of the handle must be nonzero and a name must be recorded. The resolved
// object must then match that name as well, so the handle alone is not enough.
UObject* resolve_weak_object_path_member(const ObjectRef& ref) {
    if ((ref.handle >> 32) == 0 || handle_low(ref.handle) == 0 || ref.full_name.empty()) return nullptr;
    UObject* object = resolve_weak_object_handle(ref.handle);
    return object_handle_matches_name(object, ref.handle, ref.full_name) ? object : nullptr;
}

UObject* resolve_weak_object_path_entry(const ObjectRef* ref) { return ref != nullptr ? resolve_weak_object_path_member(*ref) : nullptr; }

UObject* resolve_weak_object_path_ref(const ObjectRef& ref) {
    UObject* object = resolve_weak_object_path_member(ref);
    return is_live_object(object) ? object : nullptr;
}

UObject* live_world_of(UObject* object) {
    if (!is_live_object(object)) return nullptr;
    try {
        UObject* world = object->GetWorld();
        return is_live_object(world) ? world : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// `out` is written before the finite test, so use it only when the result is true.
bool get_actor_location_finite(UObject* actor, Vector3d& out) {
    if (actor == nullptr) return false;
    try {
        WorldCall call;
        const bool wide = Version::IsAtLeast(5, 0);
        if (!call.prepare(actor, u"K2_GetActorLocation", 128)) return false;
        // The vector is three doubles (24 bytes) from engine 5.0 on and three floats (12 bytes)
        // before, so the expected size and the reads below must use the same `wide` choice.
        FProperty* ret = call.param(u"ReturnValue", wide ? 24 : 12);
        if (ret == nullptr || !call.run()) return false;
        double v[3];
        for (int i = 0; i < 3; ++i) {
            if (wide) {
                std::memcpy(&v[i], call.at(ret) + 8 * i, 8);
            } else {
                float f;
                std::memcpy(&f, call.at(ret) + 4 * i, 4);
                v[i] = f;
            }
        }
        out = {v[0], v[1], v[2]};
        return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
    } catch (...) {
        return false;
    }
}

UObject* find_class_default_object(std::u16string_view class_path) {
    try {
        UObject* found = UObjectGlobals::FindObject(nullptr, nullptr, class_path);
        // The path may name an object that is not a class, so the type is checked before the cast.
        if (!is_live_object(found) || !found->IsA<UClass>()) return nullptr;
        UObject* defaults = static_cast<UClass*>(found)->GetClassDefaultObject();
        return is_live_object(defaults) ? defaults : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// Compares only the immediate outer; an object nested two levels down gives false.
bool is_direct_outer_of(UObject* object, UObject* outer) {
    if (!is_live_object(object) || !is_live_object(outer)) return false;
    try {
        return object->GetOuterPrivate() == outer;
    } catch (...) {
        return false;
    }
}

// Empty text means the object is not live; the placeholder means it is live but reading its name
// threw.
std::u16string object_full_name_or_placeholder(UObject* object) {
    if (!is_live_object(object)) return {};
    try {
        return object->GetFullName();
    } catch (...) {
        return u"<name-read-failed>";
    }
}

// A name that already starts with /Game/ is complete and the folder is ignored. Otherwise the two
// are joined with one slash if the folder lacks it: "/Game/A" and "B" give "/Game/A/B". If either
// is empty, the result is empty.
std::u16string normalize_identity_asset_path(std::u16string_view folder, std::u16string_view name) {
    if (name.substr(0, 6) == u"/Game/") return normalize_game_object_path(std::u16string(name));
    if (folder.empty() || name.empty()) return {};
    std::u16string joined(folder);
    if (joined.back() != u'/') joined += u'/';
    joined += name;
    return normalize_game_object_path(joined);
}

// Handle and name are set together or not at all. Both are cleared first, so an object that is not
// live leaves no values from an earlier use.
void describe_object_identity(RC::Unreal::UObject* object, WeakObjectHandle& handle, std::u16string& full_name) {
    handle = 0;
    full_name.clear();
    if (!is_live_object(object)) return;
    try {
        handle = make_weak_object_handle(object);
        full_name = object->GetFullName();
    } catch (...) {
        handle = 0;
        full_name.clear();
    }
    // One half without the other is no usable identity, as resolve_weak_object_path_member needs
    // both.
    if (handle == 0 || full_name.empty()) {
        handle = 0;
        full_name.clear();
    }
}

}  // namespace VekMP
