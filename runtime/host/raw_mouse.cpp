#include "runtime/host/raw_mouse.hpp"

#include <algorithm>
#include <vector>

#include "platform/window/window.hpp"

namespace VekMP::Client {

namespace {

std::vector<RawMouseWindow*>& windows() {
    static std::vector<RawMouseWindow*> list;
    return list;
}

double clamp_sum(double value) { return std::clamp(value, -1'000'000.0, 1'000'000.0); }

}  // namespace

void RawMouseWindow::set_active(bool active) {
    if (active && !active_) {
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
    const std::pair<double, double> motion =
        active_ && is_game_foreground() ? std::pair{dx_, dy_} : std::pair{0.0, 0.0};
    dx_ = 0;
    dy_ = 0;
    return motion;
}

bool RawMouseWindow::is_game_foreground() const {
    if (game_pid_ == 0) return false;
    auto& system = Platform::window_system();
    const Platform::WindowHandle front = system.foreground_window();
    if (front == 0) return true;  // a window system that knows no windows: the game counts as in front
    return system.window_owner(front).process_id == game_pid_;
}

void feed_raw_mouse_motion(double dx, double dy) {
    for (RawMouseWindow* window : windows()) window->add_motion(dx, dy);
}

}  // namespace VekMP::Client
