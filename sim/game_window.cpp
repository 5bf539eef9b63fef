/*
 * Runs the game's window in one of two modes chosen at construction. A null x11_ means headless,
 * and pump, draw, close_requests and the destructor pick their path by it. In real mode draw
 * builds a picture of the world and keeps it, while pump delivers window events to a handler that
 * repaints from that picture and counts close requests.
 */
#include "sim/game_window.hpp"

#include <iostream>
#include <optional>
#include <stdexcept>

#include "platform/window/x11.hpp"
#include "sim/world_view.hpp"

namespace VekSim {

using namespace VekMP::Platform;

struct GameWindow::X11 {
    std::unique_ptr<X11WindowSystem> system;
    std::uint64_t close_requests = 0;
    CursorHandle cursor = nullptr;
    std::optional<std::chrono::steady_clock::time_point> show_at;  // a late window not shown yet
    std::unique_ptr<WorldView> view;
    std::vector<X11WindowSystem::Shape> picture;  // the last one drawn, for repaints
};

GameWindow::GameWindow(bool real_window, double show_after, std::string player_label) {
    if (!real_window) {
        handle_ = headless_window_system().create_window(u"VekSimGameWindow");
        headless_window_system().set_foreground(handle_);
        return;
    }
    x11_ = std::make_unique<X11>();
    x11_->view = std::make_unique<WorldView>(std::move(player_label));
    x11_->system = X11WindowSystem::open();
    if (!x11_->system) throw std::runtime_error("--window: cannot open the X display");
    X11WindowSystem::WindowOptions o;
    o.class_name = u"VekSimGameWindow";
    o.title = "Vek Sim Game";
    o.x = 0;
    o.y = 0;
    o.width = 960;
    o.height = 540;
    o.background = kColour;
    handle_ = x11_->system->create_window(o);
    if (!handle_) throw std::runtime_error("--window: cannot create the game window");
    // The handler keeps a pointer to this object, which holds because GameWindow cannot be copied
    // or moved. A repaint needs no world: it draws the stored picture again, or bare ground before
    // the first draw.
    x11_->system->set_message_handler(handle_, [this](const WindowMessage& m) {
        if (m.message == kWmClose) ++x11_->close_requests;
        if (m.message == 0x000F) x11_->system->paint(handle_, WorldViewColours::kGround, x11_->picture);
    });
    if (show_after > 0) {
        x11_->show_at = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(show_after));
    } else {
        x11_->system->show(handle_);
        x11_->system->set_foreground(handle_);
    }
    // Installed after the last throw above, because the destructor does not run for a half-built
    // object and could not withdraw the pointer.
    set_window_system(x11_->system.get());
    std::cout << "sim window=" << handle_ << std::endl;
}

GameWindow::~GameWindow() {
    if (x11_) {
        // Withdrawn before the window and its system are destroyed, so the process is not left
        // with a dangling window system.
        set_window_system(nullptr);
        x11_->system->destroy_window(handle_);
    } else {
        headless_window_system().destroy_window(handle_);
    }
}

void GameWindow::pump() {
    if (!x11_) return;
    if (x11_->show_at && std::chrono::steady_clock::now() >= *x11_->show_at) {
        // Clearing the time makes the late show happen once and lets draw start working.
        x11_->show_at.reset();
        x11_->system->show(handle_);
        x11_->system->set_foreground(handle_);
        std::cout << "sim window shown" << std::endl;
    }
    x11_->system->pump();
}

void GameWindow::draw(const SimWorld& world) {
    if (!x11_ || x11_->show_at) return;
    int x = 0, y = 0, width = 0, height = 0;
    // The size is read on each draw, so a resized window gets a picture that fits.
    if (!x11_->system->window_rect(handle_, x, y, width, height)) return;
    x11_->picture = x11_->view->draw(world, width, height);
    x11_->system->paint(handle_, WorldViewColours::kGround, x11_->picture);
}

std::uint64_t GameWindow::close_requests() const {
    return x11_ ? x11_->close_requests : headless_window_system().close_requests(handle_);
}

}  // namespace VekSim
