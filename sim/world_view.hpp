// The game window's picture: the world seen from above. The ground (one colour), the local
// pawn and every other character as a disc with a facing line and a label, world items, doors and
// mounts. The view keeps still while the local pawn walks inside it and moves by half a screen
// when the pawn nears an edge.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/window/x11.hpp"
#include "sim/world_view_colours.hpp"
#include "sim/sim_world.hpp"

namespace VekSim {

class WorldView {
public:
    // `local_name` labels the local pawn (the player's name from the game's command line).
    explicit WorldView(std::string local_name) : local_name_(std::move(local_name)) {}

    // The shapes of the world for a window of the given size.
    std::vector<VekMP::Platform::X11WindowSystem::Shape> draw(const SimWorld& world, int width, int height);

    // Window position of a world point under the current view.
    void to_window(double x, double y, int& wx, int& wy) const;

    static constexpr double kPixelsPerCm = 0.25;

private:
    std::string local_name_;
    std::optional<double> centre_x_, centre_y_;
    int width_ = 0, height_ = 0;
};

// Moves each text label that would overlap a label before it up by a line, until it is clear, so
// the names of markers close together stay readable (the default font: 6 x 13 pixels a character).
void stack_labels(std::vector<VekMP::Platform::X11WindowSystem::Shape>& shapes);

// "-qavoPlayerName=NAME" of the game's options, or "you".
std::string local_player_label(const std::vector<std::string>& game_options);

}  // namespace VekSim
