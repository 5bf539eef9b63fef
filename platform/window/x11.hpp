#pragma once
// The X11 backend of the window layer: real top-level windows on an X display (Xvfb in tests),
// window properties as X properties (readable from other processes), foreground as the input
// focus, minimised state as WM_STATE, owner windows as WM_TRANSIENT_FOR, 32-bit ARGB windows that
// present the software GPU's pictures, input shapes for click-through, and translation of X
// events into the Win32-shaped messages the overlay handles.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/window.hpp"

namespace VekMP::Platform {

// Win32-shaped message codes.
inline constexpr std::uint32_t kWmSize = 0x0005;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmSetCursor = 0x0020;
inline constexpr std::uint32_t kWmKeyDown = 0x0100;
inline constexpr std::uint32_t kWmKeyUp = 0x0101;
inline constexpr std::uint32_t kWmChar = 0x0102;
inline constexpr std::uint32_t kWmImeStartComposition = 0x010D;
inline constexpr std::uint32_t kWmImeEndComposition = 0x010E;
inline constexpr std::uint32_t kWmImeComposition = 0x010F;
inline constexpr std::uint32_t kWmMouseMove = 0x0200;
inline constexpr std::uint32_t kWmLButtonDown = 0x0201;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmRButtonDown = 0x0204;
inline constexpr std::uint32_t kWmRButtonUp = 0x0205;
inline constexpr std::uint32_t kWmMButtonDown = 0x0207;
inline constexpr std::uint32_t kWmMButtonUp = 0x0208;
inline constexpr std::uint32_t kWmMouseWheel = 0x020A;
inline constexpr std::uint32_t kWmMouseLeave = 0x02A3;
// Hit-test code of kWmSetCursor (low half of the second parameter; the high half is the mouse message).
inline constexpr std::intptr_t kHtClient = 1;
// The client message that carries a posted kWmSetCursor between processes.
inline constexpr const char* kSetCursorMessage = "_VEK_WM_SETCURSOR";
// Composition flags of kWmImeComposition (second parameter).
inline constexpr std::intptr_t kGcsCompStr = 0x0008;
inline constexpr std::intptr_t kGcsCursorPos = 0x0080;
inline constexpr std::intptr_t kGcsResultStr = 0x0800;

struct WindowMessage {
    WindowHandle window = 0;
    std::uint32_t message = 0;
    std::uintptr_t wparam = 0;
    std::intptr_t lparam = 0;
    // Composition text of kWmImeComposition (UTF-16) and its caret position in code units.
    std::u16string text;
    int caret = -1;
};

// UTF-8 of one code point, and of UTF-16 text (an unpaired surrogate becomes U+FFFD).
std::string utf8_of_code_point(char32_t c);
std::string utf8_of_utf16(std::u16string_view text);

// Virtual-key code of an X key symbol (0 when there is none).
int virtual_key_of_keysym(unsigned long keysym);

class X11WindowSystem final : public WindowSystem {
public:
    // nullptr when the display cannot be opened.
    static std::unique_ptr<X11WindowSystem> open(const char* display_name = nullptr);
    ~X11WindowSystem() override;

    WindowHandle foreground_window() override;
    std::uintptr_t get_property(WindowHandle window, std::u16string_view name) override;
    bool is_window_visible(WindowHandle window) override;
    bool is_iconic(WindowHandle window) override;
    WindowOwner window_owner(WindowHandle window) override;
    std::u16string class_name(WindowHandle window, std::size_t max_units) override;
    CursorHandle load_standard_cursor(int id) override;
    CursorHandle set_cursor(CursorHandle cursor) override;
    // The process's cursor (last set_cursor) and how often it was set.
    CursorHandle current_cursor();
    std::uint64_t set_cursor_calls();
    bool async_key_down(int virtual_key) override;
    bool key_toggled(int virtual_key) override;
    // Raw motion: XInput2 raw events of the master pointer, selected on the root window.
    bool set_raw_motion_handler(RawMotionHandler handler) override;
    std::vector<TopLevelWindow> top_level_windows() override;
    bool post_close_request(WindowHandle window) override;
    // Posts kWmSetCursor (client area, mouse move) to a window of any process.
    bool post_set_cursor(WindowHandle window);
    // Ends the window's open composition: its text (as the input method gives it back, else as last
    // shown) arrives as the composition's result. False when no composition is open.
    bool complete_composition(WindowHandle window);
    // The window's resolution in dots per inch; 0 when it cannot be read.
    int window_dpi(WindowHandle window);
    // The rectangle of the monitor the window is on (RandR monitors: the one it overlaps most, else
    // the nearest; the whole screen without them).
    bool monitor_rect(WindowHandle window, int& x, int& y, int& width, int& height);
    // Borderless: no window-manager decorations (_MOTIF_WM_HINTS).
    bool is_borderless(WindowHandle window);
    void set_borderless(WindowHandle window);

    struct WindowOptions {
        std::u16string class_name;
        std::string title;
        int x = 0, y = 0, width = 1280, height = 720;
        bool argb = false;         // 32-bit visual with alpha (composed over what lies below)
        bool tool_window = false;  // kept out of task bars
        std::uint32_t background = 0;  // 0xRRGGBB for windows that are not ARGB
    };
    WindowHandle create_window(const WindowOptions& options);
    void destroy_window(WindowHandle window);
    bool is_window(WindowHandle window);
    bool set_property(WindowHandle window, std::u16string_view name, std::uintptr_t value);
    bool remove_property(WindowHandle window, std::u16string_view name);
    void show(WindowHandle window);
    void hide(WindowHandle window);
    void minimise(WindowHandle window);
    void restore(WindowHandle window);
    bool set_foreground(WindowHandle window);
    void set_owner_window(WindowHandle window, WindowHandle owner);
    WindowHandle owner_window(WindowHandle window) override;
    // The CLIPBOARD selection (x11_clipboard.cpp): set, the window owns it and answers other
    // clients from pump() (as UTF8_STRING, STRING or TEXT) until one of them takes it; read, the
    // owner is asked for UTF8_STRING (else STRING) and waited for up to a second. Text over 1 MiB,
    // or handed over in parts (INCR), is not read.
    bool set_clipboard_text(WindowHandle window, const std::string& utf8) override;
    bool get_clipboard_text(WindowHandle window, std::string& utf8) override;
    // The input context's spot: the composition at the caret, the candidates below the line.
    void place_input_method(WindowHandle window, int x, int y, int line_height) override;
    // Where place_input_method last put the spot (window coordinates); false when never.
    bool input_method_spot(WindowHandle window, int& x, int& y);
    // Screen rectangle of the window (its client area: these windows have no frame).
    bool window_rect(WindowHandle window, int& x, int& y, int& width, int& height);
    void move_window(WindowHandle window, int x, int y, int width, int height);
    void raise_window(WindowHandle window);
    // Click-through: the window takes no pointer input anywhere.
    void set_click_through(WindowHandle window, bool click_through);
    bool capture_mouse(WindowHandle window);
    void release_mouse(WindowHandle window);
    WindowHandle mouse_capture() const { return capture_; }
    // Pointer position on the screen.
    bool cursor_position(int& x, int& y) override;
    // X windows have no frame of their own: the client area is the window rectangle.
    bool client_rect(WindowHandle window, int& x, int& y, int& width, int& height) override {
        return window_rect(window, x, y, width, height);
    }
    // Fills a window with a colour (the sim game's picture).
    void fill(WindowHandle window, std::uint32_t rgb);
    // A simple picture: shapes drawn in order (colours 0xRRGGBB, window coordinates). Text uses
    // the server's default font, its baseline at y.
    struct Shape {
        enum class Kind { Rectangle, Disc, Line, Text } kind = Kind::Rectangle;
        std::uint32_t rgb = 0;
        int x = 0, y = 0;
        int width = 0, height = 0;  // Rectangle; Disc: width is the diameter
        int x2 = 0, y2 = 0;         // Line
        int thickness = 1;          // Line
        std::string text;           // Text (Latin-1 bytes of the default font)
    };
    // Paints the shapes over a cleared background through an off-screen copy (no flicker).
    void paint(WindowHandle window, std::uint32_t background, const std::vector<Shape>& shapes);
    // Reads the screen (root window) pixels as 0x00RRGGBB.
    std::vector<std::uint32_t> screenshot(int x, int y, int width, int height);

    // Messages: every pending X event of the process's windows is translated and handed to the
    // handler of its window.
    using MessageHandler = std::function<void(const WindowMessage&)>;
    void set_message_handler(WindowHandle window, MessageHandler handler);
    void pump();
    void flush();
    // Counter of cursor show calls (the display count of the process cursor).
    int show_cursor(bool show);

    struct Impl;

private:
    X11WindowSystem();
    std::unique_ptr<Impl> impl_;
    WindowHandle capture_ = 0;
};

}  // namespace VekMP::Platform
