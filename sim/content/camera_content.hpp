// The player camera of the simulated game: camera manager, view targets and blends, the mod's
// camera rig class and the streaming source component.
#pragma once

#include <string>

#include "sim/content/content.hpp"

namespace VekSim {

// The camera manager class with its view target, pending target and cached point of view.
void register_player_camera_manager(UClass* actor);
// SetViewTargetWithBlend, the rig blueprint asset, the streaming source component.
void register_camera_content();
// The camera manager's view for the world dump ({"target","pending","location","rotation","fov"},
// location in centimetres); empty text for any other actor.
std::string camera_view_json(UObject* actor);

}  // namespace VekSim
