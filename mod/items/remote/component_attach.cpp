/*
 * Attaches components through reflected engine calls and sets up their bounds, reporting an
 * attachment by what the engine holds afterwards.
 */
#include "mod/items/remote/component_attach.hpp"

#include "mod/engine/engine_checked_call.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

bool attach_component_to(RC::Unreal::UObject* component, RC::Unreal::UObject* parent, std::u16string_view socket, AttachRule rule) {
    if (!is_live_object(component) || !is_live_object(parent)) return false;
    try {
        auto call = engine_detail::Call::open(component, u"K2_AttachToComponent", 1, 256);
        if (!call) return false;
        const auto r = static_cast<std::uint8_t>(rule);
        // The chain stops at the first parameter that cannot be filled, and then the call is not
        // run. One rule serves location, rotation and scale; an empty socket is sent as the name
        // "None".
        const bool filled = call->put_object(u"Parent", parent) && call->put_name(u"SocketName", socket.empty() ? u"None" : socket) &&
                            call->put_value(u"LocationRule", r) && call->put_value(u"RotationRule", r) && call->put_value(u"ScaleRule", r) &&
                            call->put_bool(u"bWeldSimulatedBodies", false);
        if (!filled || !call->run()) return false;
        // That the call ran does not prove the attachment, so the parent is read back.
        return read_object_property(component, u"AttachParent") == parent;
    } catch (...) {
        return false;
    }
}

// Both properties are written before "UpdateBounds" so that the new bounds take them into account.
// Results are not reported: a failed write does not stop the later steps.
void refresh_component_bounds(RC::Unreal::UObject* component, std::u16string_view render_call) {
    if (!is_live_object(component)) return;
    set_bool_property_by_name(component, u"bUseAttachParentBound", true);
    set_float_property_by_name(component, u"BoundsScale", 2.0);
    call_ufunction_without_params(component, u"UpdateBounds");
    call_ufunction_without_params(component, render_call);
}

}  // namespace VekMP
