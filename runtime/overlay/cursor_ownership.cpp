// Cursor ownership: while the interactive overlay is in front it shows the cursor in the shape the
// documents ask for and publishes that shape on its window for the mod's cursor guard.

#include "runtime/overlay/overlay_impl.hpp"

namespace VekMP::Client {

using namespace VekMP::Platform;

void RmlUiOverlay::Impl::take_cursor_ownership() {
    if (!system_interface || system_interface->cursor_published) return;
    system_interface->cursor_published = true;
    system_interface->publish_cursor_ownership();
}

void RmlUiOverlay::Impl::release_cursor_ownership() {
    if (system_interface && system_interface->cursor_published) {
        system_interface->cursor_published = false;
        if (windows && overlay_window) windows->remove_property(overlay_window, kCursorShapeProperty);
    }
    if (cursor_shown) {
        while (show_cursor_count > 0) {
            if (windows) windows->show_cursor(false);
            --show_cursor_count;
        }
        cursor_shown = false;
    }
}

void RmlUiOverlay::Impl::show_overlay_cursor() {
    if (cursor_shown || !windows) return;
    while (show_cursor_count < 32) {
        ++show_cursor_count;
        if (windows->show_cursor(true) >= 0) break;
    }
    cursor_shown = true;
}

void RmlUiOverlay::Impl::apply_overlay_cursor() {
    if (!system_interface || !system_interface->cursor_published || !windows) return;
    if (windows->foreground_window() != overlay_window || !windows->is_window_visible(overlay_window)) return;
    const Platform::CursorHandle handle = system_interface->cursor_handle;
    if (!handle || windows->current_cursor() == handle) return;
    windows->set_cursor(handle);
}

}  // namespace VekMP::Client
