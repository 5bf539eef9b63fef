// The X11 backend's input on the X display: raw mouse motion (XInput2), the lock keys, kWmSetCursor
// posted between processes and sent before pointer moves, and the compositions of a real input
// method (uim's Latin engine behind uim-xim, started by the test) as composition messages. Needs a
// display.

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "platform/window/x11.hpp"

// After the project's headers: X's macros clash with their names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include "tests/platform/window/input_method_server.hpp"

using namespace VekMP::Platform;

namespace {

bool wait_for(const std::function<bool()>& condition, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A second client that types and moves the pointer through XTest.
class Input {
public:
    Input() : d_(XOpenDisplay(nullptr)) {}
    ~Input() {
        if (d_) XCloseDisplay(d_);
    }
    explicit operator bool() const { return d_ != nullptr; }
    void key(unsigned long keysym, bool down) {
        XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, keysym), down, CurrentTime);
        XFlush(d_);
    }
    void tap(unsigned long keysym) {
        key(keysym, true);
        key(keysym, false);
    }
    // Maps a spare keycode to the key symbol and returns the keycode.
    unsigned long map_spare(unsigned long keysym) {
        int min = 0, max = 0;
        XDisplayKeycodes(d_, &min, &max);
        KeySym sym = keysym;
        XChangeKeyboardMapping(d_, max - 1, 1, &sym, 1);
        XSync(d_, False);
        return static_cast<unsigned long>(max - 1);
    }
    void tap_code(unsigned long code) {
        XTestFakeKeyEvent(d_, static_cast<unsigned>(code), True, CurrentTime);
        XTestFakeKeyEvent(d_, static_cast<unsigned>(code), False, CurrentTime);
        XFlush(d_);
    }
    void move_by(int dx, int dy) {
        XTestFakeRelativeMotionEvent(d_, dx, dy, CurrentTime);
        XFlush(d_);
    }
    void move_to(int x, int y) {
        XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
        XFlush(d_);
    }

private:
    Display* d_;
};

struct Recorder {
    std::vector<WindowMessage> messages;
    int count(std::uint32_t message) const {
        int n = 0;
        for (const auto& m : messages) n += m.message == message;
        return n;
    }
};

// Two RandR monitors side by side for the life of the object: the screen's output on the left half
// and one without an output on the right half. `ok` false when the display cannot have them.
class SplitMonitors {
public:
    SplitMonitors() : d_(XOpenDisplay(nullptr)) {
        if (!d_) return;
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XRRQueryExtension(d_, &event_base, &error_base) || !XRRQueryVersion(d_, &major, &minor) ||
            (major == 1 && minor < 5))
            return;
        const Window root = DefaultRootWindow(d_);
        XRRScreenResources* resources = XRRGetScreenResources(d_, root);
        if (!resources || resources->noutput < 1) {
            if (resources) XRRFreeScreenResources(resources);
            return;
        }
        half = DisplayWidth(d_, DefaultScreen(d_)) / 2;
        height = DisplayHeight(d_, DefaultScreen(d_));
        names_[0] = XInternAtom(d_, "VEK-LEFT", False);
        names_[1] = XInternAtom(d_, "VEK-RIGHT", False);
        for (int i = 0; i < 2; ++i) {
            XRRMonitorInfo* m = XRRAllocateMonitor(d_, i == 0 ? 1 : 0);
            m->name = names_[i];
            m->x = i * half;
            m->width = half;
            m->height = height;
            m->mwidth = 300;
            m->mheight = 300;
            if (i == 0) m->outputs[0] = resources->outputs[0];
            XRRSetMonitor(d_, root, m);
            XFree(m);
        }
        XRRFreeScreenResources(resources);
        XSync(d_, False);
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(d_, root, True, &count);
        for (int i = 0; monitors && i < count; ++i) ok = ok || monitors[i].name == names_[1];
        if (monitors) XRRFreeMonitors(monitors);
    }
    ~SplitMonitors() {
        if (!d_) return;
        for (const Atom name : names_)
            if (name) XRRDeleteMonitor(d_, DefaultRootWindow(d_), name);
        XSync(d_, False);
        XCloseDisplay(d_);
    }
    bool ok = false;
    int half = 0, height = 0;

private:
    Display* d_;
    Atom names_[2] = {0, 0};
};

class X11InputTest : public ::testing::Test {
protected:
    std::unique_ptr<X11WindowSystem> x;
    WindowHandle window = 0;
    Recorder rec;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    }
    void open_window(bool argb = false) {
        if (!x) x = X11WindowSystem::open();
        ASSERT_NE(x, nullptr);
        X11WindowSystem::WindowOptions o;
        o.class_name = u"VekX11InputTest";
        o.x = 40;
        o.y = 40;
        o.width = 200;
        o.height = 100;
        o.argb = argb;
        window = x->create_window(o);
        ASSERT_NE(window, 0u);
        x->set_message_handler(window, [this](const WindowMessage& m) { rec.messages.push_back(m); });
        x->show(window);
        ASSERT_TRUE(wait_for([&] { return x->is_window_visible(window); }));
        ASSERT_TRUE(x->set_foreground(window));
    }
    void TearDown() override {
        if (x && window) x->destroy_window(window);
    }
    bool pump_until(const std::function<bool()>& condition, int seconds = 20) {
        return wait_for([&] {
            x->pump();
            return condition();
        }, seconds);
    }
};

TEST_F(X11InputTest, RawMotionLockKeysAndCursorMessages) {
    ASSERT_NO_FATAL_FAILURE(open_window());
    Input input;
    ASSERT_TRUE(input);

    // Raw motion: the device's deltas, reported while a handler is installed.
    double sx = 0, sy = 0;
    x->set_raw_motion_handler([&](double dx, double dy) {
        sx += dx;
        sy += dy;
    });
    input.move_to(300, 300);
    ASSERT_TRUE(pump_until([&] { return sx != 0 || sy != 0; }));
    sx = sy = 0;
    input.move_by(7, -4);
    ASSERT_TRUE(pump_until([&] { return sx == 7 && sy == -4; })) << sx << "," << sy;
    x->set_raw_motion_handler(nullptr);
    input.move_by(3, 3);
    for (int i = 0; i < 20; ++i) x->pump(), std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sx, 7) << "no reports without a handler";

    // Caps Lock toggles on one press and off on the next; Num Lock likewise.
    for (const auto& [sym, lock_vk] : {std::pair{XK_Caps_Lock, 0x14}, std::pair{XK_Num_Lock, 0x90}}) {
        const int vk = lock_vk;
        const bool before = x->key_toggled(vk);
        input.tap(sym);
        EXPECT_TRUE(wait_for([&] { return x->key_toggled(vk) != before; })) << vk;
        input.tap(sym);
        EXPECT_TRUE(wait_for([&] { return x->key_toggled(vk) == before; })) << vk;
    }
    EXPECT_FALSE(x->key_toggled(0x41)) << "not a lock key";
    for (int i = 0; i < 20; ++i) x->pump(), std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The pointer entering and moving over the window: kWmSetCursor for the client area first.
    rec.messages.clear();
    input.move_to(100, 80);
    ASSERT_TRUE(pump_until([&] { return rec.count(kWmMouseMove) > 0; }));
    ASSERT_GE(rec.count(kWmSetCursor), 1);
    EXPECT_EQ(rec.messages.front().message, kWmSetCursor);
    EXPECT_EQ(rec.messages.front().lparam, kHtClient | std::intptr_t(kWmMouseMove) << 16);

    // Posted from another client (the overlay to the game).
    rec.messages.clear();
    auto other = X11WindowSystem::open();
    ASSERT_TRUE(other->post_set_cursor(window));
    EXPECT_FALSE(other->post_set_cursor(0));
    ASSERT_TRUE(pump_until([&] { return rec.count(kWmSetCursor) == 1; }));
    EXPECT_EQ(rec.messages.back().lparam & 0xFFFF, kHtClient);
}

TEST_F(X11InputTest, DpiMonitorAndBorderless) {
    ASSERT_NO_FATAL_FAILURE(open_window());
    const int dpi = x->window_dpi(window);
    EXPECT_GE(dpi, 24);
    EXPECT_LE(dpi, 960);
    EXPECT_EQ(x->window_dpi(0), 0);
    int mx, my, mw, mh;
    ASSERT_TRUE(x->monitor_rect(window, mx, my, mw, mh));
    EXPECT_EQ(mx, 0);
    EXPECT_GT(mw, 0);
    EXPECT_FALSE(x->is_borderless(window));
    x->set_borderless(window);
    EXPECT_TRUE(x->is_borderless(window));

    // With two monitors the window's monitor is the half it lies on, not the whole screen.
    SplitMonitors split;
    ASSERT_TRUE(split.ok) << "the display cannot have RandR monitors";
    ASSERT_TRUE(x->monitor_rect(window, mx, my, mw, mh));
    EXPECT_EQ(std::vector<int>({mx, my, mw, mh}), std::vector<int>({0, 0, split.half, split.height}));
    x->move_window(window, split.half + 50, 60, 200, 100);
    ASSERT_TRUE(wait_for([&] {
        int wx, wy, ww, wh;
        return x->window_rect(window, wx, wy, ww, wh) && wx == split.half + 50;
    }));
    ASSERT_TRUE(x->monitor_rect(window, mx, my, mw, mh));
    EXPECT_EQ(std::vector<int>({mx, my, mw, mh}), std::vector<int>({split.half, 0, split.half, split.height}));
}

// The same with uim-xim serving the display: its compositions, and the server going away.
class X11InputMethodTest : public X11InputTest {
protected:
    std::unique_ptr<VekTest::InputMethodServer> im;

    void SetUp() override {
        X11InputTest::SetUp();
        if (IsSkipped()) return;
        im = std::make_unique<VekTest::InputMethodServer>();
        if (!im->missing.empty()) {
            if (std::getenv("CI")) FAIL() << im->missing << "; scripts/deps installs it";
            GTEST_SKIP() << im->missing;
        }
        ASSERT_TRUE(im->ok()) << im->error;
        {
            VekTest::ClientLocale client;
            VekTest::finishes_within(std::chrono::seconds(30), "opening the input method",
                                     [&] { x = X11WindowSystem::open(); });
        }
        EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C") << "the program's own locale is left as it was";
        ASSERT_NO_FATAL_FAILURE(open_window());
    }
    void TearDown() override {
        // The window's input context goes before the server it talks to.
        VekTest::finishes_within(std::chrono::seconds(30), "closing the window and the input method", [&] {
            if (x && window) x->destroy_window(window);
            window = 0;
            x.reset();
        });
        if (im) {
            EXPECT_TRUE(im->stop()) << "uim-xim still owns its selection";
        }
    }
};

TEST_F(X11InputMethodTest, CompositionOfTheInputMethodCommitsOnce) {
    Input input;
    ASSERT_TRUE(input);

    // A dead acute opens a composition that shows the accent.
    const unsigned long dead = input.map_spare(XK_dead_acute);
    input.tap_code(dead);
    auto last_composition = [&] {
        for (auto it = rec.messages.rbegin(); it != rec.messages.rend(); ++it)
            if (it->message == kWmImeComposition) return *it;
        return WindowMessage{};
    };
    ASSERT_TRUE(pump_until([&] { return !last_composition().text.empty(); }, 20)) << "no composition shown";
    EXPECT_EQ(last_composition().text, u"\u00B4") << "the accent, decoded in the input method's encoding";
    EXPECT_EQ(rec.count(kWmImeStartComposition), 1);
    EXPECT_EQ(last_composition().lparam, kGcsCompStr | kGcsCursorPos);
    EXPECT_EQ(rec.count(kWmChar), 0) << "nothing committed while composing";

    // 'e' completes it: the composed character arrives once.
    input.tap(XK_e);
    int committed = 0;
    pump_until([&] {
        committed = 0;
        for (const auto& m : rec.messages) {
            committed += m.message == kWmImeComposition && (m.lparam & kGcsResultStr) && m.text == u"\u00E9";
            committed += m.message == kWmChar && m.wparam == 0xE9;
        }
        return committed > 0 && rec.count(kWmImeEndComposition) > 0;
    }, 20);
    for (int i = 0; i < 20; ++i) x->pump(), std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(committed, 1);
    EXPECT_EQ(rec.count(kWmImeEndComposition), 1);
    for (const auto& m : rec.messages) EXPECT_FALSE(m.message == kWmKeyDown && m.wparam == 0) << "a commit is no key";
}

TEST_F(X11InputMethodTest, AServerThatGoesAwayLeavesPlainKeys) {
    // Stopped under an open input context: closing the window must not wait for its answer.
    ASSERT_TRUE(im->stop());
    VekTest::finishes_within(std::chrono::seconds(30), "destroying a window after its input method went away",
                             [&] { x->destroy_window(window); });
    window = 0;

    // A new window has no input context; its keys arrive as characters.
    rec.messages.clear();
    ASSERT_NO_FATAL_FAILURE(open_window());
    Input input;
    input.tap(XK_x);
    ASSERT_TRUE(pump_until([&] { return rec.count(kWmChar) == 1; })) << "no character without the input method";
    for (const auto& m : rec.messages) {
        if (m.message == kWmChar) {
            EXPECT_EQ(m.wparam, std::uintptr_t('x'));
        }
    }
}

}  // namespace

// A 32-bit window keeps its last picture (a whole one, then a region replaced) and shows it again
// when it is mapped anew, with no present in between.
TEST_F(X11InputTest, AnArgbWindowShowsItsLastPictureAgainWhenExposed) {
    open_window(true);
    VekMP::Gpu::PresentSurface* surface = VekMP::Gpu::find_window_surface(window);
    ASSERT_NE(surface, nullptr);
    const std::vector<std::uint32_t> picture(200 * 100, 0xff204060u);
    std::vector<std::uint32_t> block(16 * 10, 0xff806040u);  // 10 x 10 pixels, rows 16 apart
    surface->present(picture.data(), 200, 100);
    surface->present_region(block.data(), 16, {20, 30, 30, 40});
    auto shows_picture = [&] {
        x->pump();
        return x->screenshot(40 + 5, 40 + 5, 1, 1)[0] == 0x204060u &&
               x->screenshot(40 + 25, 40 + 35, 1, 1)[0] == 0x806040u &&
               x->screenshot(40 + 35, 40 + 35, 1, 1)[0] == 0x204060u;
    };
    ASSERT_TRUE(wait_for(shows_picture, 5));
    x->hide(window);
    ASSERT_TRUE(wait_for([&] { return !x->is_window_visible(window); }));
    x->show(window);
    ASSERT_TRUE(wait_for(shows_picture, 5)) << "the exposed window is painted from the kept picture";
}
