// Story guards end to end: vekmp-devserver and two vek-sim-game players with the mod on a level
// with story region volumes and the main story. While Alice is connected her character walks into
// the volume of a guarded story action: the action does not run and is logged; the same trait in
// another volume runs; the story's own chapter notification class is taken away. Once the host has
// uninstalled her mod, the guarded action runs again.
#include <gtest/gtest.h>

#include "tests/e2e/session/e2e_process.hpp"

namespace {

using namespace VekE2E;

constexpr const char* kLevel = R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "story", "name": "MainStory"},
  {"kind": "region", "name": "RegionVolume_UAID_2CF05D7A93555BBE02_1143888156", "trait": "RegionTrait_Story_ChangeToChapter1", "x": 3000},
  {"kind": "region", "name": "RegionVolume_Elsewhere", "trait": "RegionTrait_Story_ChangeToChapter1", "x": -3000}]})";

TEST(StoryGuardsE2E, AGuardedStoryActionDoesNotRunWhileConnected) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0"});
    const int port = server.port();
    ASSERT_GT(port, 0) << server.output();
    const fs::path alice = root.path / "alice", bob = root.path / "bob";
    const fs::path level = root.path / "level.json";
    write_text(level, kLevel);
    // 60 frames a second: the walks start once both are welcomed and Alice's guard is installed
    // (not before 6 s); Alice's host uninstalls her mod 1 s after her level report and she walks into
    // the guarded volume again; she quits 2 s later, Bob once Alice has ended.
    const fs::path go_a = root.path / "go-a", go_b = root.path / "go-b";
    const std::string a = "360 await " + go_a.string() +
                          "; 361 teleport 3000 0 0; 421 teleport 0 0 0; 481 teleport -3000 0 0; 541 story-chapter; 601 level-report; "
                          "661 uninstall-mod; 662 teleport 0 0 0; 681 teleport 3000 0 0; 741 teleport 0 0 0; 781 quit";
    auto game_a = start_player(alice, {"--seconds", "60", "--level", level.string(), "--script-text", a}, enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=1 name=Alice", 15000)) << server.output();
    const std::string b = "1 teleport 0 500 0; 2 await " + go_b.string() + "; 3 quit";
    auto game_b = start_player(bob, {"--seconds", "90", "--level", level.string(), "--script-text", b}, enet_options(port, "Bob"));
    ASSERT_TRUE(server.saw("welcome player=2 name=Bob", 15000)) << server.output();
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(alice), "chapter1 region action pre-dispatch guard installed") > 0; }, 30000));
    write_text(go_a, "go");
    ASSERT_EQ(game_a->wait(90000), 0) << game_a->output();
    write_text(go_b, "go");
    ASSERT_EQ(game_b->wait(90000), 0) << game_b->output();

    const std::string out = game_a->output();
    const std::size_t uninstalled = out.find("sim mod uninstalled");
    ASSERT_NE(uninstalled, std::string::npos) << out;
    const std::string connected = out.substr(0, uninstalled), after = out.substr(uninstalled);
    EXPECT_EQ(count_of(text_lines(connected), "sim story-action RegionTrait_Story_ChangeToChapter1 ran"), 1u)
        << "only the unguarded volume's\n" << out;
    EXPECT_EQ(count_of(text_lines(after), "sim story-action RegionTrait_Story_ChangeToChapter1 ran"), 1u)
        << "without the mod the guarded volume's action runs\n" << out;
    EXPECT_NE(out.find("sim level region RegionVolume_UAID_2CF05D7A93555BBE02_1143888156 alive=1"), std::string::npos) << out;
    EXPECT_NE(out.find("handled=0"), std::string::npos);
    EXPECT_NE(out.find("chapterClass=None chapterShown=0"), std::string::npos) << "the story's own chapter notification is gone";
    const std::string chapter = read_text(alice / "VekMultiplayer" / "runtime" / "chapter-screen.log");
    EXPECT_NE(chapter.find("stage=chapter1-region-action-blocked count=1"), std::string::npos) << chapter;
    EXPECT_NE(chapter.find("stage=automatic-chapter-notification-suppressed"), std::string::npos);
    bool installed = false;
    for (const auto& line : main_log(alice)) installed |= line.find("chapter1 region action pre-dispatch guard installed") != std::string::npos;
    EXPECT_TRUE(installed);
    EXPECT_TRUE(sanitizer_clean(game_a->output()));
    EXPECT_TRUE(sanitizer_clean(game_b->output()));
}

}  // namespace
