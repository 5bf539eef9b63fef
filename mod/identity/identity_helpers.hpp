// Small helpers of the identity, monster and presentation code: naming and resolving engine
// objects, single-property reads and clears, numeric event arguments, component deactivation,
// mesh asset lookup, the nocked arrow slot reset and the local mount pairing cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mod/engine/engine_objects.hpp"
#include "mod/items/nocked_arrow.hpp"
#include "protocol/script_value.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// The actor that a remembered reference still names in the world (any world when null).
RC::Unreal::UObject* find_actor_by_reference(RC::Unreal::UObject* world, WeakObjectHandle handle, std::u16string_view full_name);
std::optional<bool> read_property_text_safe(RC::Unreal::UObject* object, std::u16string_view name);
// A finite double argument, or a 64-bit integer one as a double.
std::optional<double> event_arg_number(const ScriptValueList& arguments, std::size_t index);
// Sets an 8-byte object reference property found through the class chain to null.
bool clear_object_reference_property(RC::Unreal::UObject* object, std::u16string_view name);

// By full object path, else a "SkeletalMesh" by short name; returned as found.
RC::Unreal::UObject* find_skeletal_mesh_asset(std::u16string_view full_path, std::u16string_view short_name);

// Hides the nocked arrow and resets its slot; the status is the given text, else "hidden".
void reset_remote_presentation_slot(NockedArrowSlot& slot, const char16_t* status);

// The local rider/mount pairing: state 0 none, 1 on foot, 2 riding, 3 switching, with the rider,
// the possessed pawn and the controller.
struct MountPairState {
    std::uint32_t state = 0;
    WeakObjectHandle rider = 0;
    WeakObjectHandle pawn = 0;
    WeakObjectHandle controller = 0;
};
// The mod object's cache of the local rider/mount pairing, filled by the mount tracking.
struct LocalMountPairCache {
    ObjectRef cached_pawn;
    WeakObjectHandle rider = 0;
    WeakObjectHandle mount = 0;
    WeakObjectHandle controller = 0;
    std::u16string rider_path;
    std::u16string mount_path;
    std::u16string controller_path;
    MountPairState last;
    bool last_valid = false;
    std::uint32_t reads = 0;
    std::uint32_t transitions = 0;
    std::uint64_t paired_ms = 0;
    std::uint64_t last_read_ms = 0;
};
// The last pairing the cache holds; empty while mount tracking is off.
MountPairState read_local_mount_pair_state(const LocalMountPairCache& cache);
// The pairing's controller for the cached local pawn while it is paired, else the pawn's
// "Controller".
RC::Unreal::UObject* controller_of_pawn_or_mount(RC::Unreal::UObject* pawn, const LocalMountPairCache& cache);
void reset_local_mount_tracking(LocalMountPairCache& cache);

}  // namespace VekMP
