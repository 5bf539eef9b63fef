// Which window the mod asks to close after a terminal disconnect, and the headless backend's
// top-level window list and close requests.

#include <gtest/gtest.h>

#include "platform/window/window.hpp"

namespace {

using namespace VekMP::Platform;

// The rectangle starts at (10, 20) rather than the origin, so a size must come from right minus
// left and bottom minus top: w = 300 gives right = 310. A negative w puts right before left.
TopLevelWindow window(WindowHandle h, std::uint32_t pid, std::int32_t w, std::int32_t h2, bool visible = true,
                      bool owned = false, bool tool = false) {
    TopLevelWindow t;
    t.window = h;
    t.process_id = pid;
    t.visible = visible;
    t.owned = owned;
    t.tool_window = tool;
    t.left = 10;
    t.top = 20;
    t.right = 10 + w;
    t.bottom = 20 + h2;
    return t;
}

TEST(GameWindowClose, PicksTheLargestVisibleUnownedWindowOfTheProcess) {
    struct Case {
        const char* what;
        std::vector<TopLevelWindow> windows;
        WindowHandle expected;
    };
    // Each case is asked for process 7, and 0 means no window qualifies. In the ignored cases the
    // rejected windows are the larger ones, so a dropped filter changes the answer.
    const Case cases[] = {
        {"none", {}, 0},
        {"main over a smaller one", {window(1, 7, 300, 200), window(2, 7, 1280, 720)}, 2},
        {"hidden, owned and tool windows ignored",
         {window(1, 7, 100, 100), window(2, 7, 4000, 4000, false), window(3, 7, 4000, 4000, true, true),
          window(4, 7, 4000, 4000, true, false, true)},
         1},
        {"other processes ignored", {window(1, 8, 4000, 4000), window(2, 7, 10, 10)}, 2},
        {"first of equal areas", {window(1, 7, 200, 100), window(2, 7, 100, 200)}, 1},
        {"zero and negative extents never taken", {window(1, 7, 0, 500), window(2, 7, -300, -300)}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(main_window_of_process(c.windows, 7), c.expected) << c.what;
}

TEST(GameWindowClose, HeadlessBackendListsWindowsAndCountsCloseRequests) {
    HeadlessWindowSystem windows;
    const WindowHandle game = windows.create_window(u"Game");
    const WindowHandle tool = windows.create_window(u"Tool");
    const WindowHandle foreign = windows.create_window(u"Other", 1, current_process_id() + 1);
    windows.set_tool_window(tool, true);
    // Tool and foreign are made larger than the game window, so only the tool flag and the process
    // id keep them from being picked.
    windows.set_rect(tool, 0, 0, 5000, 5000);
    windows.set_rect(foreign, 0, 0, 5000, 5000);

    const auto list = windows.top_level_windows();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].window, game);
    EXPECT_EQ(list[0].right - list[0].left, 1280);
    EXPECT_TRUE(list[1].tool_window);

    const WindowHandle target = main_window_of_process(list, current_process_id());
    ASSERT_EQ(target, game);
    EXPECT_EQ(windows.close_requests(game), 0u);
    EXPECT_TRUE(windows.post_close_request(game));
    // Requests add up per window, and posting one does not destroy it: the second is accepted too.
    EXPECT_TRUE(windows.post_close_request(game));
    EXPECT_EQ(windows.close_requests(game), 2u);
    EXPECT_EQ(windows.close_requests(tool), 0u);

    // Once owned, the game window drops out as well, leaving no candidate.
    windows.set_owner_window(game, foreign);
    EXPECT_EQ(main_window_of_process(windows.top_level_windows(), current_process_id()), 0u);
    // Destroying the window also discards its count of 2.
    windows.destroy_window(game);
    EXPECT_FALSE(windows.post_close_request(game));
    EXPECT_EQ(windows.close_requests(game), 0u);
}

}  // namespace
