#pragma once
// Windows, window properties, the cursor and the key state, in the shape the mod and the overlay
// use them. The backend is process-wide; the headless in-process backend is the default and is
// what unit tests drive. An X11 backend plugs in through set_window_system.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace VekMP::Platform {

using WindowHandle = std::uintptr_t;  // 0: no window
using CursorHandle = void*;           // nullptr: no cursor

// Standard cursor resource ids.
inline constexpr int kCursorArrow = 32512;
inline constexpr int kCursorIBeam = 32513;
inline constexpr int kCursorWait = 32514;
inline constexpr int kCursorCross = 32515;
inline constexpr int kCursorUpArrow = 32516;
inline constexpr int kCursorSizeNwse = 32642;
inline constexpr int kCursorSizeNesw = 32643;
inline constexpr int kCursorSizeWe = 32644;
inline constexpr int kCursorSizeNs = 32645;
inline constexpr int kCursorSizeAll = 32646;
inline constexpr int kCursorNo = 32648;
inline constexpr int kCursorHand = 32649;
inline constexpr int kCursorAppStarting = 32650;
inline constexpr int kCursorHelp = 32651;

struct WindowOwner {
    std::uint32_t thread_id = 0;
    std::uint32_t process_id = 0;
};

// What a top-level window enumeration reports of one window.
struct TopLevelWindow {
    WindowHandle window = 0;
    std::uint32_t process_id = 0;
    bool visible = false;
    bool owned = false;        // has an owner window
    bool tool_window = false;  // a tool window (kept out of the task bar)
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // The window that has the user's focus, or 0.
    virtual WindowHandle foreground_window() = 0;
    // A window property's value; 0 when the window or the property does not exist.
    virtual std::uintptr_t get_property(WindowHandle window, std::u16string_view name) = 0;
    virtual bool is_window_visible(WindowHandle window) = 0;
    virtual bool is_iconic(WindowHandle window) = 0;
    // The thread that created the window and its process; zeros for an unknown window.
    virtual WindowOwner window_owner(WindowHandle window) = 0;
    // The window's class name, at most max_units units; empty for an unknown window.
    virtual std::u16string class_name(WindowHandle window, std::size_t max_units) = 0;
    // The shared handle of a standard cursor, or nullptr for an unknown id.
    virtual CursorHandle load_standard_cursor(int id) = 0;
    // Sets the process's cursor; returns the previous one.
    virtual CursorHandle set_cursor(CursorHandle cursor) = 0;
    // True while the key with this virtual-key code is held.
    virtual bool async_key_down(int virtual_key) = 0;
    // True while a lock key (Caps Lock 0x14, Num Lock 0x90, Scroll Lock 0x91) is toggled on.
    virtual bool key_toggled(int /*virtual_key*/) { return false; }
    // Relative motion reports of the mouse device (raw input): device units, whatever the pointer's
    // position, the screen edges or a grab. An empty handler stops the reports. They arrive on the
    // thread that runs the backend's event pump (X11: pump()). False when the reports cannot be
    // had (no raw input on this backend or display); an empty handler always succeeds.
    using RawMotionHandler = std::function<void(double dx, double dy)>;
    virtual bool set_raw_motion_handler(RawMotionHandler handler) { return !handler; }
    // Every top-level window, in enumeration order (none by default).
    virtual std::vector<TopLevelWindow> top_level_windows() { return {}; }
    // Posts a close request to the window's queue; false for an unknown window.
    virtual bool post_close_request(WindowHandle /*window*/) { return false; }
    // The pointer's position in screen coordinates; false when it cannot be read.
    virtual bool cursor_position(int& x, int& y) = 0;
    // The window's client area in screen coordinates; false for an unknown window.
    virtual bool client_rect(WindowHandle window, int& x, int& y, int& width, int& height) = 0;
    // The window that owns this one (0: none).
    virtual WindowHandle owner_window(WindowHandle window) = 0;
    // The clipboard's text (UTF-8). Setting it makes the window its owner until another program
    // takes it; false when the window is unknown or the clipboard refuses it.
    virtual bool set_clipboard_text(WindowHandle window, const std::string& utf8) = 0;
    // The clipboard's text up to its first zero, as valid UTF-8; false (text left unchanged) when
    // the clipboard holds no text or its owner does not answer.
    virtual bool get_clipboard_text(WindowHandle window, std::string& utf8) = 0;
    // Places the input method's composition and candidate windows at a text caret (window
    // coordinates) on a line this high: the candidates go below the line.
    virtual void place_input_method(WindowHandle window, int x, int y, int line_height) = 0;
};

// The main window of a process among the top-level windows: visible, without owner, not a tool
// window, the largest non-zero area (width times height, negative extents count as 0); the first
// one found wins a tie. 0 when there is none.
WindowHandle main_window_of_process(const std::vector<TopLevelWindow>& windows, std::uint32_t process_id);

// The process's window system (the headless one unless another was installed).
WindowSystem& window_system();
// Installs a backend; nullptr goes back to the headless one. The caller keeps ownership.
void set_window_system(WindowSystem* system);

// The standard cursor id of a handle from load_standard_cursor, or 0.
int standard_cursor_id(CursorHandle cursor);

// Kernel thread id of the calling thread.
std::uint32_t current_thread_id();
std::uint32_t current_process_id();

// An in-process window system: windows are records, nothing is shown.
class HeadlessWindowSystem final : public WindowSystem {
public:
    HeadlessWindowSystem();
    ~HeadlessWindowSystem() override;
    HeadlessWindowSystem(const HeadlessWindowSystem&) = delete;
    HeadlessWindowSystem& operator=(const HeadlessWindowSystem&) = delete;

    WindowHandle foreground_window() override;
    std::uintptr_t get_property(WindowHandle window, std::u16string_view name) override;
    bool is_window_visible(WindowHandle window) override;
    bool is_iconic(WindowHandle window) override;
    WindowOwner window_owner(WindowHandle window) override;
    std::u16string class_name(WindowHandle window, std::size_t max_units) override;
    CursorHandle load_standard_cursor(int id) override;
    CursorHandle set_cursor(CursorHandle cursor) override;
    bool async_key_down(int virtual_key) override;
    bool key_toggled(int virtual_key) override;
    bool set_raw_motion_handler(RawMotionHandler handler) override;
    std::vector<TopLevelWindow> top_level_windows() override;
    bool post_close_request(WindowHandle window) override;
    bool cursor_position(int& x, int& y) override;
    // The window rectangle (no frame: the whole rectangle is the client area).
    bool client_rect(WindowHandle window, int& x, int& y, int& width, int& height) override;
    WindowHandle owner_window(WindowHandle window) override;
    bool set_clipboard_text(WindowHandle window, const std::string& utf8) override;
    bool get_clipboard_text(WindowHandle window, std::string& utf8) override;
    void place_input_method(WindowHandle window, int x, int y, int line_height) override;
    // Where the window's input method was last placed: the caret and the line's bottom edge plus
    // the margin the candidates keep (false when it never was).
    bool input_method_spot(WindowHandle window, int& x, int& y, int& candidates_y);

    // Creates a visible, not minimised window owned by the given thread and process
    // (defaults: the calling thread and this process).
    WindowHandle create_window(std::u16string_view class_name, std::uint32_t thread_id = 0,
                               std::uint32_t process_id = 0);
    void destroy_window(WindowHandle window);
    void set_foreground(WindowHandle window);
    void set_property(WindowHandle window, std::u16string_view name, std::uintptr_t value);
    void remove_property(WindowHandle window, std::u16string_view name);
    void set_visible(WindowHandle window, bool visible);
    void set_iconic(WindowHandle window, bool iconic);
    // Window rectangle (new windows: 0,0 to 1280,720), owner window and tool-window style.
    void set_rect(WindowHandle window, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);
    void set_owner_window(WindowHandle window, WindowHandle owner);
    void set_tool_window(WindowHandle window, bool tool_window);
    // Close requests posted to the window so far (0 for an unknown window).
    std::uint64_t close_requests(WindowHandle window);
    void set_key_down(int virtual_key, bool down);
    void set_key_toggled(int virtual_key, bool on);
    // The pointer's screen position (0, 0 until set).
    void set_cursor_position(int x, int y);
    // One raw motion report of the mouse: handed to the handler at once.
    void feed_raw_motion(double dx, double dy);
    // Whether a raw motion handler can be registered (true until set otherwise).
    void set_raw_input_available(bool available);
    CursorHandle current_cursor();
    std::uint64_t set_cursor_calls();
    // Removes every window, key and cursor state.
    void reset();

private:
    struct Impl;
    Impl* impl_;
};

// The process's headless backend (always exists, whether or not it is the installed one).
HeadlessWindowSystem& headless_window_system();

}  // namespace VekMP::Platform

// The cursor function that programs import from this library; it forwards to the window system.
extern "C" VekMP::Platform::CursorHandle SetCursor(VekMP::Platform::CursorHandle cursor);
