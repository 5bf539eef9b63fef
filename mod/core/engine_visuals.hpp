// Component visual helpers: visual-only components, socket locations.
#pragma once

#include <optional>
#include <string_view>

#include "mod/core/engine_properties.hpp"

namespace VekMP {

// Takes the component out of collision, overlaps, physics and ticking and lets it render normally.
void make_component_visual_only(RC::Unreal::UObject* component, std::u16string_view label);
// The world location of a named socket of a scene component ("GetSocketLocation").
std::optional<Vector3d> get_socket_location(RC::Unreal::UObject* component, std::u16string_view socket);

}  // namespace VekMP
