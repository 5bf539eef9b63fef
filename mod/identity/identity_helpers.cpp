/*
 * Wraps engine object access so that a dead object or a thrown exception comes back as false, null
 * or an empty optional in the functions that guard for it. Objects are remembered as a weak handle
 * plus full name, and an actor is found again from that pair. The rest reads or clears single
 * properties, turns script arguments into numbers, resets the nocked arrow slot and answers from
 * the caller's mount pairing cache. No state is held here: slot and cache belong to the caller.
 */
#include "mod/identity/identity_helpers.hpp"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

// Use the outputs only when this returns true: a zero handle or an empty name makes it false, and
// an exception halfway clears both.
bool object_name_and_id(UObject* object, WeakObjectHandle& handle, std::u16string& full_name) {
    handle = 0;
    full_name.clear();
    try {
        if (!is_live_object(object)) return false;
        handle = make_weak_object_handle(object);
        full_name = object->GetFullName();
    } catch (...) {
        handle = 0;
        full_name.clear();
    }
    return handle != 0 && !full_name.empty();
}

UObject* find_actor_by_reference(UObject* world, WeakObjectHandle handle, std::u16string_view full_name) {
    return resolve_live_actor_in_world(world, handle, full_name);
}

std::optional<bool> read_property_text_safe(UObject* object, std::u16string_view name) {
    if (!is_live_object(object)) return std::nullopt;
    try {
        return read_bool_property_value(object, name);
    } catch (...) {
        return std::nullopt;
    }
}

// NaN and infinity give no value. Integers beyond 2^53 are rounded on the way to double, so
// 9007199254740993 becomes 9007199254740992.
std::optional<double> event_arg_number(const ScriptValueList& arguments, std::size_t index) {
    if (index >= arguments.size()) return std::nullopt;
    if (const auto* d = std::get_if<double>(&arguments[index])) return std::isfinite(*d) ? std::optional<double>(*d) : std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&arguments[index])) return static_cast<double>(*i);
    return std::nullopt;
}

bool clear_object_reference_property(UObject* object, std::u16string_view name) {
    if (!is_live_object(object)) return false;
    try {
        FProperty* property = find_property_in_chain(object, name);
        // The memset below writes exactly eight bytes, so a property of another size would be cut
        // short or spill into its neighbour.
        if (property == nullptr || property->GetSize() != 8) return false;
        if (!property_fits_in_buffer(property, object->GetClassPrivate()->GetPropertiesSize())) return false;
        std::memset(reinterpret_cast<std::uint8_t*>(object) + property->GetOffset_Internal(), 0, 8);
        return true;
    } catch (...) {
        return false;
    }
}

bool deactivate_component(UObject* component) {
    return is_live_object(component) && call_ufunction_without_params(component, u"Deactivate");
}

UObject* find_skeletal_mesh_asset(std::u16string_view full_path, std::u16string_view short_name) {
    try {
        if (UObject* found = UObjectGlobals::FindObject(nullptr, nullptr, full_path)) return found;
        return UObjectGlobals::FindObject(std::u16string_view(u"SkeletalMesh"), short_name);
    } catch (...) {
        return nullptr;
    }
}

void reset_remote_presentation_slot(NockedArrowSlot& slot, const char16_t* status) {
    set_component_visible(static_cast<UObject*>(slot.visual_component), false);
    // Counts a change from shown to hidden; resetting a slot that is already hidden leaves the
    // count alone.
    if (slot.visible) ++slot.transitions;
    slot.visible = false;
    slot.bound_generation = 0;
    slot.bound_ms = 0;
    slot.status = status != nullptr ? status : u"hidden";
}

MountPairState read_local_mount_pair_state(const LocalMountPairCache& cache) {
    return cache.last_valid ? cache.last : MountPairState{};
}

UObject* controller_of_pawn_or_mount(UObject* pawn, const LocalMountPairCache& cache) {
    // The handle must still resolve to this very pawn, so a pairing remembered for an earlier pawn
    // does not supply the controller.
    const bool cached_pawn = pawn != nullptr && cache.cached_pawn.handle != 0 &&
                             resolve_weak_object_handle(cache.cached_pawn.handle) == pawn;
    if (cached_pawn && read_local_mount_pair_state(cache).state != 0) return resolve_weak_object_handle(cache.controller);
    return read_object_property(pawn, u"Controller");
}

void reset_local_mount_tracking(LocalMountPairCache& cache) { cache = LocalMountPairCache{}; }

}  // namespace VekMP
