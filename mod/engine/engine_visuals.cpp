/*
 * Switches components to purely visual use, ties layered meshes to a leader, shows proxy meshes
 * and reads socket positions, through script functions and properties found by name. One shared
 * VisualServices object holds optional callbacks; the helpers test a callback before using it and
 * otherwise take a fallback. Results of the single property writes are ignored, so the mesh
 * helpers judge success by the leader pose call or by reading visibility back.
 */
#include "mod/engine/engine_visuals.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {
// The function-local static is built on first use, so it exists even if another file's static
// initialiser sets the services. Later reads and writes are not locked.
VisualServices& services() {
    static VisualServices s;
    return s;
}
void tick_enabled(UObject* component, bool enabled, std::u16string_view label) {
    if (services().set_component_tick_enabled) {
        services().set_component_tick_enabled(component, enabled, label);
    } else {
        call_ufunction_with_bool_params(component, u"SetComponentTickEnabled", u"bEnabled", enabled);
    }
}
}  // namespace

// Replaces the three callbacks together: one left unset in the new value goes back to its
// fallback, even if it was set before.
void set_visual_services(VisualServices s) { services() = std::move(s); }

void make_component_visual_only(UObject* component, std::u16string_view label) {
    if (!is_live_object(component)) return;
    call_ufunction_with_byte_param(component, u"SetCollisionEnabled", u"NewType", 0);
    call_ufunction_with_bool_params(component, u"SetGenerateOverlapEvents", u"bInGenerateOverlapEvents", false);
    tick_enabled(component, false, label);
    // The call results above are ignored, so the same switches are also written as properties and
    // can take effect where a function call failed.
    set_bool_property_by_name(component, u"bGenerateOverlapEvents", false);
    set_bool_property_by_name(component, u"BodyInstance.bGenerateOverlapEvents", false);
    set_bool_property_by_name(component, u"BodyInstance.bSimulatePhysics", false);
    set_byte_property_by_name(component, u"BodyInstance.CollisionEnabled", 0);
    set_byte_property_by_name(component, u"CollisionEnabled", 0);
    // Either owner filter would make visibility depend on whether the viewer owns the component,
    // so both are cleared.
    set_bool_property_by_name(component, u"bOwnerNoSee", false);
    set_bool_property_by_name(component, u"bOnlyOwnerSee", false);
    set_bool_property_by_name(component, u"bRenderInMainPass", true);
    set_bool_property_by_name(component, u"bRenderInDepthPass", true);
}

std::optional<Vector3d> get_socket_location(UObject* component, std::u16string_view socket) {
    if (socket.empty() || !is_live_object(component)) return std::nullopt;
    try {
        UFunction* function = component->GetFunctionByNameInChain(u"GetSocketLocation");
        if (function == nullptr) return std::nullopt;
        int32 size = function->GetParmsSize();
        if (size < 1 || size > 128) return std::nullopt;
        std::vector<std::uint8_t> block(static_cast<std::size_t>(size), 0);
        // FNAME_Add enters the socket name in the name table if it is new, whereas the fixed
        // parameter name below is only looked up.
        FName name(socket, FNAME_Add);
        FProperty* parameter = function->FindPropertyByNameInChain(FName(u"InSocketName", FNAME_Find));
        // The name must fit inside the block: with 128 bytes, offset 120 passes and 121 does not.
        if (parameter == nullptr || parameter->GetOffset_Internal() < 0 || parameter->GetOffset_Internal() + 8 > size ||
            parameter->GetSize() != 8) {
            return std::nullopt;
        }
        std::memcpy(block.data() + parameter->GetOffset_Internal(), &name, sizeof(name));
        if (!try_process_event(component, function, block.data())) return std::nullopt;
        return read_vector_return_value(function, block.data());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace VekMP

namespace VekMP {

bool bind_layered_mesh_to_leader(UObject* component, UObject* leader, std::u16string_view label) {
    if (!is_live_object(component) || !is_live_object(leader)) return false;
    set_bool_property_by_name(component, u"bUseAttachParentBound", true);
    set_bool_property_by_name(component, u"bUseBoundsFromLeaderPoseComponent", true);
    set_bool_property_by_name(component, u"bIgnoreLeaderPoseComponentLOD", false);
    set_bool_property_by_name(component, u"bComponentUseFixedSkelBounds", false);
    set_float_property_by_name(component, u"BoundsScale", 2.0);
    set_component_visible(component, true);
    // With no callback set, ticking counts as working. A callback that returns false stops the
    // binding before the leader is set, but the bounds and visibility written above stay changed.
    bool ticking = services().force_mesh_animation_ticking ? services().force_mesh_animation_ticking(component, label) : true;
    if (!ticking || !set_leader_pose_component(component, leader)) return false;
    // Comes after the leader is set, because the bounds are now taken from the leader's component.
    call_ufunction_without_params(component, u"UpdateBounds");
    call_ufunction_without_params(component, u"MarkRenderStateDirty");
    return true;
}

bool reveal_proxy_mesh(AActor* actor, UObject* mesh) {
    if (!is_live_object(actor) || !is_live_object(mesh)) return false;
    try {
        actor->SetActorHiddenInGame(false);
        set_component_visible(mesh, true);
        if (services().resume_remote_animation_mesh) services().resume_remote_animation_mesh(mesh);
        // Unlike a layered mesh, the proxy uses its own bounds, so it is not culled by those of
        // its attach parent.
        set_bool_property_by_name(mesh, u"bUseAttachParentBound", false);
        set_float_property_by_name(mesh, u"BoundsScale", 2.0);
        call_ufunction_without_params(mesh, u"UpdateBounds");
        call_ufunction_without_params(mesh, u"MarkRenderTransformDirty");
        call_ufunction_without_params(mesh, u"MarkRenderStateDirty");
        auto visible = read_bool_property_value(mesh, u"bVisible");
        auto hidden = read_bool_property_value(mesh, u"bHiddenInGame");
        // A property that cannot be read counts as failure, not as its default.
        return visible.has_value() && *visible && hidden.has_value() && !*hidden;
    } catch (...) {
        return false;
    }
}

}  // namespace VekMP
