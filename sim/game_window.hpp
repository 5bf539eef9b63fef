#pragma once
// The game's main window: a record of the headless window system, or with --window a real X11
// window (installed as the process's window system, so the mod sees it too) painted in the game's
// colour. A close request posted to it ends the run.

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/window/window.hpp"

namespace VekSim {

class GameWindow {
public:
    // Throws when a real window is asked for and no display can be opened. A real window with a
    // positive `show_after` stays unmapped until that many seconds have passed (a game that shows
    // its window late).
    explicit GameWindow(bool real_window, double show_after = 0);
    ~GameWindow();
    GameWindow(const GameWindow&) = delete;
    GameWindow& operator=(const GameWindow&) = delete;

    VekMP::Platform::WindowHandle handle() const { return handle_; }
    // Handles the window's events (repaint, close requests); call once per tick.
    void pump();
    std::uint64_t close_requests() const;

    static constexpr std::uint32_t kColour = 0x2f6090;

private:
    struct X11;
    std::unique_ptr<X11> x11_;
    VekMP::Platform::WindowHandle handle_ = 0;
};

}  // namespace VekSim
