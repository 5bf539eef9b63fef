// Story guards end to end: vekmp-devserver and two vek-sim-game players with the mod on a level
// with story region volumes and the main story. While Alice is connected her character walks into
// the volume of a guarded story action: the action does not run and is logged; the same trait in
// another volume runs; the story's own chapter notification class is taken away.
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
    // 60 frames a second: the walks start at 10 s, well after the welcome.
    const std::string a = "600 teleport 3000 0 0; 660 teleport 0 0 0; 720 teleport -3000 0 0; 780 story-chapter; 840 level-report";
    auto game_a = start_player(alice, {"--seconds", "16", "--level", level.string(), "--script-text", a}, enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=1 name=Alice", 15000)) << server.output();
    auto game_b = start_player(bob, {"--seconds", "12", "--level", level.string(), "--script-text", "1 teleport 0 500 0"},
                               enet_options(port, "Bob"));
    ASSERT_TRUE(server.saw("welcome player=2 name=Bob", 15000)) << server.output();
    ASSERT_EQ(game_a->wait(90000), 0) << game_a->output();
    ASSERT_EQ(game_b->wait(90000), 0) << game_b->output();

    const std::string out = game_a->output();
    EXPECT_EQ(count_of(text_lines(out), "sim story-action RegionTrait_Story_ChangeToChapter1 ran"), 1u) << "only the unguarded volume's\n" << out;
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
