#pragma once
// Raw relative mouse motion for the script that holds the mouse capture. Motion is summed while
// the window is active and the game is in front, each sum clamped to +-1,000,000.

#include <cstdint>
#include <utility>

namespace VekMP::Client {

class RawMouseWindow {
public:
    explicit RawMouseWindow(std::uint32_t game_pid) : game_pid_(game_pid) {}

    // Registers the process's raw motion feed with the window system; false (and no raw mouse)
    // when the window system cannot deliver raw motion.
    bool create();
    // Unregisters the feed and stops accumulating.
    void destroy();
    bool exists() const { return exists_; }
    void set_active(bool active);
    // The motion summed since the last take (zero unless active and the game is in front).
    std::pair<double, double> take_motion();
    bool is_game_foreground() const;
    // One relative motion report of the device.
    void add_motion(double dx, double dy);

private:
    std::uint32_t game_pid_;
    bool exists_ = false;
    bool active_ = false;
    double dx_ = 0, dy_ = 0;
};

// Whether a window of the game's process has the focus. With no focused window, true only for the
// headless window system (no display: the game counts as in front); on a display, false. The raw
// mouse and the headless overlay both decide by this.
bool game_owns_foreground(std::uint32_t game_pid);

// The process's raw motion feed: reports given here reach every RawMouseWindow of the process
// (the window system's raw input, and tests).
void feed_raw_mouse_motion(double dx, double dy);

}  // namespace VekMP::Client
