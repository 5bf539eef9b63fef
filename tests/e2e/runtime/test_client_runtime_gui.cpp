// The client runtime on the X display through the real programs: devserver (game and resources),
// vek-sim-game with its window and the mod, and vek_client_runtime with its overlay window. Keys
// and mouse motion go through the X server (XTest), as a player's would.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/image/image.hpp"
#include "tests/e2e/runtime/runtime_on_display.hpp"

// After the project's headers: X's macros clash with their names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace VekE2E;
using VekMP::Platform::X11WindowSystem;

namespace {

class Keyboard {
public:
    Keyboard() : d_(XOpenDisplay(nullptr)) {}
    ~Keyboard() {
        if (d_) XCloseDisplay(d_);
    }
    void tap(unsigned long keysym) {
        for (const bool down : {true, false}) {
            XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, keysym), down, CurrentTime);
            XFlush(d_);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
    }
    void move_by(int dx, int dy) {
        XTestFakeRelativeMotionEvent(d_, dx, dy, CurrentTime);
        XFlush(d_);
    }
    void move_to(int x, int y) {
        XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
        XFlush(d_);
    }
    // A key with Control held.
    void control(unsigned long keysym) {
        XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, XK_Control_L), True, CurrentTime);
        XFlush(d_);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        tap(keysym);
        XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, XK_Control_L), False, CurrentTime);
        XFlush(d_);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    void click_at(int x, int y) {
        move_to(x, y);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const bool down : {true, false}) {
            XTestFakeButtonEvent(d_, 1, down, CurrentTime);
            XFlush(d_);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
    }
    // The focus on the desktop, as after a click beside every window.
    void focus_root() {
        XSetInputFocus(d_, DefaultRootWindow(d_), RevertToPointerRoot, CurrentTime);
        XFlush(d_);
    }

private:
    Display* d_;
};

bool orange(std::uint32_t pixel) {
    const int r = int((pixel >> 16) & 255), g = int((pixel >> 8) & 255), b = int(pixel & 255);
    return r > 220 && g > 100 && g < 170 && b < 60;
}

}  // namespace

TEST_F(ClientRuntimeOnDisplay, ChatThroughTheOverlayWindow) {
    ASSERT_NO_FATAL_FAILURE(start("chat-resources"));
    ASSERT_TRUE(log_has("[chat-test] chat registered true")) << read_text(log);
    ASSERT_TRUE(server->saw("event=chatTest:ready", 30000)) << server->output();
    // Another resource cannot show, hide, read, change, take or close the chat's document.
    ASSERT_TRUE(log_has("[intruder] tried false false empty false false false false false false")) << read_text(log);

    // T in the game opens the chat; the overlay takes the keyboard.
    Keyboard keys;
    ASSERT_TRUE(wait_for([&] {
        keys.tap(XK_t);
        return wait_for([&] { return server_count("chat-test", "chatTest:open") != 0; }, 5000);
    }, 30000)) << read_text(log);
    ASSERT_TRUE(wait_for([&] {
        const auto front = screen->foreground_window();
        return front != 0 && screen->window_owner(front).process_id == std::uint32_t(runtime->pid());
    }, 10000)) << "the overlay takes the focus";

    // "hi" and Return: one submit with the document, the input and the text.
    keys.tap(XK_h);
    keys.tap(XK_i);
    keys.tap(XK_Return);
    ASSERT_TRUE(log_has("[chat-test] submit chat chat-input hi")) << read_text(log);
    EXPECT_TRUE(log_has("[chat-test] appended true"));
    ASSERT_TRUE(server->saw("event=chatTest:submit args=3", 10000)) << server->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(server_count("chat-test", "chatTest:submit"), 1u) << server->output();

    // The appended message shows its author and body in the message colour.
    int gx = 0, gy = 0, gw = 0, gh = 0;
    ASSERT_TRUE(screen->window_rect(game_window, gx, gy, gw, gh));
    EXPECT_TRUE(wait_for([&] {
        for (const std::uint32_t pixel : screen->screenshot(gx + 20, gy + 20, 500, 60))
            if (orange(pixel)) return true;
        return false;
    }, 10000)) << "no message text in the message colour";

    // Closing the document closes the panel: the scripts hear onClientChatClose.
    const std::size_t closes = server_count("chat-test", "chatTest:close");
    ASSERT_NO_FATAL_FAILURE(send_server_event("chat-test", "chatTest:closeDocument"));
    ASSERT_TRUE(log_has("[chat-test] closed true")) << read_text(log);
    EXPECT_TRUE(wait_for([&] { return server_count("chat-test", "chatTest:close") == closes + 1; }, 10000))
        << server->output();
    stop();
}

// A script takes the open chat's input field out of its document: Escape still closes the chat and
// the game gets its input back; so does closing the document of a chat opened again and broken again.
TEST_F(ClientRuntimeOnDisplay, AChatWithoutItsInputStillGivesTheGameItsInput) {
    ASSERT_NO_FATAL_FAILURE(start("chat-resources"));
    ASSERT_TRUE(server->saw("event=chatTest:ready", 30000)) << server->output();
    Keyboard keys;
    const auto open_and_break = [&](std::size_t dropped) {
        const std::size_t opened = server_count("chat-test", "chatTest:open");
        ASSERT_TRUE(wait_for([&] {
            keys.tap(XK_t);
            return wait_for([&] { return server_count("chat-test", "chatTest:open") > opened; }, 5000);
        }, 30000)) << read_text(log);
        ASSERT_TRUE(wait_for([&] { return runtime_in_front(); }, 10000)) << "the overlay takes the focus";
        ASSERT_NO_FATAL_FAILURE(send_server_event("chat-test", "chatTest:dropInput"));
        ASSERT_TRUE(wait_for([&] { return count_of(read_text(log), "[chat-test] input dropped true") == dropped; }, 20000))
            << read_text(log);
    };
    const auto game_gets_its_input = [&](std::size_t closes) {
        EXPECT_TRUE(wait_for([&] { return server_count("chat-test", "chatTest:close") == closes; }, 10000))
            << server->output();
        EXPECT_TRUE(wait_for([&] { return screen->foreground_window() == game_window; }, 10000))
            << "the game has its input";
        const std::string text = read_text(log);
        EXPECT_NE(text.rfind("native input-capture state active=false"), std::string::npos) << text;
        EXPECT_GT(text.rfind("native input-capture state active=false"), text.rfind("native input-capture state active=true"))
            << text;
    };

    ASSERT_NO_FATAL_FAILURE(open_and_break(1));
    const std::size_t closes = server_count("chat-test", "chatTest:close");
    keys.tap(XK_Escape);
    game_gets_its_input(closes + 1);

    ASSERT_NO_FATAL_FAILURE(send_server_event("chat-test", "chatTest:restoreInput"));
    ASSERT_TRUE(log_has("[chat-test] input restored true")) << read_text(log);
    screen->set_foreground(game_window);
    ASSERT_NO_FATAL_FAILURE(open_and_break(2));
    ASSERT_NO_FATAL_FAILURE(send_server_event("chat-test", "chatTest:closeDocument"));
    ASSERT_TRUE(log_has("[chat-test] closed true")) << read_text(log);
    game_gets_its_input(closes + 2);
    stop();
}

// Copy and paste through the X clipboard: a line copied from one overlay text field pastes into the
// chat field, another X client reads it, and text another client holds pastes into the chat.
TEST_F(ClientRuntimeOnDisplay, CopyAndPasteThroughTheClipboard) {
    ASSERT_NO_FATAL_FAILURE(start("chat-resources"));
    ASSERT_TRUE(server->saw("event=chatTest:ready", 30000)) << server->output();
    Keyboard keys;
    const auto open_chat = [&] {
        const std::size_t opened = server_count("chat-test", "chatTest:open");
        ASSERT_TRUE(wait_for([&] {
            keys.tap(XK_t);
            return wait_for([&] { return server_count("chat-test", "chatTest:open") > opened; }, 5000);
        }, 30000)) << read_text(log);
        ASSERT_TRUE(wait_for([&] {
            const auto front = screen->foreground_window();
            return front != 0 && screen->window_owner(front).process_id == std::uint32_t(runtime->pid());
        }, 10000)) << "the overlay takes the focus";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    ASSERT_NO_FATAL_FAILURE(open_chat());
    int gx = 0, gy = 0, gw = 0, gh = 0;
    ASSERT_TRUE(screen->window_rect(game_window, gx, gy, gw, gh));

    // From the note field (its value selected and copied) into the chat field.
    keys.click_at(gx + 120, gy + 318);
    ASSERT_TRUE(log_has("[chat-test] click chat note copied line")) << "the click reaches the script with the field's value";
    keys.control(XK_a);
    keys.control(XK_c);
    keys.click_at(gx + 120, gy + 20 + 120 + 18);
    keys.control(XK_v);
    ASSERT_TRUE(log_has("[chat-test] change chat chat-input copied line")) << "the change reaches the script with the new value";
    keys.tap(XK_Return);
    ASSERT_TRUE(log_has("[chat-test] submit chat chat-input copied line")) << read_text(log);

    // Another X client reads what the overlay copied, then hands it text of its own.
    auto other = X11WindowSystem::open();
    ASSERT_NE(other, nullptr);
    X11WindowSystem::WindowOptions o;
    o.class_name = u"VekClipboardClient";
    o.width = o.height = 10;
    const auto window = other->create_window(o);
    std::string read;
    EXPECT_TRUE(other->get_clipboard_text(window, read));
    EXPECT_EQ(read, "copied line");
    ASSERT_TRUE(other->set_clipboard_text(window, "from another client \xC3\xA9"));
    std::atomic<bool> serving{true};
    std::thread pump([&] {
        while (serving) {
            other->pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    if (server_count("chat-test", "chatTest:close") > 0) ASSERT_NO_FATAL_FAILURE(open_chat());
    keys.click_at(gx + 120, gy + 20 + 120 + 18);
    keys.control(XK_v);
    keys.tap(XK_Return);
    const bool pasted = log_has("[chat-test] submit chat chat-input from another client \xC3\xA9");
    serving = false;
    pump.join();
    EXPECT_TRUE(pasted) << read_text(log);
    other->destroy_window(window);
    stop();
}

// A paste of almost 1 MiB into the chat field (three times over the whole value): the field keeps
// 32 KiB, the runtime logs the cut, and the chat submits what it kept.
TEST_F(ClientRuntimeOnDisplay, AHugePasteIsCutTo32KiB) {
    ASSERT_NO_FATAL_FAILURE(start("chat-resources"));
    ASSERT_TRUE(server->saw("event=chatTest:ready", 30000)) << server->output();
    Keyboard keys;
    ASSERT_TRUE(wait_for([&] {
        keys.tap(XK_t);
        return wait_for([&] { return server_count("chat-test", "chatTest:open") > 0; }, 5000);
    }, 30000)) << read_text(log);
    ASSERT_TRUE(wait_for([&] {
        const auto front = screen->foreground_window();
        return front != 0 && screen->window_owner(front).process_id == std::uint32_t(runtime->pid());
    }, 10000)) << "the overlay takes the focus";
    int gx = 0, gy = 0, gw = 0, gh = 0;
    ASSERT_TRUE(screen->window_rect(game_window, gx, gy, gw, gh));
    auto other = X11WindowSystem::open();
    ASSERT_NE(other, nullptr);
    X11WindowSystem::WindowOptions o;
    o.class_name = u"VekClipboardClient";
    o.width = o.height = 10;
    const auto window = other->create_window(o);
    ASSERT_TRUE(other->set_clipboard_text(window, std::string((1u << 20) - 1, 'p')));
    std::atomic<bool> serving{true};
    std::thread pump([&] {
        while (serving) {
            other->pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    keys.click_at(gx + 120, gy + 20 + 120 + 18);
    for (int i = 0; i < 3; ++i) {
        keys.control(XK_a);
        keys.control(XK_v);
    }
    keys.tap(XK_Return);
    const bool submitted = log_has("[chat-test] submit chat chat-input ppp", 60000);
    serving = false;
    pump.join();
    ASSERT_TRUE(submitted) << read_text(log).substr(0, 4000);
    // Each paste over the whole value keeps 32,768 of its 1,048,575 bytes (the script's line of the
    // submitted value is itself cut at 16 KiB).
    const std::string text = read_text(log) + runtime->output();
    EXPECT_NE(text.find("Text input cut at 32768 bytes: 1015807 bytes left out."), std::string::npos) << text.substr(0, 4000);
    other->destroy_window(window);
    stop();
}

// A resource showing 200 different images: the ones past its bound are refused with their line,
// the rest draw, and the chat of another resource still draws its messages.
TEST_F(ClientRuntimeOnDisplay, ManyImagesLeaveTheOverlayDrawing) {
    const fs::path pack = root.path / "pack";
    fs::create_directories(pack);
    fs::copy(VEK_SOURCE_DIR "/tests/fixtures/runtime/chat-resources/chat-test", pack / "chat-test", fs::copy_options::recursive);
    fs::create_directories(pack / "gallery" / "ui");
    std::string rml = "<rml><head><style>body { width: 100%; height: 100%; }</style></head><body>";
    for (int i = 0; i < 200; ++i) {
        std::vector<std::uint8_t> rgba;
        for (int k = 0; k < 64; ++k) rgba.insert(rgba.end(), {std::uint8_t(i == 0 ? 255 : 0), std::uint8_t(i), 0, 255});
        const std::string name = "tile" + std::to_string(i) + ".png";
        ASSERT_TRUE(VekMP::Image::write_png((pack / "gallery" / "ui" / name).string(), rgba.data(), 8, 8));
        rml += "<img src='" + name + "'/>";
    }
    std::ofstream(pack / "gallery" / "ui" / "tiles.rml") << rml << "</body></rml>";
    std::ofstream(pack / "gallery" / "client.lua") << "guiShow(guiLoadDocument('ui/tiles.rml'))\n";
    ASSERT_NO_FATAL_FAILURE(start(pack.string()));
    ASSERT_TRUE(server->saw("event=chatTest:ready", 30000)) << server->output();
    const auto output = [&] { return read_text(log) + runtime->output(); };
    ASSERT_TRUE(wait_for([&] { return output().find("image tile199.png refused") != std::string::npos; }, 30000))
        << output();
    EXPECT_NE(output().find("GUI limit of resource gallery reached: 33 image files in its documents (limit 32); "
                            "image tile32.png refused"),
              std::string::npos)
        << output();

    int gx = 0, gy = 0, gw = 0, gh = 0;
    ASSERT_TRUE(screen->window_rect(game_window, gx, gy, gw, gh));
    EXPECT_TRUE(wait_for([&] {
        for (const std::uint32_t pixel : screen->screenshot(gx, gy, 300, 40))
            if ((pixel & 0xffffff) == 0xff0000) return true;
        return false;
    }, 10000)) << "the first image does not show";

    // The chat of another resource opens, sends and shows its message.
    Keyboard keys;
    ASSERT_TRUE(wait_for([&] {
        keys.tap(XK_t);
        return wait_for([&] { return server_count("chat-test", "chatTest:open") != 0; }, 5000);
    }, 30000)) << read_text(log);
    ASSERT_TRUE(wait_for([&] {
        const auto front = screen->foreground_window();
        return front != 0 && screen->window_owner(front).process_id == std::uint32_t(runtime->pid());
    }, 10000));
    keys.tap(XK_h);
    keys.tap(XK_i);
    keys.tap(XK_Return);
    ASSERT_TRUE(log_has("[chat-test] appended true")) << read_text(log);
    EXPECT_TRUE(wait_for([&] {
        for (const std::uint32_t pixel : screen->screenshot(gx + 20, gy + 20, 500, 60))
            if (orange(pixel)) return true;
        return false;
    }, 10000)) << "no message text in the message colour";
    stop();
}

TEST_F(ClientRuntimeOnDisplay, MouseCaptureWhileTheGameIsInFront) {
    ASSERT_NO_FATAL_FAILURE(start("mouse-resources"));
    ASSERT_TRUE(log_has("[mouse-test] capture asked")) << read_text(log);
    ASSERT_TRUE(log_has("[mouse-test] mouse active active")) << read_text(log);

    // Pointer motion through the X server reaches the script as raw motion, handed over at most
    // every 17 ms.
    Keyboard pointer;
    ASSERT_TRUE(wait_for([&] {
        for (int i = 0; i < 20; ++i) {
            pointer.move_by(i % 2 == 0 ? 3 : -3, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return log_has("[mouse-test] move ", 1000);
    }, 20000)) << read_text(log);
    const std::string text = read_text(log);
    std::size_t moves = 0;
    for (std::size_t at = text.find("[mouse-test] move "); at != std::string::npos;
         at = text.find("[mouse-test] move ", at + 1)) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        EXPECT_GE(std::stoi(line.substr(line.rfind(' ') + 1)), 17) << line;
        ++moves;
    }
    EXPECT_GT(moves, 0u);

    // The desktop in front is not the game in front: the capture is suspended and stays so (the
    // runtime no longer asks the mod for it), while the overlay lets the game's input be.
    const std::string suspended = "Mouse capture owner=mouse-test state=suspended reason=focus-or-gui";
    pointer.focus_root();
    ASSERT_TRUE(log_has(suspended, 10000)) << read_text(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string after = read_text(log).substr(read_text(log).find(suspended));
    EXPECT_EQ(after.find("state=active"), std::string::npos) << after;
    EXPECT_EQ(after.find("state=pending"), std::string::npos) << after;
    stop();
}

TEST_F(ClientRuntimeOnDisplay, TWithoutAChatLeavesTheGameItsInputAndEscapeReachesTheInputHolder) {
    ASSERT_NO_FATAL_FAILURE(start("input-resources"));
    ASSERT_TRUE(server->saw("event=inputTest:ready", 30000)) << server->output();
    ASSERT_TRUE(wait_for([&] { return green_square_shown(); }, 20000)) << "the overlay shows the document";

    // No resource registered a chat: 'T' in the game opens nothing and takes no input.
    Keyboard keys;
    for (int i = 0; i < 3; ++i) {
        keys.tap(XK_t);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(read_text(log).find("[input-test] chat opened"), std::string::npos) << read_text(log);
    EXPECT_EQ(read_text(log).find("input-capture state active=true"), std::string::npos) << read_text(log);
    EXPECT_EQ(screen->foreground_window(), game_window);

    // The script takes the input; Escape raises its escape event with its document and the script
    // gives the input back through another of its documents.
    ASSERT_NO_FATAL_FAILURE(send_server_event("input-test", "inputTest:take"));
    ASSERT_TRUE(log_has("[input-test] take true")) << read_text(log);
    ASSERT_TRUE(wait_for([&] { return runtime_in_front(); }, 10000)) << "the overlay takes the focus";
    keys.tap(XK_r);
    ASSERT_TRUE(log_has("[input-test] key input [input] r", 10000)) << read_text(log);
    keys.tap(XK_Escape);
    ASSERT_TRUE(log_has("[input-test] escape input []", 10000)) << read_text(log);
    EXPECT_TRUE(log_has("[input-test] give back true"));
    EXPECT_TRUE(wait_for([&] { return screen->foreground_window() == game_window; }, 10000)) << "the game has its input";
    stop();
}

TEST_F(ClientRuntimeOnDisplay, AGameWindowShownLateGetsTheOverlay) {
    ASSERT_NO_FATAL_FAILURE(start("input-resources", 6));
    ASSERT_TRUE(log_has("[input-test] shown true")) << read_text(log);
    ASSERT_NO_FATAL_FAILURE(wait_for_game_window());
    screen->set_foreground(game_window);
    EXPECT_TRUE(wait_for([&] { return green_square_shown(); }, 20000)) << "the overlay covers the late window";
    stop();
}

TEST_F(ClientRuntimeOnDisplay, APickNamesTheObjectUnderTheCursor) {
    ASSERT_NO_FATAL_FAILURE(start("pick-resources"));
    ASSERT_TRUE(log_has("[pick-test] pick-test started")) << read_text(log);
    ASSERT_NO_FATAL_FAILURE(send_server_event("pick-test", "pickTest:setup"));
    ASSERT_TRUE(log_has("[pick-test] camera asked 1")) << read_text(log);
    ASSERT_TRUE(log_has("[pick-test] camera 1 true applied ")) << read_text(log);
    ASSERT_TRUE(log_has("[pick-test] crate ahead true ")) << read_text(log);
    ASSERT_TRUE(log_has("[pick-test] crate right true ")) << read_text(log);
    // The camera looks down the x axis: the crate ahead is under the window's centre, the one 5 m
    // to the right of it (at 10 m, with a 90 degree field of view) three quarters across.
    int gx = 0, gy = 0, gw = 0, gh = 0;
    ASSERT_TRUE(screen->window_rect(game_window, gx, gy, gw, gh));
    Keyboard pointer;
    const struct {
        int x;
        const char* id;
    } picks[] = {{gw / 2, "ahead"}, {gw * 3 / 4, "right"}, {gw / 8, ""}};
    for (const auto& pick : picks) {
        pointer.move_to(gx + pick.x, gy + gh / 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        screen->set_foreground(game_window);
        const std::size_t before = count_of(read_text(log), "[pick-test] world result ");
        ASSERT_NO_FATAL_FAILURE(send_server_event("pick-test", "pickTest:pick"));
        ASSERT_TRUE(wait_for([&] { return count_of(read_text(log), "[pick-test] world result ") > before; }, 20000))
            << read_text(log);
        const std::string text = read_text(log);
        const std::size_t at = text.rfind("[pick-test] world result ");
        const std::string line = text.substr(at, text.find('\n', at) - at);
        if (*pick.id) {
            EXPECT_NE(line.find(" true  {\"hit\":true"), std::string::npos) << line;
            EXPECT_NE(line.find(std::string("\"id\":\"") + pick.id + "\""), std::string::npos) << line;
        } else {
            EXPECT_NE(line.find(" true  {\"hit\":false}"), std::string::npos) << line;
        }
    }
    stop();
}

// The sample resources of the devserver (the scripting guide's demo-chat among them) on the
// display: they start, and the chat panel opens with T, sends with Return, shows the server's
// lines and closes with Escape.
TEST_F(ClientRuntimeOnDisplay, SampleResourcesAndTheirChatPanel) {
    ASSERT_NO_FATAL_FAILURE(start(VEK_SOURCE_DIR "/tools/devserver/sample"));
    ASSERT_TRUE(log_has("[demo-bridge] demo-bridge started")) << read_text(log);
    ASSERT_TRUE(log_has("[demo-welcome] welcome panel shown")) << read_text(log);
    ASSERT_TRUE(log_has("[demo-chat] demo-chat started, panel ")) << read_text(log);
    EXPECT_EQ(read_text(log).find("[demo-chat] demo-chat started, panel 0"), std::string::npos);
    ASSERT_TRUE(server->saw("resource=demo-chat event=demo:chatReady args=1", 10000)) << server->output();

    Keyboard keys;
    ASSERT_TRUE(wait_for([&] {
        keys.tap(XK_t);
        return log_has("[demo-chat] chat open", 5000);
    }, 30000)) << read_text(log);
    ASSERT_TRUE(wait_for([&] {
        const auto front = screen->foreground_window();
        return front != 0 && screen->window_owner(front).process_id == std::uint32_t(runtime->pid());
    }, 10000)) << "the overlay takes the focus";
    keys.tap(XK_h);
    keys.tap(XK_i);
    keys.tap(XK_Return);
    ASSERT_TRUE(log_has("[demo-chat] said hi")) << read_text(log);
    ASSERT_TRUE(server->saw("resource=demo-chat event=demo:say args=1", 10000)) << server->output();

    std::string id;
    ASSERT_TRUE(wait_for([&] {
        const std::string list = control(control_port, "list");
        if (list.rfind("ok ", 0) != 0 || list.size() < 4) return false;
        id = list.substr(3, list.find(':') - 3);
        return true;
    }, 20000));
    const std::string body = PipeTest::server_event_body("demo-chat", "demo:line",
                                                         {std::string("Bob"), std::string("hello")}, 1);
    ASSERT_EQ(control(control_port, "message " + id + " 18 " + body).rfind("ok", 0), 0u);
    ASSERT_TRUE(log_has("[demo-chat] line from Bob: hello (shown true)")) << read_text(log);

    keys.tap(XK_Escape);
    ASSERT_TRUE(log_has("[demo-chat] chat closed")) << read_text(log);
    stop();
}

// A resource's first form through the overlay: a check box reads as ticked or not, a radio group
// as the ticked one's value, a list rebuilt from a template expands it, and the select in a panel
// at the bottom of the screen opens its list upwards over the content, where a click picks the
// option under the pointer; a press outside the open list closes it.
TEST_F(ClientRuntimeOnDisplay, AFormsControlsReadAsTheyShow) {
    ASSERT_NO_FATAL_FAILURE(start("form-resources"));
    ASSERT_TRUE(server->saw("event=formTest:ready", 30000)) << server->output();
    ASSERT_TRUE(log_has("[form-test] rows true mark [row-mark]")) << read_text(log);
    ASSERT_NO_FATAL_FAILURE(send_server_event("form-test", "formTest:take"));
    ASSERT_TRUE(log_has("[form-test] take true")) << read_text(log);
    ASSERT_TRUE(wait_for([&] { return runtime_in_front(); }, 10000)) << "the overlay takes the input";
    int gx = 0, gy = 0, gw = 0, gh = 0;
    ASSERT_TRUE(screen->window_rect(game_window, gx, gy, gw, gh));
    Keyboard mouse;
    const auto click = [&](int x, int y, const std::string& expect) {
        const std::size_t before = count_of(read_text(log), expect);
        mouse.click_at(gx + x, gy + y);
        return wait_for([&] { return count_of(read_text(log), expect) > before; }, 10000);
    };

    EXPECT_TRUE(click(30, 30, "[form-test] change box [yes] read [yes]")) << read_text(log);
    EXPECT_TRUE(click(30, 30, "[form-test] change box [] read []")) << read_text(log);
    EXPECT_TRUE(click(110, 30, "[form-test] change us [us] read [us]")) << read_text(log);
    EXPECT_TRUE(log_has("[form-test] radios eu [] us [us]", 5000)) << read_text(log);
    // Each GUI event is a debug line of the runtime's log (a text field changes with every key).
    EXPECT_NE(read_text(log).find("] debug: GUI change resource=form-test document=form element=box bytes=3"), std::string::npos)
        << read_text(log);
    EXPECT_EQ(read_text(log).find("] info: GUI "), std::string::npos) << read_text(log);

    // The panel: #under (96 px) above the select (24 px), 20 px from the bottom. Open, the list of
    // three 24-px options lies over #under: Beta is 24 to 48 px above the select's top.
    const int select_y = gh - 20 - 12, beta_y = gh - 20 - 24 - 36;
    EXPECT_TRUE(click(120, select_y, "[form-test] click sel")) << read_text(log);
    EXPECT_TRUE(click(120, beta_y, "[form-test] change sel [b] read [b]")) << read_text(log);
    // Closed again: the same point is #under's.
    EXPECT_TRUE(click(120, beta_y, "[form-test] click under")) << read_text(log);
    // Open, then a press above the list closes it without a pick.
    EXPECT_TRUE(click(120, select_y, "[form-test] click sel")) << read_text(log);
    EXPECT_TRUE(click(120, select_y - 100, "[form-test] click under")) << read_text(log);
    EXPECT_TRUE(click(120, beta_y, "[form-test] click under")) << read_text(log);
    EXPECT_EQ(count_of(read_text(log), "[form-test] change sel"), 1u) << read_text(log);
    stop();
}
