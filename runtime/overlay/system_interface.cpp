/*
 * Answers the toolkit's requests for time, log output, cursor shape, clipboard and input method,
 * mostly by passing them to the window system for the overlay window. A cursor name becomes an id,
 * its cursor is loaded and kept, and once cursor_published is set the id is also written to the
 * window and applied through a callback. LogMessage and flush_log share one folding state, so both
 * have to use the same clock and writer.
 */
#include "runtime/overlay/system_interface.hpp"

#include "platform/time/time.hpp"

#include <cstdio>

#include "platform/window/x11.hpp"

namespace VekMP::Client {

using namespace VekMP::Platform;

int cursor_id_of_name(const Rml::String& name) {
    if (name.empty() || name == "arrow") return kCursorArrow;
    if (name == "text") return kCursorIBeam;
    if (name == "cross") return kCursorCross;
    if (name == "resize") return kCursorSizeNwse;
    // The rfind from position 0 is a prefix test, so "rmlui-scroll-up" gives the same cursor as
    // "move".
    if (name == "move" || name.rfind("rmlui-scroll", 0) == 0) return kCursorSizeAll;
    if (name == "unavailable") return kCursorNo;
    if (name == "pointer") return kCursorHand;
    return 0;
}

// Holds the same ids that cursor_id_of_name can return, apart from 0. A cursor added there must be
// added here too, or publishing it fails.
bool is_published_cursor_id(int id) {
    switch (id) {
        case kCursorArrow:
        case kCursorIBeam:
        case kCursorCross:
        case kCursorSizeNwse:
        case kCursorSizeAll:
        case kCursorNo:
        case kCursorHand: return true;
        default: return false;
    }
}

OverlaySystemInterface::OverlaySystemInterface(WindowHandle window, std::uint32_t pid)
    : property_window(window), game_process_id(pid) {
    // Matches the initial cursor_id, so handle and id describe the same shape from the start.
    cursor_handle = window_system().load_standard_cursor(kCursorArrow);
}

double OverlaySystemInterface::GetElapsedTime() {
    // The steady clock keeps this from jumping when the system time is changed.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

namespace {

void write_standard_error(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The kind of a line: its text with every run of digits as one '#'.
std::string line_kind(const Rml::String& message) {
    std::string kind;
    kind.reserve(message.size());
    for (char c : message) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit) kind += c;
        else if (kind.empty() || kind.back() != '#') kind += '#';
    }
    return kind;
}

}  // namespace

bool OverlaySystemInterface::LogMessage(Rml::Log::Type, const Rml::String& message) {
    const std::uint64_t now = clock_ms ? clock_ms() : Platform::tick_count_ms();
    log_fold_.write(line_kind(message), message, now, write_line ? write_line : write_standard_error);
    // True tells the toolkit to carry on; false would ask it to break into the debugger.
    return true;
}

void OverlaySystemInterface::flush_log() {
    log_fold_.flush(clock_ms ? clock_ms() : Platform::tick_count_ms(), write_line ? write_line : write_standard_error);
}

void OverlaySystemInterface::SetMouseCursor(const Rml::String& name) {
    const int id = cursor_id_of_name(name);
    // An unknown name keeps the current cursor.
    if (!id) return;
    // Handle and id change together and only after a successful load, so they cannot describe
    // different shapes.
    if (CursorHandle h = window_system().load_standard_cursor(id)) {
        cursor_handle = h;
        cursor_id = id;
    }
    if (cursor_published) {
        publish_cursor_ownership();
        if (apply_cursor) apply_cursor();
    }
}

void OverlaySystemInterface::SetClipboardText(const Rml::String& text) {
    if (property_window) window_system().set_clipboard_text(property_window, text);
}

void OverlaySystemInterface::GetClipboardText(Rml::String& text) {
    if (property_window) window_system().get_clipboard_text(property_window, text);
}

void OverlaySystemInterface::ActivateKeyboard(Rml::Vector2f caret, float line_height) {
    // The casts cut off the fraction: a caret at 10.9 is placed at 10.
    if (property_window)
        window_system().place_input_method(property_window, int(caret.x), int(caret.y), int(line_height));
}

void OverlaySystemInterface::publish_cursor_ownership() {
    auto* x11 = dynamic_cast<X11WindowSystem*>(&window_system());
    // The chain stops at the first failure, so the shape is not written unless the process id was.
    // Window systems other than X11 give a null x11 and count as a failure.
    bool ok = property_window && is_published_cursor_id(cursor_id) && x11 &&
              x11->set_property(property_window, kCursorProcessProperty, game_process_id) &&
              x11->set_property(property_window, kCursorShapeProperty, std::uintptr_t(cursor_id));
    // Publication may be tried at every cursor change, so the failure is written once per object.
    if (!ok && !publish_failure_logged) {
        publish_failure_logged = true;
        std::fputs("GUI cursor ownership publication failed; native cursor coordination unavailable.\n", stderr);
    }
}

}  // namespace VekMP::Client
