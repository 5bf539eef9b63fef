// Scripted driver of the local pawn. A script is lines "<tick> <command> [arguments]" ('#' starts
// a comment; several commands may share a line separated by ';'), run when the frame counter
// reaches the tick:
//   move X Y Z      walk with this velocity (cm/s)
//   stop            stand still
//   teleport X Y Z  place the pawn
//   yaw DEGREES     turn the pawn and the controller
//   overlay-cursor ID   an overlay window of the client runtime comes to the front and asks for
//                       the standard cursor ID for this game
//   overlay-off     no window in front
//   focus           the game's own window comes to the front
//   key VK DOWN     the key with virtual-key code VK is held (DOWN 1) or released (DOWN 0)
//   dump FILE       write the live actors as JSON to FILE (see world_dump.hpp)
//   await FILE      hold the rest of the script until FILE exists (a test's go-ahead); the ticks
//                   after it count on from the frame it appeared
//   quit            end the run after this frame
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_world.hpp"

namespace VekSim {

struct DriverCommand {
    uint64 tick = 0;
    std::string verb;
    std::vector<double> arguments;
    std::string text;  // the file of "dump" and "await"
};

// A verb added by a content area (a scripted level, travel): its argument count and what it does.
using DriverVerb = std::function<void(SimWorld& world, const std::vector<double>& arguments)>;
void register_driver_verb(const std::string& verb, std::size_t arity, DriverVerb handler);

class Driver {
public:
    // Parses a script; throws std::invalid_argument with the line for a malformed command.
    static Driver parse(const std::string& script);
    static Driver load_file(const std::string& path);

    // Applies the commands due at this frame; returns false once "quit" has run.
    bool apply(SimWorld& world, uint64 frame);
    const std::vector<DriverCommand>& commands() const { return Commands; }

private:
    std::vector<DriverCommand> Commands;
    std::size_t Next = 0;
    uint64 Held = 0;  // frames spent waiting on "await"
};

}  // namespace VekSim
