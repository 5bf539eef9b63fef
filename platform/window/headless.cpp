/*
 * Implements the window system in memory, with no display: windows, cursor, keys, clipboard and
 * input method position are plain fields that setters fill and queries read back. The state sits
 * in one Impl behind one mutex, which the methods that touch it hold while they do so. Queries
 * about an unknown window return zero, false or an empty value, and setters ignore it. Raw motion
 * is the one path that calls out to other code, and it does so after the lock is released.
 */
#include "platform/window/window.hpp"

#include <bitset>
#include <map>
#include <mutex>
#include <string>

namespace VekMP::Platform {

CursorHandle standard_cursor_handle(int id);

// The mutex guards the other members. It is not recursive, so a method holding it must not call
// another public method that locks.
struct HeadlessWindowSystem::Impl {
    struct Window {
        std::u16string class_name;
        // The thread and process the window belongs to; owner_window below is a different thing,
        // the handle of an owning window, with 0 for none.
        WindowOwner owner;
        bool visible = true;
        bool iconic = false;
        WindowHandle owner_window = 0;
        bool tool_window = false;
        // Left, top, right, bottom; right and bottom are coordinates, not a size.
        std::int32_t rect[4] = {0, 0, 1280, 720};
        std::uint64_t close_requests = 0;
        // The transparent comparison lets a property be looked up by string view without building
        // a string first.
        std::map<std::u16string, std::uintptr_t, std::less<>> properties;
        bool spot_set = false;
        int spot[3] = {0, 0, 0};  // caret x, y and the candidates' top edge
    };

    std::mutex mutex;
    std::map<WindowHandle, Window> windows;
    // Not put back by reset(), so a handle from before a reset does not come to name a later
    // window.
    WindowHandle next_handle = 0x10010;
    WindowHandle foreground = 0;
    CursorHandle cursor = nullptr;
    std::uint64_t set_cursor_calls = 0;
    std::bitset<256> keys, toggled;
    RawMotionHandler raw_motion;
    bool raw_input_available = true;
    int cursor_x = 0, cursor_y = 0;
    bool clipboard_set = false;
    std::string clipboard;  // as it would be read back: up to the first zero

    // Call with the mutex held, and use the pointer only while it stays held, since another thread
    // could erase the window afterwards.
    Window* find(WindowHandle h) {
        auto it = windows.find(h);
        return it == windows.end() ? nullptr : &it->second;
    }
};

HeadlessWindowSystem::HeadlessWindowSystem() : impl_(new Impl) {}

HeadlessWindowSystem::~HeadlessWindowSystem() { delete impl_; }

WindowHandle HeadlessWindowSystem::foreground_window() {
    std::lock_guard lock(impl_->mutex);
    return impl_->foreground;
}

// Returns 0 for an unknown window and for a missing property alike, so a property stored as 0
// cannot be told apart from one that is not set.
std::uintptr_t HeadlessWindowSystem::get_property(WindowHandle window, std::u16string_view name) {
    std::lock_guard lock(impl_->mutex);
    Impl::Window* w = impl_->find(window);
    if (w == nullptr) return 0;
    auto it = w->properties.find(name);
    return it == w->properties.end() ? 0 : it->second;
}

bool HeadlessWindowSystem::is_window_visible(WindowHandle window) {
    std::lock_guard lock(impl_->mutex);
    Impl::Window* w = impl_->find(window);
    return w != nullptr && w->visible;
}

bool HeadlessWindowSystem::is_iconic(WindowHandle window) {
    std::lock_guard lock(impl_->mutex);
    Impl::Window* w = impl_->find(window);
    return w != nullptr && w->iconic;
}

WindowOwner HeadlessWindowSystem::window_owner(WindowHandle window) {
    std::lock_guard lock(impl_->mutex);
    Impl::Window* w = impl_->find(window);
    return w == nullptr ? WindowOwner{} : w->owner;
}

std::u16string HeadlessWindowSystem::class_name(WindowHandle window, std::size_t max_units) {
    std::lock_guard lock(impl_->mutex);
    Impl::Window* w = impl_->find(window);
    if (w == nullptr) return {};
    // substr clamps the count, so a limit longer than the name returns the whole name.
    return w->class_name.substr(0, max_units);
}

CursorHandle HeadlessWindowSystem::load_standard_cursor(int id) { return standard_cursor_handle(id); }

CursorHandle HeadlessWindowSystem::set_cursor(CursorHandle cursor) {
    std::lock_guard lock(impl_->mutex);
    CursorHandle previous = impl_->cursor;
    impl_->cursor = cursor;
    // Counts each call, including one that sets the cursor already in place.
    ++impl_->set_cursor_calls;
    return previous;
}

bool HeadlessWindowSystem::async_key_down(int virtual_key) {
    // Indexes outside 0..255 are turned away first, because bitset::test throws for them and a
    // negative value would become a huge index.
    if (virtual_key < 0 || virtual_key > 255) return false;
    std::lock_guard lock(impl_->mutex);
    return impl_->keys.test(static_cast<std::size_t>(virtual_key));
}

// Returns a snapshot in ascending handle order, which is the order of creation and not a stacking
// order. Invisible and owned windows are included and marked as such.
std::vector<TopLevelWindow> HeadlessWindowSystem::top_level_windows() {
    std::lock_guard lock(impl_->mutex);
    std::vector<TopLevelWindow> out;
    out.reserve(impl_->windows.size());
    for (const auto& [handle, w] : impl_->windows) {
        TopLevelWindow t;
        t.window = handle;
        t.process_id = w.owner.process_id;
        t.visible = w.visible;
        t.owned = w.owner_window != 0;
        t.tool_window = w.tool_window;
        t.left = w.rect[0];
        t.top = w.rect[1];
        t.right = w.rect[2];
        t.bottom = w.rect[3];
        out.push_back(t);
    }
    return out;
}

bool HeadlessWindowSystem::post_close_request(WindowHandle window) {
    std::lock_guard lock(impl_->mutex);
    Impl::Window* w = impl_->find(window);
    if (w == nullptr) return false;
    // Only the request is counted; the window stays until destroy_window is called.
    ++w->close_requests;
    return true;
}

WindowHandle HeadlessWindowSystem::create_window(std::u16string_view class_name,
                                                 std::uint32_t thread_id,
                                                 std::uint32_t process_id) {
    std::lock_guard lock(impl_->mutex);
    const WindowHandle h = impl_->next_handle;
    // The first window gets 0x10010, the next 0x10020, and so on.
    impl_->next_handle += 0x10;
    Impl::Window w;
    w.class_name = std::u16string(class_name);
    // A zero id stands for the calling thread, and below for the current process.
    w.owner.thread_id = thread_id != 0 ? thread_id : current_thread_id();
    w.owner.process_id = process_id != 0 ? process_id : current_process_id();
    impl_->windows.emplace(h, std::move(w));
    return h;
}

void HeadlessWindowSystem::destroy_window(WindowHandle window) {
    std::lock_guard lock(impl_->mutex);
    impl_->windows.erase(window);
    // Keeps foreground from naming a window that is gone; erasing an unknown handle above does
    // nothing.
    if (impl_->foreground == window) impl_->foreground = 0;
}

void HeadlessWindowSystem::set_foreground(WindowHandle window) {
    std::lock_guard lock(impl_->mutex);
    // An unknown handle clears the foreground instead of leaving the previous window there.
    impl_->foreground = impl_->find(window) != nullptr ? window : 0;
}

void HeadlessWindowSystem::set_property(WindowHandle window, std::u16string_view name,
                                        std::uintptr_t value) {
    std::lock_guard lock(impl_->mutex);
    // Creates the property or overwrites its earlier value.
    if (Impl::Window* w = impl_->find(window)) w->properties[std::u16string(name)] = value;
}

void HeadlessWindowSystem::remove_property(WindowHandle window, std::u16string_view name) {
    std::lock_guard lock(impl_->mutex);
    if (Impl::Window* w = impl_->find(window)) {
        auto it = w->properties.find(name);
        if (it != w->properties.end()) w->properties.erase(it);
    }
}

void HeadlessWindowSystem::set_visible(WindowHandle window, bool visible) {
    std::lock_guard lock(impl_->mutex);
    if (Impl::Window* w = impl_->find(window)) w->visible = visible;
}

void HeadlessWindowSystem::set_iconic(WindowHandle window, bool iconic) {
    std::lock_guard lock(impl_->mutex);
    if (Impl::Window* w = impl_->find(window)) w->iconic = iconic;
}

void HeadlessWindowSystem::set_rect(WindowHandle window, std::int32_t left, std::int32_t top, std::int32_t right,
                                    std::int32_t bottom) {
    std::lock_guard lock(impl_->mutex);
    if (Impl::Window* w = impl_->find(window)) {
        w->rect[0] = left;
        w->rect[1] = top;
        w->rect[2] = right;
        w->rect[3] = bottom;
    }
}

void HeadlessWindowSystem::set_owner_window(WindowHandle window, WindowHandle owner) {
    std::lock_guard lock(impl_->mutex);
    if (Impl::Window* w = impl_->find(window)) w->owner_window = owner;
}

bool HeadlessWindowSystem::cursor_position(int& x, int& y) {
    std::lock_guard lock(impl_->mutex);
    x = impl_->cursor_x;
    y = impl_->cursor_y;
    return true;
}

void HeadlessWindowSystem::set_cursor_position(int x, int y) {
    std::lock_guard lock(impl_->mutex);
    impl_->cursor_x = x;
    impl_->cursor_y = y;
}

// Treats the stored rectangle as the client area: 100, 50, 740, 530 gives position 100, 50 and
// size 640 by 480. For an unknown window the outputs are left unchanged.
bool HeadlessWindowSystem::client_rect(WindowHandle window, int& x, int& y, int& width, int& height) {
    std::lock_guard lock(impl_->mutex);
    const Impl::Window* w = impl_->find(window);
    if (w == nullptr) return false;
    x = w->rect[0];
    y = w->rect[1];
    width = w->rect[2] - w->rect[0];
    height = w->rect[3] - w->rect[1];
    return true;
}

WindowHandle HeadlessWindowSystem::owner_window(WindowHandle window) {
    std::lock_guard lock(impl_->mutex);
    const Impl::Window* w = impl_->find(window);
    return w == nullptr ? 0 : w->owner_window;
}

void HeadlessWindowSystem::set_tool_window(WindowHandle window, bool tool_window) {
    std::lock_guard lock(impl_->mutex);
    if (Impl::Window* w = impl_->find(window)) w->tool_window = tool_window;
}

std::uint64_t HeadlessWindowSystem::close_requests(WindowHandle window) {
    std::lock_guard lock(impl_->mutex);
    Impl::Window* w = impl_->find(window);
    return w == nullptr ? 0 : w->close_requests;
}

// The toggle state is kept apart from the pressed state: set_key_down does not flip it, so a test
// sets it through set_key_toggled.
bool HeadlessWindowSystem::key_toggled(int virtual_key) {
    if (virtual_key < 0 || virtual_key > 255) return false;
    std::lock_guard lock(impl_->mutex);
    return impl_->toggled.test(static_cast<std::size_t>(virtual_key));
}

void HeadlessWindowSystem::set_key_toggled(int virtual_key, bool on) {
    if (virtual_key < 0 || virtual_key > 255) return;
    std::lock_guard lock(impl_->mutex);
    impl_->toggled.set(static_cast<std::size_t>(virtual_key), on);
}

bool HeadlessWindowSystem::set_raw_motion_handler(RawMotionHandler handler) {
    std::lock_guard lock(impl_->mutex);
    // An empty handler is accepted even when raw input is unavailable, so an installed handler can
    // still be removed.
    if (handler && !impl_->raw_input_available) return false;
    impl_->raw_motion = std::move(handler);
    return true;
}

void HeadlessWindowSystem::set_raw_input_available(bool available) {
    std::lock_guard lock(impl_->mutex);
    // Affects only later attempts to install a handler; one already in place stays and still
    // receives motion.
    impl_->raw_input_available = available;
}

void HeadlessWindowSystem::feed_raw_motion(double dx, double dy) {
    RawMotionHandler handler;
    {
        std::lock_guard lock(impl_->mutex);
        // The handler is copied under the lock and called after it is released, so it may call
        // back into this object without deadlock. It may therefore still run once after another
        // thread has replaced it.
        handler = impl_->raw_motion;
    }
    if (handler) handler(dx, dy);
}

void HeadlessWindowSystem::set_key_down(int virtual_key, bool down) {
    if (virtual_key < 0 || virtual_key > 255) return;
    std::lock_guard lock(impl_->mutex);
    impl_->keys.set(static_cast<std::size_t>(virtual_key), down);
}

CursorHandle HeadlessWindowSystem::current_cursor() {
    std::lock_guard lock(impl_->mutex);
    return impl_->cursor;
}

std::uint64_t HeadlessWindowSystem::set_cursor_calls() {
    std::lock_guard lock(impl_->mutex);
    return impl_->set_cursor_calls;
}

// Restores the starting state except for next_handle. The raw motion handler is dropped and raw
// input becomes available again.
void HeadlessWindowSystem::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->windows.clear();
    impl_->foreground = 0;
    impl_->cursor = nullptr;
    impl_->set_cursor_calls = 0;
    impl_->keys.reset();
    impl_->toggled.reset();
    impl_->raw_motion = nullptr;
    impl_->raw_input_available = true;
    impl_->cursor_x = impl_->cursor_y = 0;
    impl_->clipboard_set = false;
    impl_->clipboard.clear();
}

bool HeadlessWindowSystem::set_clipboard_text(WindowHandle window, const std::string& utf8) {
    std::lock_guard lock(impl_->mutex);
    // The window only has to exist; the text is shared by all windows and does not go away with
    // the one that set it.
    if (!impl_->find(window)) return false;
    impl_->clipboard_set = true;
    // Without a zero, find returns npos and substr keeps the whole text; "ab", a zero and "cd" are
    // stored as "ab".
    impl_->clipboard = utf8.substr(0, utf8.find('\0'));
    return true;
}

bool HeadlessWindowSystem::get_clipboard_text(WindowHandle window, std::string& utf8) {
    std::lock_guard lock(impl_->mutex);
    // The flag separates an empty text that was set, which succeeds, from a clipboard never
    // filled, which fails and leaves the output unchanged.
    if (!impl_->find(window) || !impl_->clipboard_set) return false;
    utf8 = impl_->clipboard;
    return true;
}

void HeadlessWindowSystem::place_input_method(WindowHandle window, int x, int y, int line_height) {
    std::lock_guard lock(impl_->mutex);
    if (Impl::Window* w = impl_->find(window)) {
        w->spot_set = true;
        w->spot[0] = x;
        w->spot[1] = y;
        // The candidates start two units below the line: y 100 with a line height of 20 gives 122.
        w->spot[2] = y + line_height + 2;
    }
}

bool HeadlessWindowSystem::input_method_spot(WindowHandle window, int& x, int& y, int& candidates_y) {
    std::lock_guard lock(impl_->mutex);
    const Impl::Window* w = impl_->find(window);
    // Fails until place_input_method has been called for this window, leaving the outputs
    // unchanged.
    if (!w || !w->spot_set) return false;
    x = w->spot[0];
    y = w->spot[1];
    candidates_y = w->spot[2];
    return true;
}

// The one shared instance, created on the first call; C++ guarantees that concurrent first calls
// create it only once.
HeadlessWindowSystem& headless_window_system() {
    // Never destroyed: the cursor hook may run during process exit.
    static HeadlessWindowSystem* system = new HeadlessWindowSystem;
    return *system;
}

}  // namespace VekMP::Platform
