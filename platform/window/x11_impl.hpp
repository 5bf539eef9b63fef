#pragma once
// The X11 backend's private record, shared by its files (x11.cpp: windows and events; x11_input.cpp:
// input method, raw motion, lock keys).

#include "platform/window/x11.hpp"

// Before the X headers, whose macros (None, Always, Status...) clash with its names.
#include "platform/gpu/gpu.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace VekMP::Platform {

std::u16string utf16_of(std::string_view utf8);

// Presents a swap chain's pictures into a 32-bit window. The last picture is kept in a pixmap on
// the X server (which keeps the window's pixels anyway), not in a copy of our own: a present
// puts its pixels into the pixmap, then copies that part to the window; an expose copies it all.
class X11Surface final : public Gpu::PresentSurface {
public:
    X11Surface(Display* d, Window w, Visual* v, int depth) : display_(d), window_(w), visual_(v), depth_(depth) {
        gc_ = XCreateGC(display_, window_, 0, nullptr);
    }
    ~X11Surface() override {
        if (pixmap_) XFreePixmap(display_, pixmap_);
        XFreeGC(display_, gc_);
    }
    void present(const std::uint32_t* argb, int width, int height) override {
        std::lock_guard lock(mutex_);
        if (width < 1 || height < 1) return;
        if (!pixmap_ || width != width_ || height != height_) {
            if (pixmap_) XFreePixmap(display_, pixmap_);
            pixmap_ = XCreatePixmap(display_, window_, unsigned(width), unsigned(height), unsigned(depth_));
            width_ = width;
            height_ = height;
        }
        put(argb, width, {0, 0, width, height});
    }
    void present_region(const std::uint32_t* argb, int stride, const Gpu::Rect& r) override {
        std::lock_guard lock(mutex_);
        if (!pixmap_ || r.left < 0 || r.top < 0 || r.right > width_ || r.bottom > height_ || r.left >= r.right ||
            r.top >= r.bottom)
            return;
        put(argb, stride, r);
    }
    // The window lost its pixels (mapped again, uncovered): shows the last picture again, as a
    // compositor keeps a window's last frame.
    void repaint() {
        std::lock_guard lock(mutex_);
        if (!pixmap_) return;
        XCopyArea(display_, pixmap_, window_, gc_, 0, 0, unsigned(width_), unsigned(height_), 0, 0);
        XFlush(display_);
    }
    void client_size(int& width, int& height) override {
        XWindowAttributes a;
        if (XGetWindowAttributes(display_, window_, &a)) {
            width = a.width;
            height = a.height;
        }
    }

private:
    // `argb` is the first pixel of `r`, its rows `stride` pixels apart: sent as they lie.
    void put(const std::uint32_t* argb, int stride, const Gpu::Rect& r) {
        const int w = r.right - r.left, h = r.bottom - r.top;
        XImage* img = XCreateImage(display_, visual_, unsigned(depth_), ZPixmap, 0,
                                   reinterpret_cast<char*>(const_cast<std::uint32_t*>(argb)), unsigned(w), unsigned(h),
                                   32, stride * 4);
        if (!img) return;
        XPutImage(display_, pixmap_, gc_, img, 0, 0, r.left, r.top, unsigned(w), unsigned(h));
        img->data = nullptr;
        XDestroyImage(img);
        XCopyArea(display_, pixmap_, window_, gc_, r.left, r.top, unsigned(w), unsigned(h), r.left, r.top);
        XFlush(display_);
    }

    Display* display_;
    Window window_;
    Visual* visual_;
    int depth_;
    GC gc_;
    std::mutex mutex_;
    Pixmap pixmap_ = 0;  // the last picture
    int width_ = 0, height_ = 0;
};

// A composition the input method shows in a window (its pre-edit text), as Win32-shaped messages.
struct X11Preedit {
    X11WindowSystem::Impl* impl = nullptr;
    Window window = 0;
    bool active = false;
    std::u32string text;
    int caret = 0;  // in characters
};

struct X11WindowSystem::Impl {
    Display* display = nullptr;
    Window root = 0;
    XIM im = nullptr;
    bool im_utf8 = false;  // the input method was opened in a UTF-8 locale
    std::map<std::string, Atom> atoms;
    struct Own {
        MessageHandler handler;
        std::unique_ptr<X11Surface> surface;
        XIC ic = nullptr;
        std::unique_ptr<X11Preedit> preedit;  // set when the input context reports its pre-edit
        int width = 0, height = 0;
        Colormap colormap = 0;
        bool spot_set = false;
        int spot_x = 0, spot_y = 0;  // the input method's spot (place_input_method)
    };
    std::map<Window, Own> own;
    std::map<int, Cursor> cursors;
    CursorHandle current_cursor = nullptr;
    std::uint64_t set_cursor_calls = 0;
    int cursor_count = 0;
    int xi_opcode = -1;  // XInput2's major opcode once raw motion is selected
    RawMotionHandler raw_motion;
    // The CLIPBOARD selection while one of the process's windows owns it.
    Window clipboard_owner = 0;
    std::string clipboard_text;

    // Hands a message to the handler of one of the process's windows.
    void send(Window w, const WindowMessage& m) {
        auto it = own.find(w);
        if (it != own.end() && it->second.handler) it->second.handler(m);
    }
    // Opens the input method XMODIFIERS names (or the local one) for the current locale.
    void open_input_method();
    // The input method's server went away: Xlib has freed the input method and its contexts.
    void input_method_gone();
    // Notices a server that has gone away before a call that would wait for its answer forever.
    void check_input_method();
    // The window's input context: with pre-edit callbacks when the input method offers them.
    void create_input_context(Window w, Own& o);
    // Text the input method committed: the result of the open composition, or characters.
    void commit_text(Window w, Own& o, const std::string& utf8);
    // An XInput2 event (raw motion); true when it was one.
    bool handle_generic_event(XEvent& e);
    // Another client asks the clipboard's owner for its text; the owner lost the selection.
    void answer_selection_request(const XSelectionRequestEvent& request);
    void selection_cleared(const XSelectionClearEvent& clear);

    Atom atom(const std::string& name) {
        auto it = atoms.find(name);
        if (it != atoms.end()) return it->second;
        const Atom a = XInternAtom(display, name.c_str(), False);
        atoms[name] = a;
        return a;
    }
    bool read_cardinals(Window w, Atom property, Atom type, std::vector<unsigned long>& out) {
        Atom actual;
        int format;
        unsigned long n = 0, rest = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, w, property, 0, 16, False, type, &actual, &format, &n, &rest, &data) != Success)
            return false;
        const bool ok = data && actual == type && format == 32;
        if (ok) {
            const auto* longs = reinterpret_cast<const unsigned long*>(data);
            out.assign(longs, longs + n);
        }
        if (data) XFree(data);
        return ok;
    }
};

}  // namespace VekMP::Platform
