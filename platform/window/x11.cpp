/*
 * Implements the window system on an X display through Xlib. open() connects, create_window enters
 * each new window in impl_->own, and pump() turns the X events of those windows into WindowMessage
 * values for the handler set on each. A handle is simply the X window id, so windows of other
 * programs can be queried too, mostly through their X properties. The methods share the display,
 * the own map, the cursor cache and the clipboard state in impl_, and the mouse grab in capture_.
 * Xlib buffers requests, so methods that change something usually end with a flush.
 */
#include "platform/window/x11_impl.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace VekMP::Platform {

CursorHandle standard_cursor_handle(int id);

// Decodes UTF-8 by the lead byte: its high bits give the length n and the first payload bits, and
// every following byte adds six more. C3 A9, for example, gives 3 << 6 | 0x29 = 0xE9. A byte that
// cannot start a sequence becomes U+FFFD and is skipped alone.
std::u16string utf16_of(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        std::uint32_t c;
        int n;
        if (b < 0x80) c = b, n = 1;
        else if ((b & 0xE0) == 0xC0) c = b & 0x1F, n = 2;
        else if ((b & 0xF0) == 0xE0) c = b & 0x0F, n = 3;
        else if ((b & 0xF8) == 0xF0) c = b & 0x07, n = 4;
        else c = 0xFFFD, n = 1;
        // A sequence cut off by the end of the input yields one U+FFFD and ends the loop, so the
        // reads below stay inside s.
        if (i + std::size_t(n) > s.size()) {
            out.push_back(0xFFFD);
            break;
        }
        for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + std::size_t(k)]) & 0x3F);
        i += std::size_t(n);
        // Code points beyond 16 bits become a surrogate pair: 0x1F600 leaves 0xF600 after the
        // subtraction, whose upper ten bits give 0xD83D and lower ten 0xDE00.
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

namespace {

struct KeyRow {
    unsigned long keysym;
    int vk;
};
// Searched in both directions with the first match winning, so row order matters where a code
// appears twice: 0x0D maps back to XK_Return rather than XK_KP_Enter, and 0xBB to XK_plus.
// Letters, digits and function keys are missing because both lookups handle them as ranges.
constexpr KeyRow kKeys[] = {
    {XK_BackSpace, 0x08}, {XK_Tab, 0x09}, {XK_Clear, 0x0C}, {XK_Return, 0x0D}, {XK_KP_Enter, 0x0D},
    {XK_Shift_L, 0x10}, {XK_Shift_R, 0x10}, {XK_Control_L, 0x11}, {XK_Control_R, 0x11}, {XK_Alt_L, 0x12},
    {XK_Alt_R, 0x12}, {XK_Pause, 0x13}, {XK_Caps_Lock, 0x14}, {XK_Escape, 0x1B}, {XK_space, 0x20},
    {XK_Prior, 0x21}, {XK_Next, 0x22}, {XK_End, 0x23}, {XK_Home, 0x24}, {XK_Left, 0x25}, {XK_Up, 0x26},
    {XK_Right, 0x27}, {XK_Down, 0x28}, {XK_Select, 0x29}, {XK_Print, 0x2C}, {XK_Execute, 0x2B},
    {XK_Insert, 0x2D}, {XK_Delete, 0x2E}, {XK_Help, 0x2F}, {XK_Super_L, 0x5B}, {XK_Super_R, 0x5C},
    {XK_Menu, 0x5D}, {XK_KP_0, 0x60}, {XK_KP_1, 0x61}, {XK_KP_2, 0x62}, {XK_KP_3, 0x63}, {XK_KP_4, 0x64},
    {XK_KP_5, 0x65}, {XK_KP_6, 0x66}, {XK_KP_7, 0x67}, {XK_KP_8, 0x68}, {XK_KP_9, 0x69},
    {XK_KP_Multiply, 0x6A}, {XK_KP_Add, 0x6B}, {XK_KP_Separator, 0x6C}, {XK_KP_Subtract, 0x6D},
    {XK_KP_Decimal, 0x6E}, {XK_KP_Divide, 0x6F}, {XK_Num_Lock, 0x90}, {XK_Scroll_Lock, 0x91},
    {XK_semicolon, 0xBA}, {XK_plus, 0xBB}, {XK_equal, 0xBB}, {XK_comma, 0xBC}, {XK_minus, 0xBD},
    {XK_period, 0xBE}, {XK_slash, 0xBF}, {XK_grave, 0xC0}, {XK_bracketleft, 0xDB}, {XK_backslash, 0xDC},
    {XK_bracketright, 0xDD}, {XK_apostrophe, 0xDE},
};

// Reverse of virtual_key_of_keysym, for async_key_down. Ranges go by offset: 0x74 is 4 past 0x70
// and gives XK_F5. Letters give the lower-case keysym, and a code without a row gives NoSymbol.
unsigned long keysym_of_virtual_key(int vk) {
    if (vk >= 'A' && vk <= 'Z') return XK_a + unsigned(vk - 'A');
    if (vk >= '0' && vk <= '9') return XK_0 + unsigned(vk - '0');
    if (vk >= 0x70 && vk <= 0x87) return XK_F1 + unsigned(vk - 0x70);
    for (const KeyRow& k : kKeys)
        if (k.vk == vk) return k.keysym;
    return NoSymbol;
}

// Both waiting cursors share the watch glyph. Ids without a case of their own, such as
// kCursorArrow, 32640 and 32641, fall back to the left pointer, so the result is always a valid
// glyph.
unsigned font_cursor_of(int id) {
    switch (id) {
        case kCursorIBeam: return XC_xterm;
        case kCursorWait: return XC_watch;
        case kCursorCross: return XC_crosshair;
        case kCursorUpArrow: return XC_center_ptr;
        case kCursorSizeNwse: return XC_bottom_right_corner;
        case kCursorSizeNesw: return XC_bottom_left_corner;
        case kCursorSizeWe: return XC_sb_h_double_arrow;
        case kCursorSizeNs: return XC_sb_v_double_arrow;
        case kCursorSizeAll: return XC_fleur;
        case kCursorNo: return XC_X_cursor;
        case kCursorHand: return XC_hand2;
        case kCursorAppStarting: return XC_watch;
        case kCursorHelp: return XC_question_arrow;
        default: return XC_left_ptr;
    }
}


}  // namespace

// The size of c selects one to four bytes; the lead byte carries the length mark and the top bits,
// the others six bits each. U+20AC takes the three-byte branch and gives E2 82 AC. The value is
// not checked here, so callers must replace surrogates first, as utf8_of_utf16 does.
std::string utf8_of_code_point(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
    return out;
}

std::string utf8_of_utf16(std::u16string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // A high surrogate counts only with a low one right after it, and the ++i then consumes
        // both units: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate without its
        // partner becomes U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        out += utf8_of_code_point(c);
    }
    return out;
}

// Both letter cases give the same code, since a virtual key names the key and not the character:
// XK_a and XK_A are both 0x41. Returns 0 for a keysym outside the ranges and the table.
int virtual_key_of_keysym(unsigned long keysym) {
    if (keysym >= XK_a && keysym <= XK_z) return int('A' + (keysym - XK_a));
    if (keysym >= XK_A && keysym <= XK_Z) return int('A' + (keysym - XK_A));
    if (keysym >= XK_0 && keysym <= XK_9) return int('0' + (keysym - XK_0));
    if (keysym >= XK_F1 && keysym <= XK_F24) return int(0x70 + (keysym - XK_F1));
    for (const KeyRow& k : kKeys)
        if (k.keysym == keysym) return k.vk;
    return 0;
}


namespace {
// Replaces Xlib's default handler, which ends the process on a protocol error. Failed queries then
// show up only as zero results, which is why callers test the return values.
int ignore_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

X11WindowSystem::X11WindowSystem() : impl_(std::make_unique<Impl>()) {}

// A null name makes Xlib use the DISPLAY environment variable. Returns nullptr when no connection
// can be made, before any object exists, so the destructor can rely on a valid display.
std::unique_ptr<X11WindowSystem> X11WindowSystem::open(const char* name) {
    static std::once_flag threads_once;
    // XInitThreads has to come before the first other Xlib call when several threads use Xlib, and
    // once is enough for the process.
    std::call_once(threads_once, [] { XInitThreads(); });
    Display* d = XOpenDisplay(name);
    if (!d) return nullptr;
    XSetErrorHandler(ignore_errors);  // windows of other processes may vanish at any time
    std::unique_ptr<X11WindowSystem> s(new X11WindowSystem());
    s->impl_->display = d;
    s->impl_->root = DefaultRootWindow(d);
    // Needs the display set above. It runs before any window exists, so create_window can give
    // each new window an input context.
    s->impl_->open_input_method();
    return s;
}

// Tears down in order of dependence: each window's input context and surface before the window,
// all contexts before the input method, and the connection last, because every other call here
// still needs it.
X11WindowSystem::~X11WindowSystem() {
    impl_->check_input_method();
    for (auto& [w, own] : impl_->own) {
        // The registry was given a raw pointer to own.surface, so the entry has to go before the
        // surface is destroyed.
        Gpu::unregister_window_surface(WindowHandle(w));
        if (own.ic) XDestroyIC(own.ic);
        own.surface.reset();
        XDestroyWindow(impl_->display, w);
    }
    impl_->own.clear();
    for (auto& [id, c] : impl_->cursors) XFreeCursor(impl_->display, c);
    if (impl_->im) XCloseIM(impl_->im);
    XCloseDisplay(impl_->display);
}

// Creates the window unmapped; show() makes it appear. Returns 0 when Xlib yields no window id.
// Only argb windows that got a 32-bit visual receive a surface and an entry in the Gpu registry.
WindowHandle X11WindowSystem::create_window(const WindowOptions& o) {
    Display* d = impl_->display;
    XSetWindowAttributes attrs{};
    // The border pixel is set explicitly because a window whose depth differs from its parent's
    // cannot inherit the border; the server would answer BadMatch.
    unsigned long mask = CWEventMask | CWBorderPixel;
    attrs.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask | EnterWindowMask | LeaveWindowMask | StructureNotifyMask | FocusChangeMask;
    attrs.border_pixel = 0;
    Visual* visual = CopyFromParent;
    int depth = CopyFromParent;
    XVisualInfo vi{};
    Colormap colormap = 0;
    // Without a 32-bit TrueColor visual the window quietly falls back to the parent's visual and
    // the opaque background colour. With one it needs a colormap made for that visual, and
    // background 0 leaves it fully transparent until something is drawn.
    if (o.argb && XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &vi)) {
        visual = vi.visual;
        depth = 32;
        colormap = XCreateColormap(d, impl_->root, visual, AllocNone);
        attrs.colormap = colormap;
        attrs.background_pixel = 0;
        mask |= CWColormap | CWBackPixel;
    } else {
        attrs.background_pixel = o.background;
        mask |= CWBackPixel;
    }
    // X rejects a window of zero width or height, hence the minimum of 1 for each.
    const Window w = XCreateWindow(d, impl_->root, o.x, o.y, unsigned(std::max(1, o.width)),
                                   unsigned(std::max(1, o.height)), 0, depth, InputOutput, visual, mask, &attrs);
    if (!w) return 0;
    const std::string cls = utf8_of_utf16(o.class_name);
    // XSetClassHint copies the strings to the server, so pointing into cls is enough and the
    // const_cast never leads to a write.
    XClassHint hint;
    hint.res_name = const_cast<char*>(cls.c_str());
    hint.res_class = const_cast<char*>(cls.c_str());
    XSetClassHint(d, w, &hint);
    XStoreName(d, w, o.title.c_str());
    // No window manager runs under Xvfb: place the window exactly where asked.
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.x = o.x;
    size.y = o.y;
    size.width = o.width;
    size.height = o.height;
    XSetWMNormalHints(d, w, &size);
    // Stored as unsigned long because Xlib takes format-32 property data as an array of longs,
    // even where a long has 64 bits. window_owner reads both values back, and foreground_window
    // recognises an application window by the process id.
    const unsigned long pid = current_process_id(), tid = current_thread_id();
    XChangeProperty(d, w, impl_->atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XChangeProperty(d, w, impl_->atom("_VEK_WM_THREAD"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&tid), 1);
    if (o.tool_window) {
        const Atom utility = impl_->atom("_NET_WM_WINDOW_TYPE_UTILITY");
        XChangeProperty(d, w, impl_->atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&utility), 1);
    }
    // Announces that the window handles close requests itself: a window manager then sends a
    // client message, which pump() turns into kWmClose, instead of cutting the connection.
    Atom del = impl_->atom("WM_DELETE_WINDOW");
    XSetWMProtocols(d, w, &del, 1);
    // The size recorded here is what pump() compares with ConfigureNotify, so a first notification
    // with the same size sends no kWmSize.
    Impl::Own& own = impl_->own[w];
    own.width = o.width;
    own.height = o.height;
    own.colormap = colormap;
    impl_->create_input_context(w, own);
    if (own.ic) {
        // Keys the input method wants (composition keys) reach it through XFilterEvent.
        long im_events = 0;
        XGetICValues(own.ic, XNFilterEvents, &im_events, nullptr);
        // XSelectInput replaces the whole mask, so the original events must be included again
        // along with those of the input method.
        XSelectInput(d, w, attrs.event_mask | im_events);
    }
    if (depth == 32) {
        own.surface = std::make_unique<X11Surface>(d, w, visual, 32);
        Gpu::register_window_surface(WindowHandle(w), own.surface.get());
    }
    XFlush(d);
    return WindowHandle(w);
}

// Handles only windows made by create_window; other ids are ignored. Everything tied to the window
// is released while its entry in own still exists, and the entry is erased last because the
// iterator is used until then.
void X11WindowSystem::destroy_window(WindowHandle window) {
    auto it = impl_->own.find(Window(window));
    if (it == impl_->own.end()) return;
    Gpu::unregister_window_surface(window);
    impl_->check_input_method();
    if (it->second.ic) XDestroyIC(it->second.ic);
    it->second.surface.reset();
    // Must run while the window is still recorded as the grab holder; release_mouse ignores any
    // other window.
    if (capture_ == window) release_mouse(window);
    XDestroyWindow(impl_->display, Window(window));
    if (it->second.colormap) XFreeColormap(impl_->display, it->second.colormap);
    // The X server drops a selection when its owner window is destroyed, so the stored text could
    // no longer be offered to anyone.
    if (impl_->clipboard_owner == Window(window)) {
        impl_->clipboard_owner = 0;
        impl_->clipboard_text.clear();
    }
    impl_->own.erase(it);
    XFlush(impl_->display);
}

// Asks the server, so it also works for windows of other programs. The answer can be outdated at
// once, as such a window may vanish before the next request.
bool X11WindowSystem::is_window(WindowHandle window) {
    if (!window) return false;
    XWindowAttributes a;
    return XGetWindowAttributes(impl_->display, Window(window), &a) != 0;
}

// The input focus may sit on a child window, so the result is found by walking up the tree.
// Returns 0 when nothing, the root or merely the pointer position has the focus, and also when a
// window vanishes during the walk.
WindowHandle X11WindowSystem::foreground_window() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(impl_->display, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == impl_->root) return 0;
    // Climb to the application window (one with a process id, or the top-level window).
    for (Window w = focus;;) {
        std::vector<unsigned long> pid;
        // The process id is checked before the parent, so the application's own window is found
        // before a frame that a window manager may have put around it.
        if (impl_->read_cardinals(w, impl_->atom("_NET_WM_PID"), XA_CARDINAL, pid) && !pid.empty())
            return WindowHandle(w);
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(impl_->display, w, &root, &parent, &children, &n)) return 0;
        if (children) XFree(children);
        if (parent == root || parent == 0) return WindowHandle(w);
        w = parent;
    }
}

// Joins up to two 32-bit items, low half first, the layout set_property writes. Items 0x55667788
// and 0x11223344 give 0x1122334455667788. A property with a single item is accepted as a plain
// 32-bit value, and a missing one reads as 0, just like a stored 0.
std::uintptr_t X11WindowSystem::get_property(WindowHandle window, std::u16string_view name) {
    std::vector<unsigned long> v;
    if (!window || !impl_->read_cardinals(Window(window), impl_->atom(utf8_of_utf16(name)), XA_CARDINAL, v) || v.empty())
        return 0;
    // Each item arrives in a long, whose upper half may hold sign bits on 64-bit systems; the mask
    // keeps them out of the joined value.
    std::uint64_t value = v[0] & 0xFFFFFFFFu;
    if (v.size() > 1) value |= std::uint64_t(v[1] & 0xFFFFFFFFu) << 32;
    return std::uintptr_t(value);
}

// Splits the value into two 32-bit items because X properties have no 64-bit format. Both are
// written even when the upper half is 0, so a longer earlier value is replaced completely.
bool X11WindowSystem::set_property(WindowHandle window, std::u16string_view name, std::uintptr_t value) {
    if (!is_window(window)) return false;
    const unsigned long parts[2] = {static_cast<unsigned long>(std::uint64_t(value) & 0xFFFFFFFFu),
                                    static_cast<unsigned long>(std::uint64_t(value) >> 32)};
    XChangeProperty(impl_->display, Window(window), impl_->atom(utf8_of_utf16(name)), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(parts), 2);
    XFlush(impl_->display);
    return true;
}

// True means that the window exists, not that the property did: deleting an absent property is no
// error in X.
bool X11WindowSystem::remove_property(WindowHandle window, std::u16string_view name) {
    if (!is_window(window)) return false;
    XDeleteProperty(impl_->display, Window(window), impl_->atom(utf8_of_utf16(name)));
    XFlush(impl_->display);
    return true;
}

// IsViewable requires the window and all its ancestors to be mapped, so a mapped window inside an
// unmapped parent counts as invisible.
bool X11WindowSystem::is_window_visible(WindowHandle window) {
    XWindowAttributes a;
    return window && XGetWindowAttributes(impl_->display, Window(window), &a) && a.map_state == IsViewable;
}

// Reads the state from WM_STATE, whose type is the atom of the same name. minimise() and restore()
// write this property themselves, so the answer also holds when no window manager runs.
bool X11WindowSystem::is_iconic(WindowHandle window) {
    std::vector<unsigned long> v;
    const Atom wm_state = impl_->atom("WM_STATE");
    return window && impl_->read_cardinals(Window(window), wm_state, wm_state, v) && !v.empty() && v[0] == IconicState;
}

// Both ids come from properties that the creating program sets. The process id is a common
// convention, but the thread property is written by create_window, so windows of other programs
// normally report thread 0.
WindowOwner X11WindowSystem::window_owner(WindowHandle window) {
    std::vector<unsigned long> pid, tid;
    WindowOwner o;
    if (!window) return o;
    if (impl_->read_cardinals(Window(window), impl_->atom("_NET_WM_PID"), XA_CARDINAL, pid) && !pid.empty())
        o.process_id = std::uint32_t(pid[0]);
    if (impl_->read_cardinals(Window(window), impl_->atom("_VEK_WM_THREAD"), XA_CARDINAL, tid) && !tid.empty())
        o.thread_id = std::uint32_t(tid[0]);
    return o;
}

// Uses the class part of WM_CLASS, not the instance name. The text is converted before XFree
// releases both strings, and the limit counts UTF-16 units, not characters.
std::u16string X11WindowSystem::class_name(WindowHandle window, std::size_t max_units) {
    XClassHint hint{};
    if (!window || !XGetClassHint(impl_->display, Window(window), &hint)) return {};
    std::u16string out = hint.res_class ? utf16_of(hint.res_class) : std::u16string();
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out.substr(0, max_units);
}

CursorHandle X11WindowSystem::load_standard_cursor(int id) { return standard_cursor_handle(id); }

// Font cursors are created on first use and kept in impl_->cursors until the destructor frees
// them. A null or unknown handle is recorded and counted but leaves the displayed cursor as it
// was. The new cursor goes to every window in own at the time of the call.
CursorHandle X11WindowSystem::set_cursor(CursorHandle cursor) {
    const CursorHandle previous = impl_->current_cursor;
    impl_->current_cursor = cursor;
    ++impl_->set_cursor_calls;
    const int id = standard_cursor_id(cursor);
    if (id) {
        auto it = impl_->cursors.find(id);
        if (it == impl_->cursors.end())
            it = impl_->cursors.emplace(id, XCreateFontCursor(impl_->display, font_cursor_of(id))).first;
        for (auto& [w, own] : impl_->own) XDefineCursor(impl_->display, w, it->second);
        XFlush(impl_->display);
    }
    return previous;
}

CursorHandle X11WindowSystem::current_cursor() { return impl_->current_cursor; }
std::uint64_t X11WindowSystem::set_cursor_calls() { return impl_->set_cursor_calls; }

// Only keeps a counter and returns its new value; no request goes to the X server. From 0, hiding
// twice gives -2 and showing once then gives -1.
int X11WindowSystem::show_cursor(bool show) { return show ? ++impl_->cursor_count : --impl_->cursor_count; }

// Reads the keyboard state from the server rather than from events, so it works whichever window
// has the focus and without a running pump().
bool X11WindowSystem::async_key_down(int virtual_key) {
    char keys[32];
    XQueryKeymap(impl_->display, keys);
    auto down = [&](unsigned long sym) {
        const KeyCode code = XKeysymToKeycode(impl_->display, sym);
        // The key map has one bit per keycode: code 50 is bit 2 of byte 6. Keycode 0 means the
        // current layout has no key for the keysym.
        return code && (keys[code / 8] & (1 << (code % 8)));
    };
    // These three codes stand for either side of the keyboard, while the table lookup would return
    // only the left key.
    if (virtual_key == 0x10) return down(XK_Shift_L) || down(XK_Shift_R);
    if (virtual_key == 0x11) return down(XK_Control_L) || down(XK_Control_R);
    if (virtual_key == 0x12) return down(XK_Alt_L) || down(XK_Alt_R);
    const unsigned long sym = keysym_of_virtual_key(virtual_key);
    return sym != NoSymbol && down(sym);
}

// Walks the root's direct children, which X lists from the bottom of the stack to the top. Since
// their parent is the root, a.x and a.y are already screen coordinates.
std::vector<TopLevelWindow> X11WindowSystem::top_level_windows() {
    std::vector<TopLevelWindow> out;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(impl_->display, impl_->root, &root, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
        const Window w = children[i];
        XWindowAttributes a;
        // Skips windows that vanished after the list was fetched, and override-redirect ones,
        // which are typically menus and tooltips.
        if (!XGetWindowAttributes(impl_->display, w, &a) || a.override_redirect) continue;
        TopLevelWindow t;
        t.window = WindowHandle(w);
        t.process_id = window_owner(t.window).process_id;
        t.visible = a.map_state == IsViewable;
        Window transient = 0;
        t.owned = XGetTransientForHint(impl_->display, w, &transient) && transient;
        std::vector<unsigned long> type;
        t.tool_window = impl_->read_cardinals(w, impl_->atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, type) && !type.empty() &&
                        type[0] == impl_->atom("_NET_WM_WINDOW_TYPE_UTILITY");
        t.left = a.x;
        t.top = a.y;
        t.right = a.x + a.width;
        t.bottom = a.y + a.height;
        out.push_back(t);
    }
    if (children) XFree(children);
    return out;
}

// Sends the same client message a window manager would. With an empty event mask X delivers it to
// the client that created the window, and for a window of this backend pump() turns it into
// kWmClose. True means posted, not closed.
bool X11WindowSystem::post_close_request(WindowHandle window) {
    if (!is_window(window)) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = Window(window);
    e.xclient.message_type = impl_->atom("WM_PROTOCOLS");
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(impl_->atom("WM_DELETE_WINDOW"));
    XSendEvent(impl_->display, Window(window), False, NoEventMask, &e);
    XFlush(impl_->display);
    return true;
}

// Lets any program ask a window to set its cursor again. pump() passes data.l[0] on as the lparam
// of kWmSetCursor, so it is packed as for a real move: kHtClient in the low word, kWmMouseMove in
// the high word.
bool X11WindowSystem::post_set_cursor(WindowHandle window) {
    if (!is_window(window)) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = Window(window);
    e.xclient.message_type = impl_->atom(kSetCursorMessage);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(kHtClient | std::intptr_t(kWmMouseMove) << 16);
    XSendEvent(impl_->display, Window(window), False, NoEventMask, &e);
    XFlush(impl_->display);
    return true;
}

// Returns 0 for an unknown window or when the screen reports no physical width. The result
// describes the whole screen, so every window gets the same value.
int X11WindowSystem::window_dpi(WindowHandle window) {
    if (!is_window(window)) return 0;
    // The desktop's font resolution when it sets one (Xft.dpi), else the screen's size in millimetres.
    if (const char* resources = XResourceManagerString(impl_->display)) {
        const std::string all(resources);
        const std::size_t at = all.find("Xft.dpi:");
        if (at != std::string::npos) {
            // Skips the eight characters of the key; atof passes over the blanks after it. Values
            // outside 24 to 960, including the 0 that atof gives for text without a number, fall
            // through to the measured size.
            const double dpi = std::atof(all.c_str() + at + 8);
            if (dpi >= 24 && dpi <= 960) return int(dpi + 0.5);
        }
    }
    const int screen = DefaultScreen(impl_->display);
    const int mm = DisplayWidthMM(impl_->display, screen);
    if (mm <= 0) return 0;
    // One inch is 25.4 mm: 1920 pixels on 508 mm give 96. Adding 0.5 rounds to the nearest
    // integer.
    return int(DisplayWidth(impl_->display, screen) * 25.4 / mm + 0.5);
}

// Fills in the whole screen first and narrows it to one monitor only when RandR can name a better
// one, so an empty monitor list still leaves a usable rectangle.
bool X11WindowSystem::monitor_rect(WindowHandle window, int& x, int& y, int& width, int& height) {
    int wx = 0, wy = 0, ww = 0, wh = 0;
    if (!is_window(window) || !window_rect(window, wx, wy, ww, wh)) return false;
    const int screen = DefaultScreen(impl_->display);
    x = 0;
    y = 0;
    width = DisplayWidth(impl_->display, screen);
    height = DisplayHeight(impl_->display, screen);
    // The monitor the window overlaps most; without any overlap the one nearest to its centre.
    // Without RandR monitors the screen is the one monitor.
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // XRRGetMonitors needs RandR 1.5.
    if (!XRRQueryExtension(impl_->display, &event_base, &error_base) ||
        !XRRQueryVersion(impl_->display, &major, &minor) || major < 1 || (major == 1 && minor < 5))
        return width > 0 && height > 0;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(impl_->display, impl_->root, True, &count);
    const XRRMonitorInfo* best = nullptr;
    long long best_overlap = -1, best_distance = 0;
    const long long cx = wx + ww / 2, cy = wy + wh / 2;
    for (int i = 0; monitors && i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        if (m.width <= 0 || m.height <= 0) continue;
        // Overlap per axis, cut off at 0. A window from x = 1800 to 2200 overlaps monitors 0..1920
        // and 1920..3840 by 120 and 280 pixels, so at equal height the second one wins.
        const long long ox = std::max(0, std::min(wx + ww, m.x + m.width) - std::max(wx, m.x));
        const long long oy = std::max(0, std::min(wy + wh, m.y + m.height) - std::max(wy, m.y));
        // Distance from the window's centre to the nearest pixel column of the monitor, 0 when
        // inside: a centre at 2000 is 81 away from a monitor whose last column is 1919.
        const long long dx = cx < m.x ? m.x - cx : cx >= m.x + m.width ? cx - (m.x + m.width - 1) : 0;
        const long long dy = cy < m.y ? m.y - cy : cy >= m.y + m.height ? cy - (m.y + m.height - 1) : 0;
        const long long overlap = ox * oy, distance = dx * dx + dy * dy;
        // Overlap decides first. Distance counts only while neither candidate overlaps, and with
        // equal values the earlier monitor stays.
        if (!best || overlap > best_overlap || (overlap == 0 && best_overlap == 0 && distance < best_distance)) {
            best = &m;
            best_overlap = overlap;
            best_distance = distance;
        }
    }
    if (best) {
        x = best->x;
        y = best->y;
        width = best->width;
        height = best->height;
    }
    // Freed only here because best points into this array.
    if (monitors) XRRFreeMonitors(monitors);
    return width > 0 && height > 0;
}

// Needs the decorations bit in the flags as well as a zero decorations field; without the bit,
// that zero means nothing. The third item is the decorations field that set_borderless clears.
bool X11WindowSystem::is_borderless(WindowHandle window) {
    std::vector<unsigned long> hints;
    const Atom motif = impl_->atom("_MOTIF_WM_HINTS");
    return impl_->read_cardinals(Window(window), motif, motif, hints) && hints.size() >= 3 && (hints[0] & 2) &&
           hints[2] == 0;
}

// This is a hint that a window manager may honour; nothing about the window itself changes.
void X11WindowSystem::set_borderless(WindowHandle window) {
    // Decorations off: flags = decorations, decorations = none.
    const unsigned long hints[5] = {2, 0, 0, 0, 0};
    const Atom motif = impl_->atom("_MOTIF_WM_HINTS");
    XChangeProperty(impl_->display, Window(window), motif, motif, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(hints), 5);
    XFlush(impl_->display);
}

void X11WindowSystem::show(WindowHandle window) {
    XMapRaised(impl_->display, Window(window));
    XFlush(impl_->display);
}

void X11WindowSystem::hide(WindowHandle window) {
    XUnmapWindow(impl_->display, Window(window));
    XFlush(impl_->display);
}

// Writes the state before unmapping, so is_iconic reports true and an observer can tell minimising
// from plain hiding, which leaves WM_STATE alone.
void X11WindowSystem::minimise(WindowHandle window) {
    const Atom wm_state = impl_->atom("WM_STATE");
    const unsigned long state[2] = {IconicState, None};
    XChangeProperty(impl_->display, Window(window), wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    XUnmapWindow(impl_->display, Window(window));
    XFlush(impl_->display);
}

// Undoes minimise() in the same order: the state first, then the mapping. Unlike show(), it does
// not ask for the window to be raised.
void X11WindowSystem::restore(WindowHandle window) {
    const Atom wm_state = impl_->atom("WM_STATE");
    const unsigned long state[2] = {NormalState, None};
    XChangeProperty(impl_->display, Window(window), wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    XMapWindow(impl_->display, Window(window));
    XFlush(impl_->display);
}

// X refuses the focus to a window that is not viewable, so that is checked first. After the sync
// the focus is read back, because a window manager or another program may have kept or moved it;
// the result tells what really happened.
bool X11WindowSystem::set_foreground(WindowHandle window) {
    if (!is_window_visible(window)) return false;
    XRaiseWindow(impl_->display, Window(window));
    XSetInputFocus(impl_->display, Window(window), RevertToPointerRoot, CurrentTime);
    XSync(impl_->display, False);
    return foreground_window() == window;
}

void X11WindowSystem::set_owner_window(WindowHandle window, WindowHandle owner) {
    XSetTransientForHint(impl_->display, Window(window), Window(owner));
    XFlush(impl_->display);
}

// Returns 0 when the window has no transient-for hint.
WindowHandle X11WindowSystem::owner_window(WindowHandle window) {
    Window t = 0;
    return XGetTransientForHint(impl_->display, Window(window), &t) ? WindowHandle(t) : 0;
}

// The attributes give a position relative to the parent, which may be a window manager's frame.
// Translating the window's own corner (0, 0) to the root gives the true screen position of the
// client area.
bool X11WindowSystem::window_rect(WindowHandle window, int& x, int& y, int& width, int& height) {
    XWindowAttributes a;
    if (!window || !XGetWindowAttributes(impl_->display, Window(window), &a)) return false;
    Window child;
    if (!XTranslateCoordinates(impl_->display, Window(window), impl_->root, 0, 0, &x, &y, &child)) return false;
    width = a.width;
    height = a.height;
    return true;
}

void X11WindowSystem::move_window(WindowHandle window, int x, int y, int width, int height) {
    XMoveResizeWindow(impl_->display, Window(window), x, y, unsigned(std::max(1, width)), unsigned(std::max(1, height)));
    XFlush(impl_->display);
}

void X11WindowSystem::raise_window(WindowHandle window) {
    XRaiseWindow(impl_->display, Window(window));
    XFlush(impl_->display);
}

// Changes only the input shape, so the window looks the same. An empty list of rectangles leaves
// no spot that takes the pointer, and clicks reach what lies below; a mask of None restores the
// default shape.
void X11WindowSystem::set_click_through(WindowHandle window, bool click_through) {
    if (click_through) {
        XShapeCombineRectangles(impl_->display, Window(window), ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    } else {
        XShapeCombineMask(impl_->display, Window(window), ShapeInput, 0, 0, None, ShapeSet);
    }
    XFlush(impl_->display);
}

// With owner_events False, all pointer events go to this window with positions relative to it,
// even outside its edges, which can make them negative. capture_ changes only on success, so a
// refused grab leaves an earlier holder recorded.
bool X11WindowSystem::capture_mouse(WindowHandle window) {
    const int r = XGrabPointer(impl_->display, Window(window), False,
                               ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync,
                               None, None, CurrentTime);
    if (r == GrabSuccess) capture_ = window;
    XFlush(impl_->display);
    return r == GrabSuccess;
}

// Ignored unless this window holds the grab, so one window cannot end the capture of another.
void X11WindowSystem::release_mouse(WindowHandle window) {
    if (capture_ != window) return;
    XUngrabPointer(impl_->display, CurrentTime);
    XFlush(impl_->display);
    capture_ = 0;
}

// False when the pointer is on another X screen than the root asked about.
bool X11WindowSystem::cursor_position(int& x, int& y) {
    Window r, c;
    int wx, wy;
    unsigned mask;
    return XQueryPointer(impl_->display, impl_->root, &r, &c, &x, &y, &wx, &wy, &mask);
}

// Paints directly into the window and keeps nothing, so the colour is lost where the window is
// later exposed. The rgb value is used as a raw pixel, which suits visuals with 8 bits per channel
// in that order.
void X11WindowSystem::fill(WindowHandle window, std::uint32_t rgb) {
    GC gc = XCreateGC(impl_->display, Window(window), 0, nullptr);
    XSetForeground(impl_->display, gc, rgb);
    XWindowAttributes a;
    if (XGetWindowAttributes(impl_->display, Window(window), &a))
        XFillRectangle(impl_->display, Window(window), gc, 0, 0, unsigned(a.width), unsigned(a.height));
    XFreeGC(impl_->display, gc);
    XFlush(impl_->display);
}

// Draws into an off-screen pixmap and copies it over in one request, so half-drawn states never
// show. Shapes are drawn in list order, later ones covering earlier ones. A window that is gone or
// empty is left alone.
void X11WindowSystem::paint(WindowHandle window, std::uint32_t background, const std::vector<Shape>& shapes) {
    Display* d = impl_->display;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, Window(window), &a) || a.width <= 0 || a.height <= 0) return;
    // The depth must equal the window's, as XCopyArea fails between drawables of different depth.
    const Pixmap back = XCreatePixmap(d, Window(window), unsigned(a.width), unsigned(a.height), unsigned(a.depth));
    GC gc = XCreateGC(d, back, 0, nullptr);
    XSetForeground(d, gc, background);
    XFillRectangle(d, back, gc, 0, 0, unsigned(a.width), unsigned(a.height));
    for (const Shape& s : shapes) {
        XSetForeground(d, gc, s.rgb);
        switch (s.kind) {
            case Shape::Kind::Rectangle:
                if (s.width > 0 && s.height > 0) XFillRectangle(d, back, gc, s.x, s.y, unsigned(s.width), unsigned(s.height));
                break;
            case Shape::Kind::Disc:
                // The position is the top-left corner of the bounding box, not the centre, and the
                // width serves as the diameter both ways. Arc angles count in 1/64 degree, so 360
                // * 64 is a full circle.
                if (s.width > 0) XFillArc(d, back, gc, s.x, s.y, unsigned(s.width), unsigned(s.width), 0, 360 * 64);
                break;
            case Shape::Kind::Line:
                XSetLineAttributes(d, gc, unsigned(std::max(1, s.thickness)), LineSolid, CapRound, JoinRound);
                XDrawLine(d, back, gc, s.x, s.y, s.x2, s.y2);
                break;
            case Shape::Kind::Text:
                // Here y is the text's baseline, not its top. At most 256 bytes are drawn, in the
                // graphics context's default font.
                XDrawString(d, back, gc, s.x, s.y, s.text.data(), int(std::min<std::size_t>(s.text.size(), 256)));
                break;
        }
    }
    XCopyArea(d, back, Window(window), gc, 0, 0, unsigned(a.width), unsigned(a.height), 0, 0);
    XFreeGC(d, gc);
    XFreePixmap(d, back);
    XFlush(d);
}

// Returns the pixels row by row as 0xRRGGBB on the usual TrueColor screens: with width 10, the
// pixel at column 2 of row 1 has index 12. The area must lie within the screen; otherwise X
// refuses it and the result is empty.
std::vector<std::uint32_t> X11WindowSystem::screenshot(int x, int y, int width, int height) {
    std::vector<std::uint32_t> out;
    // Waits until the server has handled all earlier drawing requests, so the image includes them.
    XSync(impl_->display, False);
    XImage* img = XGetImage(impl_->display, impl_->root, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!img) return out;
    out.resize(std::size_t(width) * height);
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i) out[std::size_t(j) * width + i] = std::uint32_t(XGetPixel(img, i, j)) & 0xFFFFFF;
    XDestroyImage(img);
    return out;
}

// Replaces any earlier handler. Windows not made by create_window are ignored, since pump() has
// nowhere to deliver their messages.
void X11WindowSystem::set_message_handler(WindowHandle window, MessageHandler handler) {
    auto it = impl_->own.find(Window(window));
    if (it != impl_->own.end()) it->second.handler = std::move(handler);
}

void X11WindowSystem::flush() { XFlush(impl_->display); }

// Handles what is queued and returns without waiting. Handlers run on the calling thread, inside
// this loop. XPending also flushes buffered requests.
void X11WindowSystem::pump() {
    Display* d = impl_->display;
    while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        // The input method sees every event first; one it consumes, such as a key in the middle of
        // a composition, must not reach the window as well.
        if (XFilterEvent(&e, None)) continue;
        // Comes before the window lookup because generic events have no window field, so
        // e.xany.window would be meaningless for them.
        if (impl_->handle_generic_event(e)) continue;
        if (e.type == MappingNotify) {
            XRefreshKeyboardMapping(&e.xmapping);
            continue;
        }
        auto it = impl_->own.find(e.xany.window);
        if (it == impl_->own.end()) continue;
        Impl::Own& own = it->second;
        const WindowHandle w = WindowHandle(e.xany.window);
        auto send = [&](std::uint32_t msg, std::uintptr_t wp, std::intptr_t lp) {
            if (!own.handler) return;
            WindowMessage m;
            m.window = w;
            m.message = msg;
            m.wparam = wp;
            m.lparam = lp;
            own.handler(m);
        };
        // Packs two signed 16-bit values into one lparam, x in the low word: (-1, 5) becomes
        // 0x0005FFFF. The casts through uint16 stop the sign of x from spilling into y.
        auto point = [](int x, int y) {
            return std::intptr_t((std::uint32_t(std::uint16_t(std::int16_t(x)))) |
                                 (std::uint32_t(std::uint16_t(std::int16_t(y))) << 16));
        };
        switch (e.type) {
            case KeyPress: {
                // Keycode 0: text the input method committed, not a key.
                if (e.xkey.keycode != 0) send(kWmKeyDown, std::uintptr_t(virtual_key_of_keysym(XLookupKeysym(&e.xkey, 0))), 0);
                std::string text(64, '\0');
                KeySym ignored;
                int n = 0;
                if (own.ic) {
                    Status status;
                    n = Xutf8LookupString(own.ic, &e.xkey, text.data(), int(text.size()), &ignored, &status);
                    // On overflow the call returns the size it needs and keeps the text, so a
                    // second call with a larger buffer gets all of it.
                    if (status == XBufferOverflow) {  // a long committed string
                        text.resize(std::size_t(n) + 1);
                        n = Xutf8LookupString(own.ic, &e.xkey, text.data(), int(text.size()), &ignored, &status);
                    }
                    // With any other status the buffer holds no text, whatever n says.
                    if (status != XLookupChars && status != XLookupBoth) n = 0;
                } else {
                    n = XLookupString(&e.xkey, text.data(), int(text.size()) - 1, &ignored, nullptr);
                }
                if (n > 0) impl_->commit_text(e.xany.window, own, text.substr(0, std::size_t(n)));
                break;
            }
            case KeyRelease: {
                // Auto-repeat shows as a release followed at once by a press of the same key.
                if (XEventsQueued(d, QueuedAfterReading)) {
                    XEvent next;
                    XPeekEvent(d, &next);
                    // Same time and keycode mean that the key is still held. The break leaves the
                    // whole case, so a held key gives repeated kWmKeyDown messages and a single
                    // kWmKeyUp at the end.
                    if (next.type == KeyPress && next.xkey.time == e.xkey.time && next.xkey.keycode == e.xkey.keycode)
                        break;
                }
                send(kWmKeyUp, std::uintptr_t(virtual_key_of_keysym(XLookupKeysym(&e.xkey, 0))), 0);
                break;
            }
            case ButtonPress:
            case ButtonRelease: {
                const bool down = e.type == ButtonPress;
                const std::intptr_t at = point(e.xbutton.x, e.xbutton.y);
                switch (e.xbutton.button) {
                    case Button1: send(down ? kWmLButtonDown : kWmLButtonUp, 0, at); break;
                    case Button2: send(down ? kWmMButtonDown : kWmMButtonUp, 0, at); break;
                    case Button3: send(down ? kWmRButtonDown : kWmRButtonUp, 0, at); break;
                    case Button4:
                    case Button5:
                        // X reports each wheel notch as a press and a release of button 4 or 5;
                        // acting on the press alone counts it once.
                        if (down) {
                            const std::int16_t delta = e.xbutton.button == Button4 ? 120 : -120;
                            // The delta goes in the high word as 16 bits: 120 gives 0x00780000 and
                            // -120 gives 0xFF880000.
                            send(kWmMouseWheel, std::uintptr_t(std::uint16_t(delta)) << 16, at);
                        }
                        break;
                    default: break;
                }
                break;
            }
            case EnterNotify: send(kWmSetCursor, w, kHtClient | std::intptr_t(kWmMouseMove) << 16); break;
            case MotionNotify:
                // As on Windows: the window may set its cursor before each move over it.
                send(kWmSetCursor, w, kHtClient | std::intptr_t(kWmMouseMove) << 16);
                send(kWmMouseMove, 0, point(e.xmotion.x, e.xmotion.y));
                break;
            case LeaveNotify: send(kWmMouseLeave, 0, 0); break;
            case ConfigureNotify:
                // ConfigureNotify also arrives when a window merely moves; only a changed size is
                // passed on.
                if (e.xconfigure.width != own.width || e.xconfigure.height != own.height) {
                    own.width = e.xconfigure.width;
                    own.height = e.xconfigure.height;
                    send(kWmSize, 0, point(own.width, own.height));
                }
                break;
            case Expose:
                // The count tells how many more Expose events follow, so one repaint covers the
                // whole series. The surface restores its picture before the handler is told to
                // paint.
                if (e.xexpose.count == 0) {
                    if (own.surface) own.surface->repaint();
                    send(0x000F /* paint */, 0, 0);
                }
                break;
            case FocusIn:
                // The input context has to follow the window's focus, or the input method would
                // compose for the wrong window.
                if (own.ic) XSetICFocus(own.ic);
                break;
            case FocusOut:
                if (own.ic) XUnsetICFocus(own.ic);
                break;
            case SelectionRequest: impl_->answer_selection_request(e.xselectionrequest); break;
            case SelectionClear: impl_->selection_cleared(e.xselectionclear); break;
            case ClientMessage:
                // Covers both messages this backend posts: the cursor request, whose lparam
                // arrives ready-made in data.l[0], and the close request, which a window manager
                // may send as well.
                if (e.xclient.message_type == impl_->atom(kSetCursorMessage))
                    send(kWmSetCursor, w, std::intptr_t(e.xclient.data.l[0]));
                else if (Atom(e.xclient.data.l[0]) == impl_->atom("WM_DELETE_WINDOW"))
                    send(kWmClose, 0, 0);
                break;
            default: break;
        }
    }
}

}  // namespace VekMP::Platform
