/*
 * Puts engine components into a state where they are only drawn, and asks scene components where a
 * named socket is. Both jobs go through reflection by name, on a component first checked to be
 * live. Nothing is kept between calls, and a socket query that fails a check returns an empty
 * optional.
 */
#include "mod/core/engine_visuals.hpp"

#include <cstring>
#include <vector>

#include "mod/core/engine_calls.hpp"
#include "mod/core/engine_objects.hpp"
#include "mod/core/engine_property_writes.hpp"
#include "mod/core/engine_wrappers.hpp"

namespace VekMP {

using namespace RC::Unreal;

void make_component_visual_only(UObject* component, std::u16string_view) {
    if (!is_live_object(component)) return;
    call_ufunction_with_byte_param(component, u"SetCollisionEnabled", u"NewType", 0);
    call_ufunction_with_bool_params(component, u"SetGenerateOverlapEvents", u"bInGenerateOverlapEvents", false);
    call_ufunction_with_bool_params(component, u"SetComponentTickEnabled", u"bEnabled", false);
    // The calls above go through the component's own functions; these writes set the stored
    // properties too, both on the component and under its BodyInstance.
    set_bool_property_by_name(component, u"bGenerateOverlapEvents", false);
    set_bool_property_by_name(component, u"BodyInstance.bGenerateOverlapEvents", false);
    set_bool_property_by_name(component, u"BodyInstance.bSimulatePhysics", false);
    set_byte_property_by_name(component, u"BodyInstance.CollisionEnabled", 0);
    set_byte_property_by_name(component, u"CollisionEnabled", 0);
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
        // Zero filling gives the return slot and any parameter other than the socket name a
        // defined value before the call.
        std::vector<std::uint8_t> block(static_cast<std::size_t>(size), 0);
        FName name(socket, FNAME_Add);
        FProperty* parameter = function->FindPropertyByNameInChain(FName(u"InSocketName", FNAME_Find));
        // The 8-byte name must lie wholly inside the block: with a size of 32, offset 24 passes
        // (24 + 8 = 32) and offset 28 is refused, so the copy below cannot write past the end.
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
