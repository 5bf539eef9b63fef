// The overlay window over vek-sim-game's real window on the X display: following the game window
// (minimise, restore, move), the chat hotkey, text input through the X keyboard, and the composed
// picture on the screen. Needs a display (scripts/test starts Xvfb for the x11 label).

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/gpu/gpu.hpp"
#include "platform/window/x11.hpp"
#include "runtime/overlay/overlay_impl.hpp"
#include "ui/controls.hpp"
#include "ui/core.hpp"
#include "ui/element.hpp"

// After the project's headers: X's macros clash with their names.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/extensions/record.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>

#include "tests/e2e/overlay/desktop_compositor.hpp"
#include "tests/platform/window/input_method_server.hpp"
#undef None

extern char** environ;

using namespace VekMP::Platform;
using VekMP::Client::RmlUiOverlay;

namespace {

constexpr const char* kDocument = R"(<rml><head><style>
body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 14px; }
#box { position: absolute; left: 0px; top: 0px; width: 100px; height: 100px; background-color: #ff000080; }
#field { position: absolute; left: 200px; top: 20px; width: 200px; height: 24px; }
</style></head><body><div id="box"></div><input id="field" type="text"/></body></rml>)";

constexpr const char* kChatDocument = R"(<rml><head><style>
body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 14px; }
#panel { position: absolute; left: 10px; top: 200px; width: 400px; }
#messages { display: block; height: 60px; overflow-y: auto; }
#chat-input { display: block; width: 300px; height: 24px; }
</style></head><body><div id="panel"><div id="messages"/><input id="chat-input" type="text"/></div></body></rml>)";

class Keyboard {
public:
    Keyboard() : d_(XOpenDisplay(nullptr)) {}
    ~Keyboard() {
        if (d_) XCloseDisplay(d_);
    }
    void key(unsigned long keysym, bool down) {
        XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, keysym), down, CurrentTime);
        XFlush(d_);
    }
    // Maps a spare keycode to a key symbol and returns it.
    KeyCode map(KeySym sym) {
        int min = 0, max = 0;
        XDisplayKeycodes(d_, &min, &max);
        XChangeKeyboardMapping(d_, max - 1, 1, &sym, 1);
        XSync(d_, False);
        return KeyCode(max - 1);
    }
    KeyCode map_unicode(char32_t c) { return map(0x01000000 | c); }
    void code(KeyCode k, bool down) {
        XTestFakeKeyEvent(d_, k, down, CurrentTime);
        XFlush(d_);
    }
    void tap(unsigned long keysym) {
        key(keysym, true);
        key(keysym, false);
    }
    void move_to(int x, int y) {
        XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
        XFlush(d_);
    }
    void click(int x, int y) {
        move_to(x, y);
        XTestFakeButtonEvent(d_, 1, True, CurrentTime);
        XTestFakeButtonEvent(d_, 1, False, CurrentTime);
        XFlush(d_);
    }

private:
    Display* d_;
};

// Counts the set-cursor messages any client sends to one window, as the X server sees the requests
// (RECORD extension): the game also gets set-cursor messages of its own when the pointer enters it.
class SetCursorWatch {
public:
    explicit SetCursorWatch(Window target) : target_(target), control_(XOpenDisplay(nullptr)), data_(XOpenDisplay(nullptr)) {
        if (!control_ || !data_) return;
        atom_ = XInternAtom(control_, kSetCursorMessage, False);
        XRecordRange* range = XRecordAllocRange();
        range->core_requests.first = X_SendEvent;
        range->core_requests.last = X_SendEvent;
        XRecordClientSpec clients = XRecordAllClients;
        context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
        XFree(range);
        XSync(control_, False);
        if (context_ && !XRecordEnableContextAsync(data_, context_, intercept, reinterpret_cast<XPointer>(this)))
            context_ = 0;
    }
    ~SetCursorWatch() {
        if (context_) {
            XRecordDisableContext(control_, context_);
            XSync(control_, False);
            XRecordProcessReplies(data_);
            XRecordFreeContext(control_, context_);
        }
        if (data_) XCloseDisplay(data_);
        if (control_) XCloseDisplay(control_);
    }
    bool running() const { return context_ != 0; }
    int count() {
        XRecordProcessReplies(data_);
        return count_;
    }

private:
    static void intercept(XPointer self, XRecordInterceptData* d) {
        auto& w = *reinterpret_cast<SetCursorWatch*>(self);
        // SendEvent: opcode, propagate, length, destination, event mask, then the 32-byte event
        // (a client message: type, format, sequence, window, message type).
        if (d->category == XRecordFromClient && d->data_len * 4 >= 44 && d->data[0] == X_SendEvent &&
            (d->data[12] & 0x7F) == ClientMessage) {
            std::uint32_t destination = 0, type = 0;
            std::memcpy(&destination, d->data + 4, 4);
            std::memcpy(&type, d->data + 20, 4);
            w.count_ += destination == w.target_ && type == w.atom_;
        }
        XRecordFreeData(d);
    }

    Window target_;
    Display* control_;
    Display* data_;
    Atom atom_ = 0;
    XRecordContext context_ = 0;
    int count_ = 0;
};

// Caps Lock and Num Lock turned on for a while; off again when this goes (the display outlives the
// test).
class LocksOn {
public:
    LocksOn(Keyboard& keys, X11WindowSystem& windows) : keys_(keys) {
        for (const auto& [sym, vk] : {std::pair{XK_Caps_Lock, 0x14}, std::pair{XK_Num_Lock, 0x90}}) {
            if (windows.key_toggled(vk)) continue;
            keys.tap(sym);
            tapped_.push_back(sym);
        }
    }
    ~LocksOn() {
        for (unsigned long sym : tapped_) keys_.tap(sym);
    }

private:
    Keyboard& keys_;
    std::vector<unsigned long> tapped_;
};

// Rectangles of a window's input shape: none while clicks pass through it to the window below.
int input_rectangles(WindowHandle window) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return -1;
    int count = 0, ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(display, Window(window), ShapeInput, &count, &ordering);
    if (rectangles != nullptr) XFree(rectangles);
    XCloseDisplay(display);
    return count;
}

// A window manager of the least kind: it maps what asks to be mapped and configures what asks to
// be configured, but gives one window at most a fixed size, as a manager with its own rules would.
class SizeCappingWindowManager {
public:
    SizeCappingWindowManager() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        const XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) {
            refused_ = true;
            return 0;
        });
        refused_ = false;
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureRedirectMask);
        XSync(display_, False);
        XSetErrorHandler(previous);
        if (refused_) return;  // another window manager runs
        running_ = true;
        thread_ = std::thread([this] { serve(); });
    }
    ~SizeCappingWindowManager() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    bool running() const { return running_; }
    void cap(WindowHandle window, int width, int height) {
        capped_ = window;
        cap_width_ = width;
        cap_height_ = height;
    }

private:
    void serve() {
        while (!stop_) {
            if (!XPending(display_)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type == MapRequest) {
                XMapWindow(display_, e.xmaprequest.window);
            } else if (e.type == ConfigureRequest) {
                const XConfigureRequestEvent& r = e.xconfigurerequest;
                XWindowChanges c{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
                if (WindowHandle(r.window) == capped_.load()) {
                    c.width = std::min(c.width, cap_width_.load());
                    c.height = std::min(c.height, cap_height_.load());
                }
                XConfigureWindow(display_, r.window, unsigned(r.value_mask), &c);
            }
            XFlush(display_);
        }
    }

    static inline bool refused_ = false;
    Display* display_;
    bool running_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<WindowHandle> capped_{0};
    std::atomic<int> cap_width_{0}, cap_height_{0};
    std::thread thread_;
};

class OverlayWindowTest : public ::testing::Test {
protected:
    std::unique_ptr<X11WindowSystem> tester;  // a second client that moves the game window around
    pid_t game = 0;
    std::filesystem::path home;
    WindowHandle game_window = 0;

    void SetUp() override {
        tester = X11WindowSystem::open();
        if (!tester) GTEST_SKIP() << "no X display";
        char pattern[] = "/tmp/vek-overlay-e2e-XXXXXX";
        home = ::mkdtemp(pattern);
        const std::string sim = std::string(VEK_BIN_DIR) + "/vek-sim-game";
        const std::string mod = std::string(VEK_BIN_DIR) + "/libVekMultiplayerNative.so";
        const std::string runtime = "-qavoRuntime=" + (home / "rt").string();
        std::vector<std::string> args = {sim, "--mod", mod, "--seconds", "120", "--window", "--", runtime};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string xdg = "XDG_DATA_HOME=" + home.string();
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env_strings.push_back(*e);
        env_strings.push_back(xdg);
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&game, sim.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
        ASSERT_TRUE(wait_for([&] {
            for (const auto& w : tester->top_level_windows())
                if (w.process_id == std::uint32_t(game) && w.visible) game_window = w.window;
            return game_window != 0;
        })) << "the game window did not appear";
    }
    void TearDown() override {
        if (game > 0) {
            ::kill(game, SIGTERM);
            int status = 0;
            ::waitpid(game, &status, 0);
        }
        std::error_code ec;
        if (!home.empty()) std::filesystem::remove_all(home, ec);
    }
    static bool wait_for(const std::function<bool()>& condition, int seconds = 20) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Initialises the overlay with the chat hotkey enabled, shows the test document and registers
    // the chat document of resource "chat" (returned) as the chat panel.
    static void start(RmlUiOverlay& overlay, Rml::ElementDocument*& doc, std::uint64_t& chat_id) {
        overlay.set_chat_hotkey_enabled(true);
        ASSERT_TRUE(overlay.initialize());
        Rml::LoadFontFace("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        auto& impl = overlay.impl();
        doc = impl.context->LoadDocumentFromMemory(kDocument, "test.rml");
        ASSERT_NE(doc, nullptr);
        doc->Show(Rml::ModalFlag::None, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
        Rml::ElementDocument* chat = impl.context->LoadDocumentFromMemory(kChatDocument, "chat.rml");
        ASSERT_NE(chat, nullptr);
        chat_id = impl.next_document_id++;
        impl.documents[chat_id] = VekMP::Client::DocumentEntry{chat_id, "chat", "", "ui/chat.rml", chat, {}, {}};
        ASSERT_TRUE(overlay.register_chat("chat", chat_id, "panel", "chat-input"));
    }
    // Opens the chat with 'T' once the overlay shows (it then takes the keyboard) and focuses the test
    // document's field; null, with a failure, when a step does not happen.
    Rml::ElementFormControl* focus_field_in_open_chat(RmlUiOverlay& overlay, Rml::ElementDocument* doc, Keyboard& keys,
                                                      bool& chat_open) {
        auto& impl = overlay.impl();
        overlay.set_chat_state_callback([&chat_open](bool open) { chat_open = open; });
        if (!frames_until(overlay, [&] { return impl.overlay_shown; })) {
            ADD_FAILURE() << "the overlay is not shown";
            return nullptr;
        }
        keys.key(XK_t, true);
        const bool opened = frames_until(overlay, [&] { return chat_open; }, 10);
        keys.key(XK_t, false);
        if (!opened || !frames_until(overlay, [&] { return tester->foreground_window() == impl.overlay_window; })) {
            ADD_FAILURE() << "the chat did not open with the overlay in front";
            return nullptr;
        }
        auto* field = dynamic_cast<Rml::ElementFormControl*>(doc->GetElementById("field"));
        if (!field || !field->Focus()) {
            ADD_FAILURE() << "no field to focus";
            return nullptr;
        }
        return field;
    }
    // Runs overlay frames until the condition holds.
    static bool frames_until(RmlUiOverlay& overlay, const std::function<bool()>& condition, int seconds = 20) {
        return wait_for([&] {
            overlay.frame();
            return condition();
        }, seconds);
    }
};

TEST_F(OverlayWindowTest, FollowsTheGameWindowAndComposesOverIt) {
    DesktopCompositor compositor;
    ASSERT_TRUE(compositor.running());
    // A larger window of another process is not the game's.
    X11WindowSystem::WindowOptions other_options;
    other_options.x = 10;
    other_options.y = 10;
    other_options.width = 1200;
    other_options.height = 700;
    const WindowHandle other = tester->create_window(other_options);
    tester->show(other);
    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    bool chat_open = false;
    overlay.set_chat_state_callback([&](bool open) { chat_open = open; });

    auto overlay_at_game = [&] {
        int gx, gy, gw, gh, ox, oy, ow, oh;
        return impl.overlay_shown && tester->is_window_visible(impl.overlay_window) &&
               tester->window_rect(game_window, gx, gy, gw, gh) &&
               tester->window_rect(impl.overlay_window, ox, oy, ow, oh) && gx == ox && gy == oy && gw == ow &&
               gh == oh;
    };
    ASSERT_TRUE(frames_until(overlay, overlay_at_game)) << "the overlay covers the game window";
    EXPECT_EQ(tester->owner_window(impl.overlay_window), game_window);
    tester->destroy_window(other);
    EXPECT_EQ(input_rectangles(impl.overlay_window), 0) << "the passive overlay lets the game's clicks through";

    // The composed screen: the overlay's premultiplied red (128, 0, 0, 128) over the game's colour.
    for (int i = 0; i < 5; ++i) overlay.frame();
    impl.renderer->WaitForIdle();
    int gx, gy, gw, gh;
    ASSERT_TRUE(tester->window_rect(game_window, gx, gy, gw, gh));
    ASSERT_TRUE(wait_for([&] {
        const auto px = tester->screenshot(gx + 50, gy + 50, 1, 1);
        const std::uint32_t g = 0x2f6090;  // the sim game's colour
        const int expect[3] = {128 + int(((g >> 16) & 255) * 127 / 255), int(((g >> 8) & 255) * 127 / 255),
                               int((g & 255) * 127 / 255)};
        const int got[3] = {int((px[0] >> 16) & 255), int((px[0] >> 8) & 255), int(px[0] & 255)};
        for (int c = 0; c < 3; ++c)
            if (std::abs(got[c] - expect[c]) > 3) return false;
        return true;
    }, 5)) << "screen pixel " << std::hex << tester->screenshot(gx + 50, gy + 50, 1, 1)[0];
    EXPECT_EQ(tester->screenshot(gx + 300, gy + 300, 1, 1)[0], 0x2f6090u) << "transparent pixels show the game";

    // 'T' while the game is in front opens the chat on the next frame; the overlay takes input.
    Keyboard keys;
    keys.key(XK_t, true);
    ASSERT_TRUE(frames_until(overlay, [&] { return chat_open; }, 10));
    keys.key(XK_t, false);
    ASSERT_TRUE(frames_until(overlay, [&] {
        return tester->foreground_window() == impl.overlay_window &&
               tester->get_property(impl.overlay_window, VekMP::Client::kCursorShapeProperty) == 32512;
    })) << "interactive overlay in front, owning the cursor";
    EXPECT_GT(input_rectangles(impl.overlay_window), 0) << "the interactive overlay takes the clicks";
    // Every rendered frame applies the overlay's cursor; it is set again only when another one is
    // current.
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.windows->current_cursor() == impl.system_interface->cursor_handle; }));
    const std::uint64_t cursor_sets = impl.windows->set_cursor_calls();
    for (int i = 0; i < 5; ++i) overlay.frame();
    EXPECT_EQ(impl.windows->set_cursor_calls(), cursor_sets);
    impl.windows->set_cursor(impl.windows->load_standard_cursor(32513));
    impl.apply_overlay_cursor();
    EXPECT_EQ(impl.windows->current_cursor(), impl.system_interface->cursor_handle);
    EXPECT_EQ(impl.windows->set_cursor_calls(), cursor_sets + 2);
    EXPECT_EQ(tester->get_property(impl.overlay_window, VekMP::Client::kCursorProcessProperty), std::uintptr_t(game));

    // Minimised: hidden, capture and cursor released, shape property gone.
    tester->minimise(game_window);
    ASSERT_TRUE(frames_until(overlay, [&] { return !tester->is_window_visible(impl.overlay_window); }));
    EXPECT_EQ(impl.windows->mouse_capture(), 0u);
    EXPECT_EQ(tester->get_property(impl.overlay_window, VekMP::Client::kCursorShapeProperty), 0u);
    EXPECT_EQ(impl.show_cursor_count, 0);

    // Restored (and given the focus, as a click on the task bar would): shown again at its place.
    overlay.impl().chat_close_requested = true;
    tester->restore(game_window);
    tester->set_foreground(game_window);
    ASSERT_TRUE(frames_until(overlay, overlay_at_game));

    // Unmapped without being marked iconic (a game iconified with no window manager) while the
    // chat holds the overlay in front: hidden too.
    impl.chat_open_requested = true;
    ASSERT_TRUE(frames_until(overlay, [&] { return chat_open && tester->foreground_window() == impl.overlay_window; }));
    tester->hide(game_window);
    ASSERT_TRUE(frames_until(overlay, [&] { return !tester->is_window_visible(impl.overlay_window); }));
    EXPECT_FALSE(impl.overlay_shown);
    impl.chat_close_requested = true;
    tester->show(game_window);
    tester->set_foreground(game_window);
    ASSERT_TRUE(frames_until(overlay, overlay_at_game));

    // Moved and resized: followed.
    tester->move_window(game_window, 120, 60, 700, 400);
    ASSERT_TRUE(frames_until(overlay, overlay_at_game));
    int ox, oy, ow, oh;
    ASSERT_TRUE(tester->window_rect(impl.overlay_window, ox, oy, ow, oh));
    EXPECT_EQ(ox, 120);
    EXPECT_EQ(ow, 700);
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.render_width == 700 && impl.render_height == 400; }));
    EXPECT_EQ(impl.context->GetDimensions(), Rml::Vector2i(700, 400)) << "the documents are laid out at the new size";
    overlay.shutdown();
}

// The chat key opens the chat only on a fresh press of an enabled hotkey while the game is in
// front; the window's messages follow the mode (a close request only hides the window, input
// reaches the documents only while interactive, Escape in the open chat closes it); one frame
// serves a chat close or a chat open, not both; shutting down gives the game its focus back.
TEST_F(OverlayWindowTest, TheChatKeyAndTheWindowMessagesFollowTheOverlaysMode) {
    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    bool chat_open = false;
    overlay.set_chat_state_callback([&](bool open) { chat_open = open; });
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.overlay_shown; }));
    Keyboard keys;
    const auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) overlay.frame();
    };
    // The key's state comes from the X server: a press is seen once the frames see it down.
    const auto until_t = [&](bool down) {
        return frames_until(overlay, [&] { return impl.windows->async_key_down(0x54) == down; }, 10);
    };

    // Passive: a character sent to the window does not reach the focused field.
    auto* field = dynamic_cast<Rml::ElementFormControl*>(doc->GetElementById("field"));
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(field->Focus());
    impl.window_procedure({impl.overlay_window, kWmChar, 'x', 0, {}, -1});
    frames(2);
    EXPECT_EQ(field->GetValue(), "") << "input reached a document of the passive overlay";

    // A disabled hotkey opens nothing.
    overlay.set_chat_hotkey_enabled(false);
    keys.key(XK_t, true);
    ASSERT_TRUE(until_t(true));
    frames(5);
    keys.key(XK_t, false);
    ASSERT_TRUE(until_t(false));
    EXPECT_FALSE(chat_open) << "opened with the hotkey disabled";
    overlay.set_chat_hotkey_enabled(true);

    // Another program's window in front: the key is that program's.
    X11WindowSystem::WindowOptions other_options;
    other_options.width = 200;
    other_options.height = 200;
    const WindowHandle other = tester->create_window(other_options);
    tester->show(other);
    tester->set_foreground(other);
    ASSERT_TRUE(frames_until(overlay, [&] { return !overlay.is_game_foreground(); }));
    keys.key(XK_t, true);
    ASSERT_TRUE(until_t(true));
    frames(5);
    keys.key(XK_t, false);
    ASSERT_TRUE(until_t(false));
    EXPECT_FALSE(chat_open) << "opened with another window in front";
    tester->destroy_window(other);
    tester->set_foreground(game_window);
    ASSERT_TRUE(frames_until(overlay, [&] { return overlay.is_game_foreground() && impl.overlay_shown; }));

    // A press opens it; closed while the key is still held, it stays closed.
    keys.key(XK_t, true);
    ASSERT_TRUE(frames_until(overlay, [&] { return chat_open; }, 10));
    impl.window_procedure({impl.overlay_window, kWmKeyDown, 0x1B, 0, {}, -1});  // Escape in the open chat
    EXPECT_TRUE(impl.chat_close_requested);
    EXPECT_FALSE(impl.escape_requested);
    ASSERT_TRUE(frames_until(overlay, [&] { return !chat_open; }));
    frames(5);
    EXPECT_FALSE(chat_open) << "a held key opened the chat again";
    keys.key(XK_t, false);
    ASSERT_TRUE(until_t(false));

    // A close request hides the window; the next frame that finds the game in front shows it again.
    tester->set_foreground(game_window);
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.overlay_shown && tester->is_window_visible(impl.overlay_window); }));
    ASSERT_TRUE(impl.windows->post_close_request(impl.overlay_window));
    ASSERT_TRUE(wait_for([&] {
        impl.windows->pump();
        return !impl.overlay_shown;
    }));
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.overlay_shown && tester->is_window_visible(impl.overlay_window); }))
        << "a closed overlay is not shown again";

    // A close and an open request in one frame: the close is served, the open waits a frame.
    impl.chat_open_requested = true;
    ASSERT_TRUE(frames_until(overlay, [&] { return chat_open; }));
    impl.chat_close_requested = true;
    impl.chat_open_requested = true;
    overlay.frame();
    EXPECT_FALSE(chat_open) << "an open request served in the frame of a close";
    EXPECT_TRUE(impl.chat_open_requested);
    overlay.frame();
    EXPECT_TRUE(chat_open);

    // Shut down while the open chat holds the overlay in front: the game gets the focus back.
    ASSERT_TRUE(frames_until(overlay, [&] { return tester->foreground_window() == impl.overlay_window; }));
    overlay.shutdown();
    EXPECT_TRUE(wait_for([&] { return tester->foreground_window() == game_window; }, 5))
        << "foreground " << tester->foreground_window();
}

// Opening the chat and a script document taking input make the overlay interactive at once (it
// takes the clicks and the mouse before any frame); closing and giving back make it passive again.
TEST_F(OverlayWindowTest, TheChatAndScriptInputSwitchTheModeWithoutAFrame) {
    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    ASSERT_TRUE(frames_until(overlay, [&] {
        return impl.overlay_shown && overlay.is_game_foreground() && input_rectangles(impl.overlay_window) == 0;
    }));
    const auto takes_clicks = [&](bool on) {
        return wait_for([&] { return (input_rectangles(impl.overlay_window) > 0) == on; }, 3);
    };
    struct Switch {
        const char* what;
        std::function<bool(bool)> set;
    };
    const Switch switches[] = {
        {"the chat", [&](bool on) { return overlay.set_chat_active("chat", on); }},
        {"script input", [&](bool on) { return overlay.set_input_active("chat", chat_id, on, ""); }},
    };
    for (const Switch& s : switches) {
        ASSERT_TRUE(s.set(true)) << s.what;
        EXPECT_TRUE(takes_clicks(true)) << s.what << " left the overlay passive";
        EXPECT_EQ(impl.windows->mouse_capture(), impl.overlay_window) << s.what;
        ASSERT_TRUE(s.set(false)) << s.what;
        EXPECT_TRUE(takes_clicks(false)) << s.what << " left the overlay interactive";
        EXPECT_EQ(impl.windows->mouse_capture(), 0u) << s.what;
    }
    // Closing the document that holds input, or the open chat's document, gives the game its input
    // back at once.
    Rml::ElementDocument* extra = impl.context->LoadDocumentFromMemory(kDocument, "extra.rml");
    ASSERT_NE(extra, nullptr);
    const std::uint64_t extra_id = impl.next_document_id++;
    impl.documents[extra_id] = VekMP::Client::DocumentEntry{extra_id, "extra", "", "ui/extra.rml", extra, {}, {}};
    ASSERT_TRUE(overlay.set_input_active("extra", extra_id, true, ""));
    EXPECT_TRUE(takes_clicks(true));
    ASSERT_TRUE(overlay.close_document("extra", extra_id));
    EXPECT_TRUE(takes_clicks(false)) << "closing the input's document left the overlay interactive";
    ASSERT_TRUE(overlay.set_chat_active("chat", true));
    EXPECT_TRUE(takes_clicks(true));
    ASSERT_TRUE(overlay.close_document("chat", chat_id));
    EXPECT_TRUE(takes_clicks(false)) << "closing the chat's document left the overlay interactive";
    overlay.shutdown();
}

// While the interactive overlay is in front, each shape the documents ask for is published on its
// window and shown; a name outside the table changes nothing.
TEST_F(OverlayWindowTest, TheDocumentsCursorShapeIsPublishedAndShown) {
    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.overlay_shown && overlay.is_game_foreground(); }));
    ASSERT_TRUE(overlay.set_chat_active("chat", true));
    ASSERT_TRUE(frames_until(overlay, [&] {
        return tester->foreground_window() == impl.overlay_window &&
               tester->get_property(impl.overlay_window, VekMP::Client::kCursorShapeProperty) == 32512;
    }));
    const std::pair<const char*, std::uintptr_t> shapes[] = {{"text", 32513}, {"wait", 32513}, {"pointer", 32649}, {"", 32512}};
    for (const auto& shape : shapes) {
        impl.system_interface->SetMouseCursor(shape.first);
        EXPECT_TRUE(wait_for([&] {
            return tester->get_property(impl.overlay_window, VekMP::Client::kCursorShapeProperty) == shape.second;
        }, 3)) << "'" << shape.first << "'";
        EXPECT_EQ(impl.windows->current_cursor(), impl.windows->load_standard_cursor(int(shape.second)))
            << "'" << shape.first << "'";
    }
    // Another program's window in front (no frame has released the ownership yet): a new shape is
    // published but the cursor is not the overlay's to set.
    X11WindowSystem::WindowOptions other_options;
    other_options.width = 200;
    other_options.height = 200;
    const WindowHandle other = tester->create_window(other_options);
    tester->show(other);
    tester->set_foreground(other);
    ASSERT_TRUE(wait_for([&] { return impl.windows->foreground_window() == other; }));
    const std::uint64_t sets = impl.windows->set_cursor_calls();
    impl.system_interface->SetMouseCursor("text");
    EXPECT_EQ(impl.windows->set_cursor_calls(), sets) << "the cursor set with another window in front";
    tester->destroy_window(other);
    overlay.shutdown();
}

// The game hid the cursor twice: taking input shows it as often as needed to make it visible, and
// giving input back hides it exactly as often again.
TEST_F(OverlayWindowTest, TheCursorIsShownOverTheGamesHidingAndHiddenAgainExactly) {
    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.overlay_shown && overlay.is_game_foreground(); }));
    // The display count, read without changing it.
    const auto display_count = [&] {
        const int n = impl.windows->show_cursor(true) - 1;
        impl.windows->show_cursor(false);
        return n;
    };
    const int before = display_count();
    impl.windows->show_cursor(false);
    impl.windows->show_cursor(false);
    ASSERT_TRUE(overlay.set_chat_active("chat", true));
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.cursor_shown; }));
    EXPECT_EQ(display_count(), 0) << "the cursor is visible";
    EXPECT_EQ(impl.show_cursor_count, 2);
    for (int i = 0; i < 3; ++i) overlay.frame();
    EXPECT_EQ(impl.show_cursor_count, 2) << "shown again while shown";
    ASSERT_TRUE(overlay.set_chat_active("chat", false));
    EXPECT_EQ(impl.show_cursor_count, 0);
    EXPECT_EQ(display_count(), before - 2) << "the game's hiding is as it was";
    impl.windows->show_cursor(true);
    impl.windows->show_cursor(true);
    overlay.shutdown();
}

// Larger windows of the game's process that are a console or owned by another window are never
// taken for the game window.
TEST_F(OverlayWindowTest, AConsoleOrAnOwnedWindowOfTheGameIsNotFollowed) {
    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.game_window == game_window && impl.overlay_shown; }));
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // A window of the test claiming the game's process, larger than the game's window.
    const auto claimed = [&](const std::u16string& class_name) {
        X11WindowSystem::WindowOptions options;
        options.class_name = class_name;
        options.width = 1500;
        options.height = 900;
        const WindowHandle w = tester->create_window(options);
        const unsigned long pid = static_cast<unsigned long>(game);
        XChangeProperty(display, Window(w), XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XSync(display, False);
        return w;
    };
    const WindowHandle console = claimed(u"ConsoleWindowClass");
    const WindowHandle owned = claimed(u"GameTool");
    XSetTransientForHint(display, Window(owned), Window(game_window));
    XSync(display, False);
    tester->show(console);
    tester->show(owned);
    ASSERT_TRUE(wait_for([&] { return tester->is_window_visible(console) && tester->is_window_visible(owned); }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) overlay.frame();  // several follow steps
    EXPECT_EQ(impl.game_window, game_window);
    // A larger plain window of the game's process is followed: the largest one is the game's.
    const WindowHandle larger = claimed(u"GameWindow2");
    tester->show(larger);
    EXPECT_TRUE(frames_until(overlay, [&] { return impl.game_window == larger; }, 5));
    EXPECT_EQ(tester->owner_window(impl.overlay_window), larger);
    tester->destroy_window(larger);
    tester->destroy_window(console);
    tester->destroy_window(owned);
    XCloseDisplay(display);
    overlay.shutdown();
}

// Taking input publishes the cursor's ownership at once, also when the pointer is not over the
// overlay (the documents then ask for no shape).
TEST_F(OverlayWindowTest, TakingInputPublishesTheCursorAwayFromThePointer) {
    tester->move_window(game_window, 700, 450, 300, 200);  // the pointer stays where it was, outside
    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    ASSERT_TRUE(frames_until(overlay, [&] {
        int x = 0, y = 0, w = 0, h = 0;
        return impl.overlay_shown && overlay.is_game_foreground() && tester->window_rect(impl.overlay_window, x, y, w, h) &&
               x == 700 && y == 450;
    }));
    int cx = 0, cy = 0;
    ASSERT_TRUE(impl.windows->cursor_position(cx, cy));
    ASSERT_FALSE(cx >= 700 && cx < 1000 && cy >= 450 && cy < 650) << cx << "," << cy;
    ASSERT_TRUE(overlay.set_chat_active("chat", true));
    EXPECT_TRUE(wait_for([&] {
        return tester->get_property(impl.overlay_window, VekMP::Client::kCursorShapeProperty) == 32512;
    }, 3)) << "no shape published on taking input";
    overlay.shutdown();
}

// The game window raised over the passive overlay (a click on it): the next follow step puts the
// overlay back on top.
TEST_F(OverlayWindowTest, TheOverlayIsRaisedOverTheGameAgain) {
    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.game_window == game_window && impl.overlay_shown; }));
    // Whether the overlay lies above the game window in the stacking order (bottom to top).
    const auto overlay_on_top = [&] {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return false;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        int game_at = -1, overlay_at = -1;
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i) {
                if (children[i] == Window(game_window)) game_at = int(i);
                if (children[i] == Window(impl.overlay_window)) overlay_at = int(i);
            }
            XFree(children);
        }
        XCloseDisplay(display);
        return game_at >= 0 && overlay_at > game_at;
    };
    ASSERT_TRUE(frames_until(overlay, overlay_on_top, 5));
    tester->raise_window(game_window);
    ASSERT_TRUE(wait_for([&] { return !overlay_on_top(); }, 3));
    EXPECT_TRUE(frames_until(overlay, overlay_on_top, 5)) << "the overlay stays below the game";
    overlay.shutdown();
}

// A script opening the chat while another program is in front takes neither the foreground nor the
// mouse from that program.
TEST_F(OverlayWindowTest, InputIsNotTakenFromAnotherProgramInFront) {
    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.overlay_shown && overlay.is_game_foreground(); }));
    X11WindowSystem::WindowOptions other_options;
    other_options.width = 200;
    other_options.height = 200;
    const WindowHandle other = tester->create_window(other_options);
    tester->show(other);
    tester->set_foreground(other);
    ASSERT_TRUE(wait_for([&] { return impl.windows->foreground_window() == other; }));
    ASSERT_TRUE(overlay.set_chat_active("chat", true));
    EXPECT_EQ(impl.windows->mouse_capture(), 0u);
    EXPECT_FALSE(wait_for([&] { return tester->foreground_window() != other; }, 1)) << "the foreground was taken";
    tester->destroy_window(other);
    overlay.shutdown();
}

// Taking input shows a hidden overlay at once and hovers what lies under the pointer without the
// pointer moving.
TEST_F(OverlayWindowTest, TakingInputShowsTheOverlayAndHoversUnderThePointer) {
    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.overlay_shown && overlay.is_game_foreground(); }));
    int ox = 0, oy = 0, ow = 0, oh = 0;
    ASSERT_TRUE(tester->window_rect(impl.overlay_window, ox, oy, ow, oh));
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XWarpPointer(display, 0, DefaultRootWindow(display), 0, 0, 0, 0, ox + 50, oy + 50);  // over #box
    XSync(display, False);
    XCloseDisplay(display);
    for (int i = 0; i < 3; ++i) overlay.frame();
    Rml::Element* box = doc->GetElementById("box");
    ASSERT_FALSE(box->IsPseudoClassSet("hover")) << "the passive overlay saw the pointer";
    // The test document takes input (the chat's document, which covers the window, is hidden).
    ASSERT_TRUE(overlay.hide_document("chat", chat_id));
    const std::uint64_t test_id = impl.next_document_id++;
    impl.documents[test_id] = VekMP::Client::DocumentEntry{test_id, "test", "", "ui/test.rml", doc, {}, {}};
    impl.windows->hide(impl.overlay_window);
    ASSERT_TRUE(wait_for([&] { return !tester->is_window_visible(impl.overlay_window); }));
    ASSERT_TRUE(overlay.set_input_active("test", test_id, true, ""));
    EXPECT_TRUE(box->IsPseudoClassSet("hover"));
    EXPECT_TRUE(wait_for([&] { return tester->is_window_visible(impl.overlay_window); }, 3)) << "still hidden";
    overlay.shutdown();
}

TEST_F(OverlayWindowTest, BorderlessGameWindowIsFollowed) {
    RmlUiOverlay overlay(std::uint32_t(game), true);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    int mx, my, mw, mh;
    ASSERT_TRUE(tester->monitor_rect(game_window, mx, my, mw, mh));
    auto at = [&](WindowHandle w, int x, int y, int width, int height) {
        int wx, wy, ww, wh;
        return tester->window_rect(w, wx, wy, ww, wh) && wx == x && wy == y && ww == width && wh == height;
    };
    auto over_the_monitor = [&] {
        return impl.overlay_shown && tester->is_borderless(game_window) && at(game_window, mx, my, mw, mh) &&
               at(impl.overlay_window, mx, my, mw, mh);
    };
    // Without decorations over the whole monitor, the overlay over it.
    ASSERT_TRUE(frames_until(overlay, over_the_monitor));

    // Moved and resized by someone else: made to cover the monitor again, and followed.
    tester->move_window(game_window, 100, 80, 640, 360);
    ASSERT_TRUE(wait_for([&] { return at(game_window, 100, 80, 640, 360); }));
    ASSERT_TRUE(frames_until(overlay, over_the_monitor));
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.render_width == mw && impl.render_height == mh; }));
    overlay.shutdown();
}

TEST_F(OverlayWindowTest, KeyboardTextInputAndComposition) {
    struct KeyDown {
        int key;
        bool ctrl, caps_lock, num_lock;
    };
    std::vector<KeyDown> keydowns;
    class Listener : public Rml::EventListener {
    public:
        std::vector<KeyDown>* out;
        void ProcessEvent(Rml::Event& e) override {
            out->push_back({e.GetParameter<int>("key_identifier", 0), e.GetParameter<int>("ctrl_key", 0) != 0,
                            e.GetParameter<int>("caps_lock_key", 0) != 0, e.GetParameter<int>("num_lock_key", 0) != 0});
        }
    } listener;
    listener.out = &keydowns;
    // Declared after the listener: the overlay's documents go first, however the test ends.
    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    impl.context->AddEventListener("keydown", &listener, true);
    bool chat_open = false;
    Keyboard keys;
    auto* field = focus_field_in_open_chat(overlay, doc, keys, chat_open);
    ASSERT_NE(field, nullptr);

    // A character outside the basic plane arrives as one character.
    const KeyCode emoji = keys.map_unicode(U'\U0001F600');
    keys.code(emoji, true);
    keys.code(emoji, false);
    ASSERT_TRUE(frames_until(overlay, [&] { return !field->GetValue().empty(); }, 10));
    EXPECT_EQ(field->GetValue(), "\xF0\x9F\x98\x80");

    // Ctrl+A: a key-down with the control modifier and no text; with Caps Lock and Num Lock on, their
    // flags come with it.
    keydowns.clear();
    {
        LocksOn locks(keys, *tester);
        keys.key(XK_Control_L, true);
        keys.key(XK_a, true);
        const bool seen = frames_until(overlay, [&] {
            for (const auto& k : keydowns)
                if (k.key == Rml::Input::KI_A) return true;
            return false;
        }, 10);
        keys.key(XK_a, false);
        keys.key(XK_Control_L, false);
        ASSERT_TRUE(seen);
    }
    for (const auto& k : keydowns) {
        if (k.key == Rml::Input::KI_A) {
            EXPECT_TRUE(k.ctrl);
            EXPECT_TRUE(k.caps_lock);
            EXPECT_TRUE(k.num_lock);
        }
    }
    for (int i = 0; i < 5; ++i) overlay.frame();
    EXPECT_EQ(field->GetValue(), "\xF0\x9F\x98\x80") << "no text from Ctrl+A";

    // A composition from the input method shows in the field and commits once.
    field->SetValue("");
    WindowMessage m;
    m.window = impl.overlay_window;
    m.message = kWmImeStartComposition;
    impl.window_procedure(m);
    m.message = kWmImeComposition;
    m.lparam = kGcsCompStr | kGcsCursorPos;
    m.text = u"\u304b\u306a";
    m.caret = 2;
    impl.window_procedure(m);
    EXPECT_EQ(field->GetValue(), "\xE3\x81\x8B\xE3\x81\xAA");
    m.lparam = kGcsResultStr;
    m.text = u"\u4eee\u540d";
    impl.window_procedure(m);
    m.message = kWmImeEndComposition;
    m.lparam = 0;
    impl.window_procedure(m);
    EXPECT_EQ(field->GetValue(), "\xE4\xBB\xAE\xE5\x90\x8D");

    // Escape closes the chat with the pointer over the game: the game is in front again and is sent a
    // set-cursor message.
    int gx, gy, gw, gh;
    ASSERT_TRUE(tester->window_rect(game_window, gx, gy, gw, gh));
    keys.move_to(gx + gw / 2, gy + gh / 2);
    for (int i = 0; i < 5; ++i) overlay.frame();
    SetCursorWatch sent{Window(game_window)};
    ASSERT_TRUE(sent.running()) << "no RECORD extension on the display";
    keys.tap(XK_Escape);
    ASSERT_TRUE(frames_until(overlay, [&] { return !chat_open && tester->foreground_window() == game_window; }));
    EXPECT_TRUE(wait_for([&] { return sent.count() == 1; }, 10)) << sent.count() << " set-cursor messages";
    impl.context->RemoveEventListener("keydown", &listener, true);
    overlay.shutdown();
}

TEST_F(OverlayWindowTest, CompositionOfTheInputMethodShowsInTheFieldAndCommitsOnce) {
    VekTest::InputMethodServer im;
    if (!im.missing.empty()) {
        if (std::getenv("CI")) FAIL() << im.missing << "; scripts/deps installs it";
        GTEST_SKIP() << im.missing;
    }
    ASSERT_TRUE(im.ok()) << im.error;
    // The runtime's window system, opened with the input method named (the overlay uses the installed one).
    std::unique_ptr<X11WindowSystem> windows;
    {
        VekTest::ClientLocale client;
        VekTest::finishes_within(std::chrono::seconds(30), "opening the input method",
                                 [&] { windows = X11WindowSystem::open(); });
    }
    ASSERT_NE(windows, nullptr);
    set_window_system(windows.get());
    struct Uninstall {
        ~Uninstall() { set_window_system(nullptr); }
    } uninstall;

    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    bool chat_open = false;
    Keyboard keys;
    auto* field = focus_field_in_open_chat(overlay, doc, keys, chat_open);
    ASSERT_NE(field, nullptr);

    // A dead acute opens a composition that the field shows; 'e' commits it as one character.
    const KeyCode dead = keys.map(XK_dead_acute);
    keys.code(dead, true);
    keys.code(dead, false);
    ASSERT_TRUE(frames_until(overlay, [&] { return !field->GetValue().empty(); })) << "no composition in the field";
    EXPECT_TRUE(impl.text_input_editor.is_composing());
    EXPECT_EQ(field->GetValue(), "\xC2\xB4");
    keys.tap(XK_e);
    ASSERT_TRUE(frames_until(overlay, [&] { return !impl.text_input_editor.is_composing(); })) << "not committed";
    for (int i = 0; i < 10; ++i) overlay.frame();
    EXPECT_EQ(field->GetValue(), "\xC3\xA9");

    // A click into the field while a composition is open commits it first.
    keys.code(dead, true);
    keys.code(dead, false);
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.text_input_editor.is_composing(); }));
    int ox, oy, ow, oh;
    ASSERT_TRUE(tester->window_rect(impl.overlay_window, ox, oy, ow, oh));
    keys.click(ox + 205, oy + 30);
    ASSERT_TRUE(frames_until(overlay, [&] { return !impl.text_input_editor.is_composing(); })) << "still composing";
    for (int i = 0; i < 10; ++i) overlay.frame();
    EXPECT_EQ(field->GetValue(), "\xC3\xA9\xC2\xB4");
    overlay.shutdown();
}

TEST_F(OverlayWindowTest, ChatShowsTheNewestMessageAndKeepsTheFocusWhenResized) {
    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    const std::uint64_t id = chat_id;
    Rml::ElementDocument* chat = impl.documents.at(id).document;
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.overlay_shown; }));
    ASSERT_TRUE(overlay.set_chat_active("chat", true));

    // More messages than the list shows: the frame scrolls it to the newest.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(overlay.append_chat_message("chat", id, "messages", "Alice: line " + std::to_string(i),
                                                "chat-message", "#FFFFFF"));
    Rml::Element* list = chat->GetElementById("messages");
    ASSERT_TRUE(frames_until(overlay, [&] {
        return list->GetScrollHeight() > 2 * list->GetClientHeight() &&
               list->GetScrollTop() + list->GetClientHeight() >= list->GetScrollHeight() - 1;
    })) << list->GetScrollTop() << " of " << list->GetScrollHeight();

    // The game window resized while the chat is open: the chat's input has the focus again.
    ASSERT_TRUE(doc->GetElementById("field")->Focus());
    tester->move_window(game_window, 0, 0, 800, 500);
    ASSERT_TRUE(frames_until(overlay, [&] {
        return impl.render_width == 800 && impl.context->GetFocusElement() == chat->GetElementById("chat-input");
    }));

    // A flood of long messages: the list keeps only its newest ones, within its byte budget.
    const std::string long_text = "Mallory: " + std::string(32000, 'x');
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(overlay.append_chat_message("chat", id, "messages", long_text + "#" + std::to_string(i),
                                                "chat-message", "#FFFFFF"));
    std::size_t bytes = 0;
    for (int i = 0; i < list->GetNumChildren(); ++i) bytes += list->GetChild(i)->GetInnerRML().size();
    EXPECT_LE(bytes, 256u * 1024 + 33000);
    ASSERT_GT(list->GetNumChildren(), 0);
    EXPECT_NE(list->GetChild(list->GetNumChildren() - 1)->GetInnerRML().find("#199"), std::string::npos);
    ASSERT_TRUE(frames_until(overlay, [&] { return true; }));
    overlay.shutdown();
}

// A window manager that gives the overlay window a smaller size than the game's: the overlay
// renders at the size its window has, not at the size it asked for.
TEST_F(OverlayWindowTest, TheOverlayRendersAtItsWindowsOwnSize) {
    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.overlay_shown; }));
    SizeCappingWindowManager manager;
    if (!manager.running()) GTEST_SKIP() << "another window manager runs";
    manager.cap(impl.overlay_window, 600, 300);
    tester->move_window(game_window, 0, 0, 800, 500);
    ASSERT_TRUE(frames_until(overlay, [&] { return impl.render_width == 600 && impl.render_height == 300; }))
        << impl.render_width << " x " << impl.render_height;
    // Several follow steps later it still renders at its window's size.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < until) {
        overlay.frame();
        ASSERT_EQ(impl.render_width, 600);
        ASSERT_EQ(impl.render_height, 300);
    }
    overlay.shutdown();
}

// One resource's documents together hold a bounded number of elements: inner RML set piece by
// piece on many elements is refused once the total would pass it, and what was there stays.
TEST_F(OverlayWindowTest, AResourcesDocumentsHoldBoundedElements) {
    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    std::string slots;
    for (int i = 0; i < 10; ++i) slots += "<div id='slot" + std::to_string(i) + "'/>";
    Rml::ElementDocument* heavy = impl.context->LoadDocumentFromMemory("<rml><body>" + slots + "</body></rml>", "heavy.rml");
    ASSERT_NE(heavy, nullptr);
    const std::uint64_t id = impl.next_document_id++;
    impl.documents[id] = VekMP::Client::DocumentEntry{id, "heavy", "", "ui/heavy.rml", heavy, {}, {}};
    std::string many;
    for (int i = 0; i < 20000; ++i) many += "<p></p>";
    int accepted = 0;
    for (int i = 0; i < 10; ++i) accepted += overlay.set_element_inner_rml("heavy", id, "slot" + std::to_string(i), many);
    EXPECT_EQ(accepted, 2);
    std::size_t nodes = 0;
    const std::function<void(Rml::Element*)> count = [&](Rml::Element* e) {
        ++nodes;
        for (int i = 0; i < e->GetNumChildren(); ++i) count(e->GetChild(i));
    };
    count(heavy);
    EXPECT_LE(nodes, VekMP::Client::kMaxResourceGuiNodes);
    EXPECT_EQ(heavy->GetElementById("slot1")->GetNumChildren(), 20000);
    EXPECT_EQ(heavy->GetElementById("slot2")->GetNumChildren(), 0);
    // Another resource has its own budget.
    EXPECT_TRUE(overlay.set_element_inner_rml("chat", chat_id, "messages", many));
    overlay.shutdown();
}

// With another window in front the overlay draws nothing, yet closed documents still give their
// memory back.
TEST_F(OverlayWindowTest, ClosedDocumentsAreFreedWhileAnotherWindowIsInFront) {
    RmlUiOverlay overlay(std::uint32_t(game), false);
    Rml::ElementDocument* doc = nullptr;
    std::uint64_t chat_id = 0;
    ASSERT_NO_FATAL_FAILURE(start(overlay, doc, chat_id));
    auto& impl = overlay.impl();
    X11WindowSystem::WindowOptions other_options;
    other_options.width = 300;
    other_options.height = 200;
    const WindowHandle other = tester->create_window(other_options);
    tester->show(other);
    tester->set_foreground(other);
    ASSERT_TRUE(frames_until(overlay, [&] { return !overlay.is_game_foreground() && !impl.overlay_shown; }));
    const int before = impl.context->GetNumDocuments();
    for (int i = 0; i < 20; ++i) {
        Rml::ElementDocument* d = impl.context->LoadDocumentFromMemory("<rml><body><p>x</p></body></rml>", "d.rml");
        ASSERT_NE(d, nullptr);
        const std::uint64_t id = impl.next_document_id++;
        impl.documents[id] = VekMP::Client::DocumentEntry{id, "res", "", "ui/d.rml", d, {}, {}};
        ASSERT_TRUE(overlay.close_document("res", id));
    }
    overlay.frame();
    EXPECT_FALSE(overlay.is_game_foreground());
    EXPECT_EQ(impl.context->GetNumDocuments(), before);
    tester->destroy_window(other);
    overlay.shutdown();
}

// The game counts as running while its process lives: an ended child that is not reaped yet does
// not keep the overlay going. Also what needs no game window: a second initialisation, size messages.
TEST(OverlayGameProcess, AnEndedUnreapedGameIsNotRunning) {
    if (!X11WindowSystem::open()) GTEST_SKIP() << "no X display";
    pid_t child = 0;
    char sleep_program[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {sleep_program, seconds, nullptr};
    ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    {
        RmlUiOverlay overlay(std::uint32_t(child), false);
        ASSERT_TRUE(overlay.initialize());
        EXPECT_TRUE(overlay.is_game_running());
        auto& impl = overlay.impl();
        // A second initialisation finds the overlay ready and builds nothing again.
        const WindowHandle window = impl.overlay_window;
        Rml::Context* const context = impl.context;
        ASSERT_TRUE(overlay.initialize());
        EXPECT_EQ(impl.overlay_window, window);
        EXPECT_EQ(impl.context, context);
        EXPECT_EQ(Rml::GetNumContexts(), 1);
        // A size message with a zero side leaves the size reported before it; the frame applies it.
        impl.window_procedure({window, kWmSize, 0, 800 | 600 << 16, {}, -1});
        impl.window_procedure({window, kWmSize, 0, 0 | 600 << 16, {}, -1});
        impl.window_procedure({window, kWmSize, 0, 800 | 0 << 16, {}, -1});
        overlay.frame();
        EXPECT_EQ(impl.render_width, 800);
        EXPECT_EQ(impl.render_height, 600);
        EXPECT_EQ(impl.context->GetDimensions(), Rml::Vector2i(800, 600));
        ASSERT_NE(impl.renderer->swap_chain(), nullptr);
        EXPECT_EQ(impl.renderer->swap_chain()->desc().width, 800u) << "the renderer draws at the new size";
        EXPECT_EQ(impl.renderer->swap_chain()->desc().height, 600u);
        // The game ends (a loaded machine may take longer than any fixed sleep to initialise).
        ::kill(child, SIGKILL);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (overlay.is_game_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(overlay.is_game_running()) << "an ended game still counts as running";
        // The child has ended but is not reaped: its pid still answers a signal probe.
        EXPECT_EQ(::kill(child, 0), 0);

        // Disabling the chat hotkey drops an open request that no frame has served yet.
        impl.chat_open_requested = true;
        overlay.set_chat_hotkey_enabled(false);
        EXPECT_FALSE(impl.chat_open_requested);
        overlay.shutdown();
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace
