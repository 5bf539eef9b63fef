/*
 * Exercises the in-memory window system: window properties, owners and state, then cursors and
 * keys, and last the process-wide backend that the free function SetCursor goes through. The first
 * two tests use a backend of their own; the last one works on shared state, so it resets the
 * shared backend first and puts it back as the installed one at the end.
 */
#include "platform/window/window.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace VekMP::Platform;

TEST(HeadlessWindows, PropertiesOwnersAndState) {
    HeadlessWindowSystem ws;
    EXPECT_EQ(ws.foreground_window(), 0u);
    const WindowHandle w = ws.create_window(u"Overlay");
    EXPECT_NE(w, 0u);
    // With only a class name given, the window belongs to the calling thread and process.
    EXPECT_EQ(ws.window_owner(w).thread_id, current_thread_id());
    EXPECT_EQ(ws.window_owner(w).process_id, current_process_id());
    EXPECT_TRUE(ws.is_window_visible(w));
    EXPECT_FALSE(ws.is_iconic(w));
    EXPECT_EQ(ws.class_name(w, 63), u"Overlay");
    EXPECT_EQ(ws.class_name(w, 3), u"Ove");

    ws.set_property(w, u"VekMP.GuiCursor.Shape.v1", 32649);
    EXPECT_EQ(ws.get_property(w, u"VekMP.GuiCursor.Shape.v1"), 32649u);
    EXPECT_EQ(ws.get_property(w, u"vekmp.guicursor.shape.v1"), 0u);  // names are exact
    ws.remove_property(w, u"VekMP.GuiCursor.Shape.v1");
    EXPECT_EQ(ws.get_property(w, u"VekMP.GuiCursor.Shape.v1"), 0u);

    ws.set_foreground(w);
    EXPECT_EQ(ws.foreground_window(), w);
    ws.set_iconic(w, true);
    ws.set_visible(w, false);
    EXPECT_TRUE(ws.is_iconic(w));
    EXPECT_FALSE(ws.is_window_visible(w));

    std::uint32_t other_thread = 0;
    std::thread([&] { other_thread = current_thread_id(); }).join();
    const WindowHandle v = ws.create_window(u"Game", other_thread, 4242);
    EXPECT_EQ(ws.window_owner(v).thread_id, other_thread);
    EXPECT_EQ(ws.window_owner(v).process_id, 4242u);
    EXPECT_NE(other_thread, current_thread_id());

    ws.destroy_window(w);
    // Destroying the foreground window leaves none in front, and queries on the dead handle answer
    // zero or empty.
    EXPECT_EQ(ws.foreground_window(), 0u);
    EXPECT_EQ(ws.get_property(w, u"x"), 0u);
    EXPECT_EQ(ws.window_owner(w).thread_id, 0u);
    EXPECT_EQ(ws.class_name(w, 63), u"");
}

TEST(HeadlessWindows, CursorsAndKeys) {
    HeadlessWindowSystem ws;
    const CursorHandle arrow = ws.load_standard_cursor(kCursorArrow);
    const CursorHandle hand = ws.load_standard_cursor(kCursorHand);
    ASSERT_NE(arrow, nullptr);
    EXPECT_NE(arrow, hand);
    EXPECT_EQ(ws.load_standard_cursor(kCursorArrow), arrow);  // shared handles
    EXPECT_EQ(ws.load_standard_cursor(12345), nullptr);
    EXPECT_EQ(standard_cursor_id(hand), kCursorHand);
    EXPECT_EQ(standard_cursor_id(nullptr), 0);

    EXPECT_EQ(ws.set_cursor(arrow), nullptr);
    EXPECT_EQ(ws.set_cursor(hand), arrow);
    EXPECT_EQ(ws.current_cursor(), hand);
    EXPECT_EQ(ws.set_cursor_calls(), 2u);

    ws.set_key_down(0x41, true);
    EXPECT_TRUE(ws.async_key_down(0x41));
    EXPECT_FALSE(ws.async_key_down(0x42));
    // Key codes past 255 read as not pressed.
    EXPECT_FALSE(ws.async_key_down(300));
    ws.reset();
    EXPECT_FALSE(ws.async_key_down(0x41));
    EXPECT_EQ(ws.current_cursor(), nullptr);
}

TEST(WindowSystem, ExportedSetCursorUsesTheInstalledBackend) {
    HeadlessWindowSystem& process = headless_window_system();
    // The shared backend may carry calls from earlier tests; the count of exactly 1 below depends
    // on starting from zero.
    process.reset();
    EXPECT_EQ(&window_system(), &process);
    const CursorHandle arrow = process.load_standard_cursor(kCursorArrow);
    SetCursor(arrow);
    EXPECT_EQ(process.current_cursor(), arrow);

    HeadlessWindowSystem other;
    set_window_system(&other);
    SetCursor(arrow);
    EXPECT_EQ(other.current_cursor(), arrow);
    EXPECT_EQ(process.set_cursor_calls(), 1u);
    // Null brings back the default backend. This has to come before `other` goes out of scope, or
    // the installed pointer would outlive its object.
    set_window_system(nullptr);
    EXPECT_EQ(&window_system(), &process);
}
