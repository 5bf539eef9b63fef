// A minimal compositing manager for the tests' X display, standing in for the desktop's: it
// redirects the top-level windows and paints them bottom to top onto the root window, 32-bit
// windows with the premultiplied "over" operator, so a transparent overlay shows what lies below.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrender.h>

#include <atomic>
#include <chrono>
#include <thread>

// The display connection is used by one thread at a time: the constructor before the thread
// starts, run() while it lives, and the destructor after joining it.
class DesktopCompositor {
public:
    DesktopCompositor() {
        display_ = XOpenDisplay(nullptr);
        // With no display the thread is never started and running() stays false, which the
        // destructor copes with.
        if (!display_) return;
        root_ = DefaultRootWindow(display_);
        // Manual redirection makes the server keep the windows' contents off screen and stop
        // painting them itself, so nothing shows until run() draws it.
        XCompositeRedirectSubwindows(display_, root_, CompositeRedirectManual);
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~DesktopCompositor() {
        // The loop has to be stopped and joined first, since it would otherwise go on using the
        // display closed below.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) {
            XCompositeUnredirectSubwindows(display_, root_, CompositeRedirectManual);
            XCloseDisplay(display_);
        }
    }
    bool running() const { return display_ != nullptr; }

private:
    void run() {
        XWindowAttributes ra;
        XGetWindowAttributes(display_, root_, &ra);
        XRenderPictFormat* root_format = XRenderFindVisualFormat(display_, ra.visual);
        XRenderPictureAttributes pa{};
        // Without this, drawing on the root would be clipped by the windows above it, and a window
        // read as a source would lack its child windows.
        pa.subwindow_mode = IncludeInferiors;
        const Picture root_picture = XRenderCreatePicture(display_, root_, root_format, CPSubwindowMode, &pa);
        // Each pass is composed here and copied to the root in one request, so no half-painted
        // state reaches the screen.
        const Pixmap back = XCreatePixmap(display_, root_, unsigned(ra.width), unsigned(ra.height), unsigned(ra.depth));
        const Picture back_picture = XRenderCreatePicture(display_, back, root_format, 0, nullptr);
        while (!stop_) {
            XRenderColor black{0, 0, 0, 0xffff};
            // Starts each pass from opaque black, or closed and moved windows would leave their
            // old pixels behind.
            XRenderFillRectangle(display_, PictOpSrc, back_picture, &black, 0, 0, unsigned(ra.width), unsigned(ra.height));
            Window r, p, *children = nullptr;
            unsigned n = 0;
            if (XQueryTree(display_, root_, &r, &p, &children, &n)) {
                for (unsigned i = 0; i < n; ++i) {  // bottom to top
                    XWindowAttributes a;
                    if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
                    XRenderPictFormat* f = XRenderFindVisualFormat(display_, a.visual);
                    if (!f) continue;
                    const Picture pic = XRenderCreatePicture(display_, children[i], f, CPSubwindowMode, &pa);
                    // A format with an alpha mask is blended, others are copied. Red 128 at alpha
                    // 128 over a red of 47 gives 128 + 47 * 127 / 255 = 151.
                    const bool alpha = f->type == PictTypeDirect && f->direct.alphaMask;
                    XRenderComposite(display_, alpha ? PictOpOver : PictOpSrc, pic, None, back_picture, 0, 0, 0, 0,
                                     a.x, a.y, unsigned(a.width), unsigned(a.height));
                    XRenderFreePicture(display_, pic);
                }
                if (children) XFree(children);
            }
            XRenderComposite(display_, PictOpSrc, back_picture, None, root_picture, 0, 0, 0, 0, 0, 0,
                             unsigned(ra.width), unsigned(ra.height));
            // Waits until the server has carried out the pass, so requests do not pile up faster
            // than they are drawn.
            XSync(display_, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        XRenderFreePicture(display_, back_picture);
        XFreePixmap(display_, back);
        XRenderFreePicture(display_, root_picture);
    }

    Display* display_ = nullptr;
    Window root_ = 0;
    // Atomic because the destructor's thread writes it while the loop reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
