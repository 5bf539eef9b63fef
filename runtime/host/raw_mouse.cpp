/*
 * Collects relative mouse motion for active RawMouseWindow objects. The window system calls
 * feed_raw_mouse_motion, which passes each report to every window in a shared list; a window adds
 * it to its sums until take_motion hands them out. set_active puts a window in the list and takes
 * it out, so it must be inactive before it is destroyed.
 */
#include "runtime/host/raw_mouse.hpp"

#include <algorithm>
#include <vector>

#include "platform/window/window.hpp"

namespace VekMP::Client {

namespace {

// Holds plain pointers and owns none of them; the list is built on first use.
std::vector<RawMouseWindow*>& windows() {
    static std::vector<RawMouseWindow*> list;
    return list;
}

double clamp_sum(double value) { return std::clamp(value, -1'000'000.0, 1'000'000.0); }

}  // namespace

bool RawMouseWindow::create() {
    exists_ = Platform::window_system().set_raw_motion_handler(&feed_raw_mouse_motion);
    return exists_;
}

void RawMouseWindow::destroy() {
    // Runs before the exists_ check, so a window leaves the list even if create had failed.
    set_active(false);
    if (!exists_) return;
    Platform::window_system().set_raw_motion_handler({});
    exists_ = false;
}

void RawMouseWindow::set_active(bool active) {
    if (active && !active_) {
        // Starting from zero keeps motion from an earlier capture out. The active_ test keeps a
        // repeated call from listing the window twice.
        dx_ = 0;
        dy_ = 0;
        windows().push_back(this);
    } else if (!active && active_) {
        dx_ = 0;
        dy_ = 0;
        std::erase(windows(), this);
    }
    active_ = active;
}

void RawMouseWindow::add_motion(double dx, double dy) {
    if (!active_ || !is_game_foreground()) return;
    dx_ = clamp_sum(dx_ + dx);
    dy_ = clamp_sum(dy_ + dy);
}

std::pair<double, double> RawMouseWindow::take_motion() {
    // Copied before the sums are cleared. They are cleared even when zero is returned, so old
    // motion cannot appear once the game is back in front.
    const std::pair<double, double> motion =
        active_ && is_game_foreground() ? std::pair{dx_, dy_} : std::pair{0.0, 0.0};
    dx_ = 0;
    dy_ = 0;
    return motion;
}

bool RawMouseWindow::is_game_foreground() const { return game_owns_foreground(game_pid_); }

bool game_owns_foreground(std::uint32_t game_pid) {
    // Zero means no known game process, so it must not match a window whose owner is also unknown.
    if (game_pid == 0) return false;
    auto& system = Platform::window_system();
    const Platform::WindowHandle front = system.foreground_window();
    // No focused window: on a real display (focus on nothing or on the desktop) the game is not in
    // front; only the headless system, which knows no windows, counts the game as in front.
    if (front == 0) return dynamic_cast<Platform::HeadlessWindowSystem*>(&system) != nullptr;
    return system.window_owner(front).process_id == game_pid;
}

void feed_raw_mouse_motion(double dx, double dy) {
    for (RawMouseWindow* window : windows()) window->add_motion(dx, dy);
}

}  // namespace VekMP::Client
