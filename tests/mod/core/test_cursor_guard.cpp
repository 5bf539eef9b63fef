// This program plays the game: it calls SetCursor through its own import from
// libvek_platform_window.so, and the cursor guard swaps that import.
#include "mod/core/cursor_guard.hpp"
#include "mod/base/native_log.hpp"
#include "platform/imports/imports.hpp"
#include "tests/mod/base/test_helpers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

using namespace VekMP;
using namespace VekMP::Platform;

namespace {

// The game's call, through the import slot.
[[gnu::noinline]] CursorHandle game_set_cursor(CursorHandle cursor) { return SetCursor(cursor); }

// Each test starts with the guard reset and an overlay window in front that asks for the hand
// cursor, so a game call for the arrow shows which side won. The tests then alter one thing at a
// time. The window system and the import slot outlive a single test, so SetUp and TearDown both
// clean up.
class CursorGuardTest : public ::testing::Test {
protected:
    // Also called directly inside a test, between rounds, while the guard is installed. It must
    // therefore rebuild the windows and handles without taking the hook out of the slot: the loop
    // over accepted shapes still expects overridden cursors after it.
    void SetUp() override {
        ws.reset();
        reset_cursor_guard_state();
        set_native_debug_log_path(dir / "native-debug.log");
        arrow = ws.load_standard_cursor(kCursorArrow);
        hand = ws.load_standard_cursor(kCursorHand);
        game_window = ws.create_window(u"VekGameWindow");  // owned by this (the game) thread
        // The explicit owner arguments keep this window from counting as one created by the
        // calling thread, which the guard would ignore.
        overlay = ws.create_window(kOverlayWindowClass, 777777, current_process_id());
        ws.set_property(overlay, kOverlayGameProcessProperty, current_process_id());
        ws.set_property(overlay, kOverlayCursorShapeProperty, kCursorHand);
        ws.set_foreground(overlay);
    }
    void TearDown() override {
        // Restoring can itself set a held-back cursor, so it runs before the window system is
        // reset. It also keeps the hook from staying in the slot for the next test.
        restore_cursor_guard();
        ws.reset();
    }

    VekTest::TempDir dir;
    // A reference to the shared instance, the same one the guard and SetCursor act on.
    HeadlessWindowSystem& ws = headless_window_system();
    CursorHandle arrow = nullptr;
    CursorHandle hand = nullptr;
    WindowHandle game_window = 0;
    WindowHandle overlay = 0;
};

}  // namespace

TEST_F(CursorGuardTest, SwapsTheImportAndRestoresIt) {
    game_set_cursor(arrow);  // binds a lazily bound slot
    void** slot = find_set_cursor_import_slot();
    ASSERT_NE(slot, nullptr);
    // Looked up in the library, not read from the slot, so the comparison below proves that the
    // slot is bound.
    void* real = loaded_library_symbol(kCursorLibrary, kCursorFunction);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(*slot, real);

    ASSERT_TRUE(install_cursor_guard());
    EXPECT_TRUE(install_cursor_guard());  // a second call after success
    EXPECT_TRUE(cursor_guard_active());
    EXPECT_EQ(*slot, reinterpret_cast<void*>(&set_cursor_hook));

    restore_cursor_guard();
    EXPECT_FALSE(cursor_guard_active());
    EXPECT_EQ(*slot, real);
}

TEST_F(CursorGuardTest, OverlayCursorWinsAndGameCursorComesBack) {
    ASSERT_TRUE(install_cursor_guard());
    // Tests compare against a count taken at the start, so they do not depend on the counter being
    // zero.
    const std::uint64_t before = coordinated_cursor_count();
    // No key is registered, so the ticks in this test only exercise the cursor restore.
    std::array<std::uint8_t, 256> keys{};

    game_set_cursor(arrow);
    EXPECT_EQ(ws.current_cursor(), hand);
    EXPECT_EQ(coordinated_cursor_count(), before + 1);

    // The overlay in front still asks: nothing is restored.
    cursor_guard_tick(keys);
    EXPECT_EQ(ws.current_cursor(), hand);

    // The overlay drops its shape: the next tick on the game's window puts the arrow back, once.
    ws.remove_property(overlay, kOverlayCursorShapeProperty);
    cursor_guard_tick(keys);
    EXPECT_EQ(ws.current_cursor(), hand);  // the foreground is not the game's window yet
    ws.set_foreground(game_window);
    // Two ticks follow. The first sets the arrow and the second must set nothing, so the total
    // grows by exactly one.
    const std::uint64_t calls = ws.set_cursor_calls();
    cursor_guard_tick(keys);
    EXPECT_EQ(ws.current_cursor(), arrow);
    cursor_guard_tick(keys);
    EXPECT_EQ(ws.set_cursor_calls(), calls + 1);

    const std::string log = VekTest::slurp(dir / "native-debug.log");
    // The log is searched as UTF-16LE bytes. First and last match at the same offset means the
    // line occurs once.
    const std::string line = VekTest::utf16le("GUI cursor guard coordinated native SetCursor calls with foreground overlay");
    ASSERT_NE(log.find(line), std::string::npos);
    EXPECT_EQ(log.find(line), log.rfind(line));  // once per process
}

// Every variation spoils one condition of an otherwise accepted overlay, and the game's arrow must
// then pass through uncounted.
TEST_F(CursorGuardTest, OverlayIsIgnoredUnlessEverythingMatches) {
    ASSERT_TRUE(install_cursor_guard());
    struct Variation {
        const char* what;
        // The lambdas capture by reference and run after SetUp, so they see the handles of the
        // current round, not those from when the table was built.
        std::function<void()> apply;
    };
    const Variation variations[] = {
        {"shape IDC_APPSTARTING", [&] { ws.set_property(overlay, kOverlayCursorShapeProperty, kCursorAppStarting); }},
        {"shape absent", [&] { ws.remove_property(overlay, kOverlayCursorShapeProperty); }},
        {"other game process", [&] { ws.set_property(overlay, kOverlayGameProcessProperty, current_process_id() + 1); }},
        {"minimised", [&] { ws.set_iconic(overlay, true); }},
        {"hidden", [&] { ws.set_visible(overlay, false); }},
        {"wrong class", [&] {
             // Owner and properties match the accepted overlay, so only the class name can rule
             // this window out.
             const WindowHandle other = ws.create_window(u"VekMP-RmlUi-DX12-Overlay2", 777777, current_process_id());
             ws.set_property(other, kOverlayGameProcessProperty, current_process_id());
             ws.set_property(other, kOverlayCursorShapeProperty, kCursorHand);
             ws.set_foreground(other);
         }},
        {"created by the calling thread", [&] {
             // Created without owner arguments, so it belongs to the calling thread; everything
             // else matches.
             const WindowHandle own = ws.create_window(kOverlayWindowClass);
             ws.set_property(own, kOverlayGameProcessProperty, current_process_id());
             ws.set_property(own, kOverlayCursorShapeProperty, kCursorHand);
             ws.set_foreground(own);
         }},
    };
    for (const Variation& v : variations) {
        SCOPED_TRACE(v.what);
        SetUp();
        v.apply();
        const std::uint64_t before = coordinated_cursor_count();
        game_set_cursor(arrow);
        EXPECT_EQ(ws.current_cursor(), arrow);
        EXPECT_EQ(coordinated_cursor_count(), before);
    }
    // Each accepted shape is honoured.
    for (const int id : {kCursorArrow, kCursorIBeam, kCursorCross, kCursorSizeNwse, kCursorSizeAll, kCursorNo, kCursorHand}) {
        SetUp();
        ws.set_property(overlay, kOverlayCursorShapeProperty, static_cast<std::uintptr_t>(id));
        // The wait cursor is not among the listed shapes, so a call that merely passed through
        // could not satisfy the check.
        game_set_cursor(ws.load_standard_cursor(kCursorWait));
        EXPECT_EQ(standard_cursor_id(ws.current_cursor()), id);
    }
}

// A cursor the game sets itself once the overlay stopped asking is the one it keeps: the cursor
// held back earlier is not put over it.
TEST_F(CursorGuardTest, GameCursorSetMeanwhileIsNotReplacedByAnOlderOne) {
    ASSERT_TRUE(install_cursor_guard());
    std::array<std::uint8_t, 256> keys{};
    game_set_cursor(arrow);
    EXPECT_EQ(ws.current_cursor(), hand);
    ws.remove_property(overlay, kOverlayCursorShapeProperty);
    const CursorHandle cross = ws.load_standard_cursor(kCursorCross);
    game_set_cursor(cross);  // passes through
    EXPECT_EQ(ws.current_cursor(), cross);
    ws.set_foreground(game_window);
    // The game's window is in front and the overlay no longer asks, so this tick would put the
    // arrow back if it were still held.
    cursor_guard_tick(keys);
    EXPECT_EQ(ws.current_cursor(), cross);
}

TEST_F(CursorGuardTest, PassesThroughAfterRestore) {
    ASSERT_TRUE(install_cursor_guard());
    restore_cursor_guard();
    const std::uint64_t before = coordinated_cursor_count();
    // The overlay in front still asks for the hand, so getting the arrow shows that the guard no
    // longer intervenes.
    game_set_cursor(arrow);
    EXPECT_EQ(ws.current_cursor(), arrow);
    EXPECT_EQ(coordinated_cursor_count(), before);
}

TEST_F(CursorGuardTest, RestorePutsAnOverriddenCursorBack) {
    ASSERT_TRUE(install_cursor_guard());
    game_set_cursor(arrow);
    EXPECT_EQ(ws.current_cursor(), hand);
    ws.remove_property(overlay, kOverlayCursorShapeProperty);
    ws.set_foreground(game_window);
    // No tick has run since the override, so the restore itself must bring the arrow back.
    restore_cursor_guard();
    EXPECT_EQ(ws.current_cursor(), arrow);
}

TEST_F(CursorGuardTest, SlotRedirectedByAnotherModuleIsLeftAlone) {
    // Binds the slot first, so the value saved below is the real function and not a resolver stub.
    game_set_cursor(arrow);
    void** slot = find_set_cursor_import_slot();
    ASSERT_NE(slot, nullptr);
    void* real = *slot;
    void* foreign = reinterpret_cast<void*>(&::getpid);  // a function of another module
    ASSERT_TRUE(swap_import_slot(slot, real, foreign));
    EXPECT_FALSE(install_cursor_guard());
    EXPECT_EQ(*slot, foreign);
    // Must happen before the next game call, which would otherwise jump into getpid. That call
    // returns the previous cursor, the arrow set at the start.
    ASSERT_TRUE(swap_import_slot(slot, foreign, real));
    EXPECT_EQ(game_set_cursor(arrow), arrow);
}

TEST_F(CursorGuardTest, RestoreLeavesASlotReplacedMeanwhile) {
    ASSERT_TRUE(install_cursor_guard());
    void** slot = find_set_cursor_import_slot();
    ASSERT_NE(slot, nullptr);
    void* hook = reinterpret_cast<void*>(&set_cursor_hook);
    void* foreign = reinterpret_cast<void*>(&::getpid);
    ASSERT_TRUE(swap_import_slot(slot, hook, foreign));
    // The slot holds a foreign address, so the restore leaves it as it is but still switches the
    // guard off.
    restore_cursor_guard();
    EXPECT_EQ(*slot, foreign);  // not overwritten
    EXPECT_FALSE(cursor_guard_active());
    // The hook, still reachable by whoever kept it, only passes calls through.
    const std::uint64_t before = coordinated_cursor_count();
    // Called directly, since the slot no longer leads here. The overlay still asks for the hand,
    // yet the arrow goes through.
    set_cursor_hook(arrow);
    EXPECT_EQ(ws.current_cursor(), arrow);
    EXPECT_EQ(coordinated_cursor_count(), before);
    // Once the hook is back in the slot the restore completes.
    ASSERT_TRUE(swap_import_slot(slot, foreign, hook));
    restore_cursor_guard();
    // The original slot value was not recorded here and may have been a lazy stub, so the test
    // only checks that the hook is gone.
    EXPECT_NE(*slot, hook);
    EXPECT_EQ(game_set_cursor(arrow), arrow);
}

TEST_F(CursorGuardTest, BoundKeyPoll) {
    std::array<std::uint8_t, 256> keys{};
    // The table is indexed by key code, and a nonzero entry marks a registered key.
    keys[0x41] = 1;
    keys[0x20] = 1;
    EXPECT_FALSE(any_bound_key_down(keys));
    ws.set_key_down(0x42, true);  // not registered
    EXPECT_FALSE(cursor_guard_tick(keys));
    ws.set_key_down(0x20, true);
    // The tick returns the result of the key poll: 0x20 is both registered and down, while 0x42
    // above was only down.
    EXPECT_TRUE(cursor_guard_tick(keys));
    ws.set_key_down(0x20, false);
    EXPECT_FALSE(any_bound_key_down(keys));
    // The last code of the table is polled too.
    keys[0xFF] = 1;
    ws.set_key_down(0xFF, true);
    EXPECT_TRUE(any_bound_key_down(keys));
    ws.set_key_down(0xFF, false);
    // The key state is not written to the log.
    const std::string log = VekTest::slurp(dir / "native-debug.log");
    EXPECT_EQ(log.find(VekTest::utf16le("0x20")), std::string::npos);
}

TEST(CursorGuardLazyBinding, GameBoundLazilyIsGuardedAndRestored) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(VEK_CURSOR_GUARD_APP, VEK_CURSOR_GUARD_APP, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code, so this is asserted before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
