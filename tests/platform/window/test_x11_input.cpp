// The X11 backend's input on the X display: raw mouse motion (XInput2), the lock keys, kWmSetCursor
// posted between processes and sent before pointer moves, and the compositions of a real input
// method (uim's Hangul engine behind uim-xim) as composition messages. Needs a display.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/window/x11.hpp"

// After the project's headers: X's macros clash with their names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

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

class X11InputTest : public ::testing::Test {
protected:
    std::unique_ptr<X11WindowSystem> x;
    WindowHandle window = 0;
    Recorder rec;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    }
    void open_window() {
        x = X11WindowSystem::open();
        ASSERT_NE(x, nullptr);
        X11WindowSystem::WindowOptions o;
        o.class_name = u"VekX11InputTest";
        o.x = 40;
        o.y = 40;
        o.width = 200;
        o.height = 100;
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
    for (const auto& [sym, vk] : {std::pair{XK_Caps_Lock, 0x14}, std::pair{XK_Num_Lock, 0x90}}) {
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
}

// Whether uim's input-method server runs: it owns the selection of its name.
bool xim_server_running() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const Atom uim = XInternAtom(d, "@server=uim", True);
    const bool running = uim != 0 && XGetSelectionOwner(d, uim) != 0;
    XCloseDisplay(d);
    return running;
}

// uim's Latin engine (dead-key compositions) behind uim-xim: its module registered in a private copy
// of uim's files, and the UTF-8 locale the server needs compiled into a private directory.
class InputMethod {
public:
    InputMethod() {
        if (::access("/usr/bin/uim-xim", X_OK) != 0 || ::access("/usr/bin/uim-module-manager", X_OK) != 0 ||
            ::access("/usr/bin/localedef", X_OK) != 0 || !std::filesystem::exists("/usr/share/uim/latin.scm")) {
            why_not = "uim-xim, uim-data or localedef is not installed";
            return;
        }
        char pattern[] = "/tmp/vek-xim-XXXXXX";
        dir = ::mkdtemp(pattern);
        const auto scm = dir / "scm";
        std::filesystem::create_directories(scm);
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "locale");
        for (const auto& e : std::filesystem::directory_iterator("/usr/share/uim")) {
            const auto name = e.path().filename();
            if (name == "installed-modules.scm" || name == "loader.scm") continue;
            std::filesystem::create_symlink(e.path(), scm / name);
        }
        if (run({"/usr/bin/localedef", "-i", "en_US", "-f", "UTF-8", (dir / "locale" / "en_US.UTF-8").string()}, {}) !=
            0) {
            why_not = "localedef could not compile en_US.UTF-8";
            return;
        }
        const std::vector<std::string> env = {"LIBUIM_SCM_FILES=" + scm.string(), "HOME=" + (dir / "home").string(),
                                              "LOCPATH=" + (dir / "locale").string()};
        if (run({"/usr/bin/uim-module-manager", "--register", "latin", "--path", scm.string()}, env) != 0) {
            why_not = "uim-module-manager failed";
            return;
        }
        // One server per display: wait until a server of an earlier run has gone.
        if (!wait_for([] { return !xim_server_running(); })) {
            why_not = "another uim-xim serves this display";
            return;
        }
        if (!spawn({"/usr/bin/uim-xim", "--engine=latin"}, env, server)) why_not = "uim-xim did not start";
    }
    ~InputMethod() {
        if (server > 0) {
            // The server, its forks and the helper it starts carry this test's private uim path.
            const std::string marker = "LIBUIM_SCM_FILES=" + (dir / "scm").string() + '\0';
            for (const auto& p : std::filesystem::directory_iterator("/proc")) {
                const std::string name = p.path().filename();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                std::ifstream in(p.path() / "environ", std::ios::binary);
                const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (env.find(marker) != std::string::npos) ::kill(pid_t(std::stoi(name)), SIGTERM);
            }
            int status = 0;
            ::waitpid(server, &status, 0);
            wait_for([] { return !xim_server_running(); });
        }
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::string why_not;
    std::filesystem::path dir;
    pid_t server = 0;

private:
    static bool spawn(std::vector<std::string> args, const std::vector<std::string>& extra_env, pid_t& pid) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) env_strings.push_back(*e);
        env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Quiet: a detached server would keep the test runner's output open.
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        const bool ok = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&files);
        return ok;
    }
    static int run(std::vector<std::string> args, const std::vector<std::string>& extra_env) {
        pid_t pid = 0;
        if (!spawn(std::move(args), extra_env, pid)) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(X11InputTest, CompositionOfTheInputMethodCommitsOnce) {
    // Opt-in: stopping and restarting uim-xim on one display is not reliable yet (a run can hang).
    if (!std::getenv("VEK_TEST_XIM")) GTEST_SKIP() << "set VEK_TEST_XIM=1 to run it with uim-xim";
    const char* modifiers = std::getenv("XMODIFIERS");
    const std::string old_modifiers = modifiers ? modifiers : "";
    InputMethod im;
    if (!im.why_not.empty()) GTEST_SKIP() << im.why_not;
    ASSERT_TRUE(wait_for(xim_server_running)) << "uim-xim did not start its server";
    const std::string old_locale = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C.UTF-8");
    setenv("XMODIFIERS", "@im=uim", 1);
    ASSERT_NO_FATAL_FAILURE(open_window());
    std::setlocale(LC_CTYPE, old_locale.c_str());
    if (old_modifiers.empty()) unsetenv("XMODIFIERS");
    else setenv("XMODIFIERS", old_modifiers.c_str(), 1);
    Input input;

    // A dead acute opens a composition that shows the accent.
    const unsigned long dead = input.map_spare(XK_dead_acute);
    input.tap_code(dead);
    auto last_composition = [&] {
        for (auto it = rec.messages.rbegin(); it != rec.messages.rend(); ++it)
            if (it->message == kWmImeComposition) return *it;
        return WindowMessage{};
    };
    const bool composing = pump_until([&] { return !last_composition().text.empty(); }, 10);
    ASSERT_TRUE(composing);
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
    }, 10);
    for (int i = 0; i < 20; ++i) x->pump(), std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(committed, 1);
    EXPECT_EQ(rec.count(kWmImeEndComposition), 1);
    for (const auto& m : rec.messages) EXPECT_FALSE(m.message == kWmKeyDown && m.wparam == 0) << "a commit is no key";
}

}  // namespace
