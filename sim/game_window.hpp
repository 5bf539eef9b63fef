#pragma once
// The game's main window: a record of the headless window system, or with --window a real X11
// window (installed as the process's window system, so the mod sees it too) that shows the world
// from above (world_view.hpp). A close request posted to it ends the run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/window/window.hpp"
#include "sim/sim_world.hpp"

namespace VekSim {

class GameWindow {
public:
    // Throws when a real window is asked for and no display can be opened. A real window with a
    // positive `show_after` stays unmapped until that many seconds have passed (a game that shows
    // its window late).
    // `player_label` names the local pawn in the picture.
    explicit GameWindow(bool real_window, double show_after = 0, std::string player_label = "you");
    ~GameWindow();
    GameWindow(const GameWindow&) = delete;
    GameWindow& operator=(const GameWindow&) = delete;

    VekMP::Platform::WindowHandle handle() const { return handle_; }
    // Handles the window's events (repaint, close requests); call once per tick.
    void pump();
    // Draws the world into a real window (a few times a second is enough); nothing headless.
    void draw(const SimWorld& world);
    std::uint64_t close_requests() const;

    static constexpr std::uint32_t kColour = 0x2f6090;  // the ground's

private:
    struct X11;
    std::unique_ptr<X11> x11_;
    VekMP::Platform::WindowHandle handle_ = 0;
};

}  // namespace VekSim
