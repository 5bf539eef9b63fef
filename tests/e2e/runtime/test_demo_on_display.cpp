// The demo as a newcomer runs it on a bare X display (no compositing manager of its own), with a
// resource of their own (--resources DIR): the demo starts xcompmgr, Alice's game window shows the
// world from above with both players as labelled markers that move, and her runtime's overlay
// lets the game show through around its welcome panel and shows the newcomer's document; the
// summary lists that resource's lines. Screenshots of the X screen are read back. Without a
// display: a resource whose script does not compile makes the demo say why and exit non-zero.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/window/x11.hpp"
#include "sim/world_view_colours.hpp"
#include "tests/e2e/session/e2e_process.hpp"

// After the project's headers: X's macros clash with their names.
#include <X11/Xlib.h>

using namespace VekE2E;
using VekMP::Platform::X11WindowSystem;
using VekSim::WorldViewColours;

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
};

bool near(std::uint32_t pixel, std::uint32_t want, int tolerance) {
    for (int shift : {16, 8, 0})
        if (std::abs(int((pixel >> shift) & 255) - int((want >> shift) & 255)) > tolerance) return false;
    return true;
}

// Centre of the pixels of one marker colour, and how many there are.
struct Blob {
    double x = 0, y = 0;
    int count = 0;
};
Blob find(const Picture& p, std::uint32_t colour) {
    Blob b;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (near(p.at(x, y), colour, 8)) {
                b.x += x;
                b.y += y;
                ++b.count;
            }
    if (b.count > 0) {
        b.x /= b.count;
        b.y /= b.count;
    }
    return b;
}

// Label pixels (white text) just above a marker, or a line higher where the label of a marker
// close by took its place.
int label_pixels(const Picture& p, const Blob& marker) {
    int n = 0;
    for (int y = int(marker.y) - 45; y < int(marker.y) - 10; ++y)
        for (int x = int(marker.x) - 50; x < int(marker.x) + 50; ++x)
            if (x >= 0 && y >= 0 && x < p.width && y < p.height && near(p.at(x, y), WorldViewColours::kLabel, 40)) ++n;
    return n;
}

// A resource of one's own: a client script that shows a document with a magenta box.
constexpr std::uint32_t kOwnBox = 0xff00ff;
fs::path write_own_resource(const fs::path& parent) {
    const fs::path dir = parent / "my-panel";
    fs::create_directories(dir / "ui");
    write_text(dir / "client.lua",
               "local doc = guiLoadDocument('ui/box.rml')\n"
               "outputDebugString('my-panel shown ' .. tostring(doc ~= 0 and guiShow(doc)))\n");
    write_text(dir / "ui" / "box.rml",
               "<rml><head><style>#box { position: absolute; left: 40px; top: 200px; width: 120px; height: 80px;"
               " background-color: #ff00ff; }</style></head><body><div id=\"box\"></div></body></rml>\n");
    return dir;
}

// The summary's section of the sample resources' lines: every line they wrote to Alice's runtime
// log is shown there or counted in the cut's note, which names the log.
void expect_every_sample_line_shown_or_counted(const std::string& out, const fs::path& logs) {
    const std::string samples_head = "  the sample resources in Alice's runtime log:\n";
    const std::size_t samples = out.find(samples_head);
    ASSERT_NE(samples, std::string::npos) << out;
    std::size_t shown = 0, cut = 0;
    for (std::size_t at = samples + samples_head.size(); at < out.size() && out.compare(at, 4, "    ") == 0;) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        if (line.rfind("    ... ", 0) == 0) {
            cut = std::stoul(line.substr(8));
            EXPECT_NE(line.find(" more lines: " + (logs / "Alice" / "client-runtime.log").string()), std::string::npos) << line;
        } else {
            ++shown;
        }
        at = end + 1;
    }
    const std::string runtime_log = read_text(logs / "Alice" / "client-runtime.log");
    std::size_t logged = 0;
    for (const char* level : {"info", "warning", "error"})
        for (const char* name : {"demo-bridge", "demo-chat", "demo-welcome"})
            logged += count_of(runtime_log, std::string("] ") + level + ": [" + name + "] ");
    EXPECT_GT(shown, 0u) << out;
    EXPECT_EQ(shown + cut, logged) << out;
}

// A compositing manager holds the display's "_NET_WM_CM_S0" selection.
bool compositor_on_display() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    const bool held = XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != None;
    XCloseDisplay(d);
    return held;
}

}  // namespace

TEST(DemoOnDisplay, TwoLabelledPlayersMoveUnderTheTransparentOverlay) {
    auto screen = X11WindowSystem::open();
    if (!screen) GTEST_SKIP() << "no X display";
    if (std::system("command -v xcompmgr > /dev/null") != 0) GTEST_SKIP() << "xcompmgr is not installed (scripts/deps)";
    ASSERT_FALSE(compositor_on_display()) << "the test wants a display without a compositing manager";
    TempFolder root;
    const fs::path logs = root.path / "logs";
    // The players play for 60 s (3,600 frames) and the demo's end is waited for. The pictures below
    // need the game's window until the runtime has drawn its panels: about 14 s in on an idle
    // machine, but on a loaded one the runtime's start (its pipelines compiled by the software
    // Vulkan driver) drew the panel after a 30-s demo had closed the window. The demo's length is
    // fixed when its games start, so it cannot follow that state: it is kept well beyond it.
    const fs::path own = write_own_resource(root.path);
    Process demo({"/bin/bash", VEK_SOURCE_DIR "/scripts/demo-run", VEK_BIN_DIR},
                 {{"VEK_DEMO_SECONDS", "60"}, {"VEK_DEMO_LOGS", logs.string()}, {"VEK_DEMO_RESOURCES", own.string()}},
                 root.path / "demo.txt");
    const fs::path runtime_log = logs / "Alice" / "client-runtime.log";
    ASSERT_TRUE(wait_for([&] { return read_text(runtime_log).find("client resources started") != std::string::npos; },
                         60000))
        << demo.output() << read_text(runtime_log);
    EXPECT_NE(demo.output().find("demo: started xcompmgr"), std::string::npos) << demo.output();

    VekMP::Platform::WindowHandle game = 0;
    ASSERT_TRUE(wait_for([&] {
        for (const auto& w : screen->top_level_windows())
            if (w.visible && screen->class_name(w.window, 64) == u"VekSimGameWindow") game = w.window;
        return game != 0;
    }, 10000));
    int gx = 0, gy = 0, gw = 0, gh = 0;
    ASSERT_TRUE(screen->window_rect(game, gx, gy, gw, gh));
    auto shot = [&] {
        Picture p;
        p.width = gw;
        p.height = gh;
        p.pixels = screen->screenshot(gx, gy, gw, gh);
        return p;
    };
    // Both players are on the picture once Bob's proxy is in Alice's world.
    Picture first;
    ASSERT_TRUE(wait_for([&] {
        first = shot();
        return find(first, WorldViewColours::kLocal).count > 50 && find(first, WorldViewColours::kOther).count > 50;
    }, 30000)) << "local " << find(first, WorldViewColours::kLocal).count << ", other "
               << find(first, WorldViewColours::kOther).count << "\n" << demo.output();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Picture second = shot();

    for (const std::uint32_t colour : {WorldViewColours::kLocal, WorldViewColours::kOther}) {
        SCOPED_TRACE(colour == WorldViewColours::kLocal ? "Alice's own marker" : "Bob's proxy");
        const Blob a = find(first, colour), b = find(second, colour);
        ASSERT_GT(b.count, 50);
        EXPECT_GT(std::hypot(a.x - b.x, a.y - b.y), 5.0) << "the marker moves";
        EXPECT_GT(label_pixels(second, b), 8) << "the marker has a label";
    }

    // The overlay: the welcome panel (its translucent dark background) lies over the game at the
    // top right, and the game's ground shows through around it (not black). The runtime draws the
    // panel in its own time: pictures are taken until it shows (a loaded machine draws it late).
    // #1c2230 at 224/255 over the ground; an opaque overlay would show #18 1e 2a.
    const std::uint32_t kPanel = 0x1e2a3c;
    Picture overlay = second;
    const bool panel_shown = wait_for([&] {
        overlay = shot();
        return near(overlay.at(gw - 24 - 40, 24 + 6), kPanel, 6);
    }, 60000);
    EXPECT_TRUE(panel_shown) << std::hex << overlay.at(gw - 24 - 40, 24 + 6);
    int ground = 0, black = 0, samples = 0;
    for (int y = gh / 2; y < gh - 10; y += 17)
        for (int x = 10; x < gw / 2; x += 17) {
            ++samples;
            if (near(overlay.at(x, y), WorldViewColours::kGround, 6)) ++ground;
            if (overlay.at(x, y) == 0) ++black;
        }
    EXPECT_GT(ground, samples * 8 / 10) << "black samples: " << black << " of " << samples;
    // The newcomer's own document, in the overlay beside the samples'.
    Picture own_shown = overlay;
    EXPECT_TRUE(wait_for([&] {
        own_shown = shot();
        return near(own_shown.at(100, 240), kOwnBox, 6);
    }, 60000)) << std::hex << own_shown.at(100, 240);

    // The demo ends on its own with its summary and stops the compositor it started.
    EXPECT_EQ(demo.wait(120000), 0) << demo.output();
    EXPECT_NE(demo.output().find("demo: summary"), std::string::npos) << demo.output();
    EXPECT_NE(demo.output().find("your resources (my-panel) in Alice's runtime log:\n    info: [my-panel] my-panel shown true"),
              std::string::npos)
        << demo.output();
    expect_every_sample_line_shown_or_counted(demo.output(), logs);
    EXPECT_FALSE(compositor_on_display()) << "the demo's xcompmgr still runs";
}

TEST(DemoWithoutDisplay, AScriptThatDoesNotCompileIsNamedAndTheDemoFails) {
    TempFolder root;
    const fs::path broken = root.path / "broken";
    fs::create_directories(broken);
    write_text(broken / "client.lua", "outputDebugString('first line')\nx = = 1\n");
    // The runtime's scripts start only once it has synced the resources and the game's world is
    // ready, and the demo's games play a fixed number of frames: a runtime that starts more slowly
    // than the games run (a loaded machine) must still get there before they end. The games play
    // 20 s of frames; the runtime, failing, ends first.
    Process demo({"/bin/bash", VEK_SOURCE_DIR "/scripts/demo-run", VEK_BIN_DIR},
                 {{"VEK_DEMO_SECONDS", "20"}, {"DISPLAY", ""}, {"VEK_DEMO_RESOURCES", broken.string()}},
                 root.path / "demo.txt");
    EXPECT_EQ(demo.wait(120000), 1) << demo.output();
    const std::string out = demo.output();
    EXPECT_NE(out.find("scripts started: no, exit code 1"), std::string::npos) << out;
    EXPECT_NE(out.find("Alice's client runtime failed:\n    Vek client runtime: Client resources failed to start\n"),
              std::string::npos)
        << out;
    // The runtime log names the file and line; the demo shows the resource's lines.
    EXPECT_NE(out.find("error: [broken] client.lua: broken/client.lua:2: "), std::string::npos) << "file and line" << out;
    // The sample resources were stopped again: their lines are not shown as if they ran.
    EXPECT_EQ(out.find("[demo-bridge] demo-bridge started"), std::string::npos) << out;
    EXPECT_NE(out.find("your resources (broken) in Alice's runtime log:"), std::string::npos) << out;
}

// A resource that writes 25 lines and then fails in a timer after its start: the summary shows its
// first 20 lines, its error after them, how many lines it left out and where the log is, and
// counts the error; the resource runs on, so the demo succeeds.
TEST(DemoWithoutDisplay, AnErrorAfterTheStartIsShownPastTheCutAndCounted) {
    TempFolder root;
    const fs::path late = root.path / "late-fail";
    fs::create_directories(late);
    write_text(late / "client.lua",
               "for i = 1, 25 do outputDebugString('line ' .. i) end\n"
               "setTimer(function() error('late failure') end, 300, 1)\n");
    const fs::path logs = root.path / "logs";
    Process demo({"/bin/bash", VEK_SOURCE_DIR "/scripts/demo-run", VEK_BIN_DIR},
                 {{"VEK_DEMO_SECONDS", "20"}, {"DISPLAY", ""}, {"VEK_DEMO_RESOURCES", late.string()},
                  {"VEK_DEMO_LOGS", logs.string()}},
                 root.path / "demo.txt");
    EXPECT_EQ(demo.wait(120000), 0) << demo.output();
    const std::string out = demo.output();
    const std::size_t own = out.find("your resources (late-fail) in Alice's runtime log:\n");
    ASSERT_NE(own, std::string::npos) << out;
    EXPECT_NE(out.find("    info: [late-fail] line 20\n", own), std::string::npos) << out;
    EXPECT_EQ(out.find("[late-fail] line 21\n", own), std::string::npos) << "cut after 20 lines\n" << out;
    const std::size_t error = out.find("    error: [late-fail] ", own);
    ASSERT_NE(error, std::string::npos) << out;
    EXPECT_NE(out.find("late failure", error), std::string::npos) << out;
    EXPECT_NE(out.find("    ... 5 more lines: " + (logs / "Alice" / "client-runtime.log").string() + "\n", error), std::string::npos)
        << out;
    EXPECT_NE(out.find("Alice's scripts: 1 errors after the start"), std::string::npos) << out;
    expect_every_sample_line_shown_or_counted(out, logs);
    // The server's greeting (sent when Alice's scripts ran in time) says what the answer's number is.
    EXPECT_EQ(out.find("demo:serverHello: ok"), std::string::npos) << out;
}
