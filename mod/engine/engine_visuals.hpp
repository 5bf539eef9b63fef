// Component visual helpers: visual-only components, socket locations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "mod/engine/engine_properties.hpp"

namespace VekMP {

// Operations of the remote presentation that these helpers use; the mod object sets them. Unset:
// tick enabling calls "SetComponentTickEnabled", forcing animation ticking reports success,
// resuming a mesh does nothing.
struct VisualServices {
    std::function<void(RC::Unreal::UObject*, bool, std::u16string_view)> set_component_tick_enabled;
    std::function<bool(RC::Unreal::UObject*, std::u16string_view)> force_mesh_animation_ticking;
    std::function<void(RC::Unreal::UObject*)> resume_remote_animation_mesh;
};
void set_visual_services(VisualServices services);

// Makes a layered skeletal mesh follow a leader mesh (bounds, visibility, leader pose).
bool bind_layered_mesh_to_leader(RC::Unreal::UObject* component, RC::Unreal::UObject* leader, std::u16string_view label);
// Shows a proxy actor and its mesh; true only when the mesh then reads visible and not hidden.
bool reveal_proxy_mesh(RC::Unreal::AActor* actor, RC::Unreal::UObject* mesh);

// Takes the component out of collision, overlaps, physics and ticking and lets it render normally.
void make_component_visual_only(RC::Unreal::UObject* component, std::u16string_view label);
// The world location of a named socket of a scene component ("GetSocketLocation").
std::optional<Vector3d> get_socket_location(RC::Unreal::UObject* component, std::u16string_view socket);

}  // namespace VekMP
