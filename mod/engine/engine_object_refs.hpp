#pragma once
// Object reference helpers of the mod subsystems: stored references
// turned back into live objects, and small engine-object queries (finite actor location, class
// defaults, immediate outer, property ranges, names for logs, identity asset paths, the local time
// of a server time stamp).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_wrappers.hpp"

namespace RC::Unreal {
class UObject;
class FProperty;
}

namespace VekMP {

// The object when `resolve_tracked_object` gives 1, else null.
RC::Unreal::UObject* resolve_tracked_object_or_null(const ObjectRef& ref);
// The object only when the handle carries a serial and an index, it resolves to a live object and
// that object's full name is the stored (non-empty) one. The three forms behave the same; the
// last tests liveness once more before returning.
RC::Unreal::UObject* resolve_weak_object_path_member(const ObjectRef& ref);
RC::Unreal::UObject* resolve_weak_object_path_entry(const ObjectRef* ref);
RC::Unreal::UObject* resolve_weak_object_path_ref(const ObjectRef& ref);

// Handle and full name of a live object; both cleared when either comes out empty.
void describe_object_identity(RC::Unreal::UObject* object, WeakObjectHandle& handle, std::u16string& full_name);

// The live world of a live object, else null.
RC::Unreal::UObject* live_world_of(RC::Unreal::UObject* object);
// The actor's location as the engine returns it; true only when all three parts are finite.
bool get_actor_location_finite(RC::Unreal::UObject* actor, Vector3d& out);
// The class default object of the class with that path, or null.
RC::Unreal::UObject* find_class_default_object(std::u16string_view class_path);
// True when both are live and `outer` is the object's immediate outer.
bool is_direct_outer_of(RC::Unreal::UObject* object, RC::Unreal::UObject* outer);
// Full name of a live object, "<name-read-failed>" when reading it fails, empty for null or dead.
std::u16string object_full_name_or_placeholder(RC::Unreal::UObject* object);
// "/Game/..." names pass alone; else folder + "/" + name; both normalised. Empty when incomplete.
std::u16string normalize_identity_asset_path(std::u16string_view folder, std::u16string_view name);

// Local time (ms) of a server time stamp, or the fallback when the clock offset is unknown, the
// stamp is 0 or the result lies outside [fallback - max(age, 100), fallback + 250].
struct PacketTimeContext {
    bool clock_known = false;
    double clock_offset_ms = 0;  // local minus server
    std::uint64_t server_time_ms = 0;
    std::uint64_t fallback_ms = 0;
};
// Inline, so the session handlers (which link no engine code) can run it.
inline std::uint64_t estimate_packet_local_time(const PacketTimeContext& c, std::uint32_t max_age_ms) {
    if (!c.clock_known || c.server_time_ms == 0) return c.fallback_ms;
    const double local = static_cast<double>(c.server_time_ms) + c.clock_offset_ms;
    if (!std::isfinite(local)) return c.fallback_ms;
    const double age = std::max<double>(max_age_ms, 100.0);
    const double fallback = static_cast<double>(c.fallback_ms);
    if (local < std::max(fallback - age, 0.0) || local > fallback + 250.0) return c.fallback_ms;
    return static_cast<std::uint64_t>(local);
}

}  // namespace VekMP
