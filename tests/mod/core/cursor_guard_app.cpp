// A game stand-in linked with lazy binding: the guard is installed before the first SetCursor
// call, so the import slot still points at the program's own resolver stub. Exit code 0 when the
// guard swaps the slot, routes the calls and restores them.
#include "mod/core/cursor_guard.hpp"
#include "mod/base/native_log.hpp"
#include "platform/imports/imports.hpp"

#include <cstdio>
#include <cstdlib>

using namespace VekMP;
using namespace VekMP::Platform;

#define CHECK(cond)                                                 \
    do {                                                            \
        if (!(cond)) {                                              \
            std::fprintf(stderr, "check failed: %s\n", #cond);      \
            return 1;                                               \
        }                                                           \
    } while (0)

int main() {
    set_native_debug_log_path("/dev/null");
    HeadlessWindowSystem& ws = headless_window_system();
    void** slot = find_set_cursor_import_slot();
    CHECK(slot != nullptr);
    void* real = loaded_library_symbol(kCursorLibrary, kCursorFunction);
    CHECK(real != nullptr);
    const bool bound_before = *slot == real;
    CHECK(install_cursor_guard());
    CHECK(*slot == reinterpret_cast<void*>(&set_cursor_hook));

    const WindowHandle overlay = ws.create_window(kOverlayWindowClass, 424242, current_process_id());
    ws.set_property(overlay, kOverlayGameProcessProperty, current_process_id());
    ws.set_property(overlay, kOverlayCursorShapeProperty, kCursorIBeam);
    ws.set_foreground(overlay);
    SetCursor(ws.load_standard_cursor(kCursorArrow));
    CHECK(standard_cursor_id(ws.current_cursor()) == kCursorIBeam);

    restore_cursor_guard();
    CHECK(*slot == real);
    SetCursor(ws.load_standard_cursor(kCursorArrow));
    CHECK(standard_cursor_id(ws.current_cursor()) == kCursorArrow);
    std::printf("lazy slot bound before install: %s\n", bound_before ? "yes" : "no");
    return 0;
}
