// The live actors of the simulated world as JSON, for tests and debugging: one object per actor
// with its class path, object name, location, rotation, hidden flag, its attached components
// ("attached": name, class, asset, socket, visible; a primitive's ownerNoSee, onlyOwnerSee and
// renderInMainPass) and, for an actor with a skeletal mesh, the mesh asset, its relative yaw,
// visibility and owner-see flags, the montage it plays ("montage": asset, position in
// seconds, play rate; null when none) and its animation instance (class and every numeric, bool
// and object variable); a door's locks ("locks": item and definition, each lock name and
// difficulty, the definition null when the door has none); a lever's saved trigger state.
#pragma once

#include <filesystem>
#include <string>

#include "sim/sim_world.hpp"

namespace VekSim {

std::string world_dump_json(const SimWorld& world);
// The user widgets in the viewport: class, name, opacity, visibility, z-order, focusability, layout
// (position, size, alignment, anchors), the animation playing and its speed, whether rooted, and
// the parts of its tree (text blocks with text, opacity and font; images with their picture).
// Written beside every world dump as FILE.widgets.json.
std::string widgets_dump_json();
// Replaces the file with the dump; false when it cannot be written.
bool write_world_dump(const SimWorld& world, const std::filesystem::path& path);

}  // namespace VekSim
