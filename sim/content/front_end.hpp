// The simulated game's front end (front_end.cpp): the game opens on it instead of the map when
// started with --front-end.
#pragma once

#include "sim/sim_world.hpp"

namespace VekSim {

struct FrontEndOptions {
    bool changelog = false;         // a change-log pop-up blocks the menu
    bool has_save = true;           // the main menu offers Continue
    bool saved_games_page = false;  // the disclaimer leads to the saved-games page
};

// Marks the front end active before the map loads (the level is placed only into the game's map).
void start_front_end_before_map();
// The pawn goes away and the front end's widgets appear: the disclaimer first, then the page.
// Continue with the save "Vek-281" of profile 2 travels to /Game/Maps/SimMap.
void start_front_end(SimWorld& world, const FrontEndOptions& options);
// True until the game has been loaded from the front end.
bool front_end_active();
// Once the game is in play (the front end left, a pawn in the world), the intro book
// (W_AnimatedBookUI_C) and the continue prompt (W_ContinuePrompt_C) open and stay open.
void leave_post_start_ui_open(SimWorld& world);

}  // namespace VekSim
