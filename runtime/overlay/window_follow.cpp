// Following the game window and switching between the passive and the interactive mode.

#include <chrono>

#include "runtime/overlay/overlay_impl.hpp"

namespace VekMP::Client {

using namespace VekMP::Platform;

namespace {
std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// Finds the game window, lays the overlay over it and then notes the size the overlay really got.
// Each early return leaves the remaining steps to a later call.
void RmlUiOverlay::Impl::follow_game_window() {
    const std::int64_t now = steady_ns();
    // 100,000,000 ns are 100 ms, so a known game window is followed at most ten times a second.
    // While none is known, every call searches.
    if (game_window && now - last_follow_time < 100'000'000) return;
    last_follow_time = now;

    // The game's largest visible, unowned top-level window that is not a console.
    WindowHandle best = 0;
    std::uint64_t best_area = 0;
    for (const TopLevelWindow& w : windows->top_level_windows()) {
        if (!w.visible || w.window == overlay_window || w.process_id != game_process_id || w.owned) continue;
        if (windows->class_name(w.window, 64) == u"ConsoleWindowClass") continue;
        // Widened to 64 bits before subtracting, so neither the difference nor the area below can
        // overflow 32 bits.
        const std::int64_t width = std::int64_t(w.right) - w.left, height = std::int64_t(w.bottom) - w.top;
        if (width <= 0 || height <= 0) continue;
        const std::uint64_t area = std::uint64_t(width) * std::uint64_t(height);
        // The strict comparison keeps the first window listed when two have the same area.
        if (area > best_area) {
            best_area = area;
            best = w.window;
        }
    }
    bool owner_changed = false;
    // When the search finds nothing, the previous game window stays in use, which is why it is
    // checked for existence below.
    if (best && best != game_window) {
        game_window = best;
        windows->set_owner_window(overlay_window, game_window);
        owner_changed = true;
    }
    if (!game_window || !windows->is_window(game_window)) return;
    // A minimised game window has no client area to cover.
    if (windows->is_iconic(game_window)) return;
    if (borderless) make_game_window_borderless();

    int x = 0, y = 0, w = 0, h = 0;
    if (!windows->window_rect(game_window, x, y, w, h) || w <= 0 || h <= 0) return;
    // Moved and raised on every pass, even at an unchanged position, so the overlay comes back on
    // top if something else has covered it.
    windows->move_window(overlay_window, x, y, w, h);
    windows->raise_window(overlay_window);
    if (owner_changed || !placement_known || x != placed_x || y != placed_y || w != placed_width ||
        h != placed_height) {
        placed_x = x;
        placed_y = y;
        placed_width = w;
        placed_height = h;
        placement_known = true;
    }
    // The overlay window's own size: a window manager may have given it another than asked for.
    int ox = 0, oy = 0, ow = 0, oh = 0;
    if (!windows->window_rect(overlay_window, ox, oy, ow, oh) || ow <= 0 || oh <= 0) return;
    // Only a pending size is recorded here. As long as render_width and render_height differ from
    // the window, each pass asks again.
    if (ow != render_width || oh != render_height) {
        pending_width = ow;
        pending_height = oh;
        refocus_chat_input();
    }
}

void RmlUiOverlay::Impl::make_game_window_borderless() {
    int mx = 0, my = 0, mw = 0, mh = 0, x = 0, y = 0, w = 0, h = 0;
    if (!windows->monitor_rect(game_window, mx, my, mw, mh) || !windows->window_rect(game_window, x, y, w, h)) return;
    // Nothing is touched once the window is borderless and fills its monitor exactly; otherwise
    // every pass would move it again.
    if (x == mx && y == my && w == mw && h == mh && windows->is_borderless(game_window)) return;
    if (!windows->is_borderless(game_window)) windows->set_borderless(game_window);
    windows->move_window(game_window, mx, my, mw, mh);
}

// Click-through is the opposite of interactive: on = true lets the overlay receive the mouse. A
// repeated call with the same value does nothing.
void RmlUiOverlay::Impl::set_window_interactive(bool on) {
    if (!windows || !overlay_window || on == interactive_style) return;
    interactive_style = on;
    windows->set_click_through(overlay_window, !on);
}

void RmlUiOverlay::Impl::update_interaction_mode() {
    if (interactive()) {
        set_window_interactive(true);
        acquire_overlay_input();
        return;
    }
    // Leaving the interactive mode first lets clicks through, then gives up the mouse and the
    // cursor, and hands the focus back last.
    set_window_interactive(false);
    release_mouse();
    release_cursor_ownership();
    restore_game_focus();
    if (overlay_shown && windows) windows->show(overlay_window);
}

void RmlUiOverlay::Impl::acquire_overlay_input() {
    if (!windows || !overlay_window) return;
    // When another program is in front, capture and cursor are given up instead of pulling the
    // overlay over it.
    if (!foreground_is_game_or_self()) {
        release_mouse();
        release_cursor_ownership();
        return;
    }
    set_window_interactive(true);
    if (!windows->is_window_visible(overlay_window)) windows->show(overlay_window);
    overlay_shown = true;
    bool activated = false;
    if (windows->foreground_window() != overlay_window) {
        bring_window_to_foreground(overlay_window);
        activated = true;
    }
    capture_mouse();
    // Asked again because the window system may refuse the activation; the cursor is taken only if
    // the overlay really is in front.
    if (windows->foreground_window() == overlay_window) {
        take_cursor_ownership();
        int cx = 0, cy = 0, ox = 0, oy = 0, ow = 0, oh = 0;
        // Gives the toolkit the pointer position when the overlay has just come forward or its
        // cursor was hidden, without waiting for a mouse move. Positions are relative to the
        // window: a pointer at 500 over a window starting at 100 is sent as 400. The right and
        // bottom edges are outside.
        if ((activated || !cursor_shown) && context && windows->cursor_position(cx, cy) &&
            windows->window_rect(overlay_window, ox, oy, ow, oh) && cx >= ox && cy >= oy && cx < ox + ow &&
            cy < oy + oh)
            context->ProcessMouseMove(cx - ox, cy - oy, key_modifier_state());
        show_overlay_cursor();
        apply_overlay_cursor();
    } else {
        release_cursor_ownership();
    }
}

bool RmlUiOverlay::Impl::bring_window_to_foreground(WindowHandle window) {
    if (!windows || !window) return false;
    // A refused request still counts as success if the window is already in front.
    return windows->set_foreground(window) || windows->foreground_window() == window;
}

void RmlUiOverlay::Impl::restore_game_focus() {
    // The focus is handed back only while the overlay holds it, so a user who has switched to
    // another program stays there.
    if (!windows || !overlay_window || windows->foreground_window() != overlay_window) return;
    if (game_window) {
        windows->set_foreground(game_window);
        // Activating the game can put it above the overlay, so the overlay is raised after it.
        windows->raise_window(overlay_window);
        // The game sets its own cursor again when the pointer is over it.
        int cx = 0, cy = 0, gx = 0, gy = 0, gw = 0, gh = 0;
        if (windows->foreground_window() == game_window && windows->cursor_position(cx, cy) &&
            windows->window_rect(game_window, gx, gy, gw, gh) && cx >= gx && cy >= gy && cx < gx + gw &&
            cy < gy + gh)
            windows->post_set_cursor(game_window);
    }
}

void RmlUiOverlay::Impl::report_input_capture() {
    const bool capturing = interactive();
    if (capturing == reported_input_capture) return;
    // Stored before the callback runs, so a callback that leads back here does not report the same
    // state twice.
    reported_input_capture = capturing;
    if (input_capture_callback) input_capture_callback(capturing);
}

}  // namespace VekMP::Client
