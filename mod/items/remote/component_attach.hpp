// Attaching a scene component of the presentation to a parent, at a socket or none.
#pragma once

#include <cstdint>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

enum class AttachRule : std::uint8_t { keep_relative = 0, keep_world = 1, snap = 2 };
// True when the call ran and the component's "AttachParent" is the parent afterwards.
bool attach_component_to(RC::Unreal::UObject* component, RC::Unreal::UObject* parent, std::u16string_view socket, AttachRule rule);
// "bUseAttachParentBound", "BoundsScale" 2, "UpdateBounds", then the named render call.
void refresh_component_bounds(RC::Unreal::UObject* component, std::u16string_view render_call);

}  // namespace VekMP
