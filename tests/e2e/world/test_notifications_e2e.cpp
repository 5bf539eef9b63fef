// Area banner, chapter card and front-end automation end to end: vekmp-devserver and vek-sim-game
// players with the mod. The server's area and chapter requests show the mod's widgets on Alice
// (her widget dump has them with their texts), requests whose texts cannot be built fail their
// three creations in the widgets' logs, and the game's own area banner stays invisible while she
// is connected. A player started on the game's front end is taken through its pop-up, disclaimer
// and main menu into the game, and the intro book and continue prompt the load leaves open are
// closed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/session/two_players.hpp"
#include "tests/e2e/world/world_e2e.hpp"

namespace {

using namespace VekE2E;
using nlohmann::json;

const json* widget_of(const json& widgets, const std::string& class_end) {
    for (const json& w : widgets) {
        const std::string cls = w.value("class", "");
        if (cls.size() >= class_end.size() && cls.compare(cls.size() - class_end.size(), class_end.size(), class_end) == 0) return &w;
    }
    return nullptr;
}

std::string part_text(const json& widget, const std::string& name) {
    for (const json& part : widget["parts"]) {
        if (part.value("name", "") == name) return part.value("text", "");
    }
    return "<none>";
}

TEST(NotificationsE2E, ServerAreaAndChapterRequestsShowTheModsWidgets) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0", "--control", "0"});
    const int port = server.port();
    const int control_port = server.port("control");
    ASSERT_GT(port, 0) << server.output();
    const fs::path alice = root.path / "alice", bob = root.path / "bob";
    const fs::path dump = root.path / "alice-world.json";
    // The game shows its own area banner once the server's requests were taken, well after the
    // welcome.
    const fs::path requests_taken = root.path / "requests-taken";
    auto game_a = start_player(alice,
                               {"--seconds", "18", "--dump-world", dump.string(), "--script-text",
                                hold_before(120, root.path / "a-ready.json", requests_taken) + "120 area-native"},
                               enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=1 name=Alice", 15000)) << server.output();
    auto game_b = start_player(bob, {"--seconds", "8"}, enet_options(port, "Bob"));
    ASSERT_TRUE(server.saw("welcome player=2 name=Bob", 15000)) << server.output();

    const std::string control_event = "vek:playerControl:v1";
    const std::string long_name(300, 'x');
    const auto has = [&](const char* file, const std::string& text) { return count_of(event_log(alice, file), text) > 0; };
    // Taken by the queue, but neither can be built into its widget (an empty title; a name above
    // 256 bytes): each fails its three creations. A duration below a second is not taken at all.
    for (const std::string& hex :
         {script_event_hex("quests", control_event, {std::string("area_show"), std::string(""), std::string("Nowhere"), 5000.0}),
          script_event_hex("quests", control_event, {std::string("chapter_show"), std::string("Chapter II"), long_name, 5000.0})}) {
        ASSERT_FALSE(hex.empty());
        EXPECT_EQ(control(control_port, "send 1 " + hex), "ok");
    }
    const bool failed = wait_for(
        [&] {
            return has("area-notification.log", "stage=custom-area-create-failed attempt=3") &&
                   has("chapter-screen.log", "stage=custom-chapter-create-failed attempt=3");
        },
        60000);
    for (const std::string& hex : {
             script_event_hex("quests", control_event, {std::string("area_show"), std::string("Title"), std::string("Nowhere"), 999.0}),
             // Shown until the end of the run.
             script_event_hex("quests", control_event,
                              {std::string("area_show"), std::string("Entering"), std::string("\xd0\x9a\xd0\xb8\xd0\xb5\xd0\xb2"), 30000.0}),
             script_event_hex("quests", control_event, {std::string("chapter_show"), std::string("Chapter I"), std::string("The Ashen Road"), 30000.0}),
             // Another resource's hide changes nothing.
             script_event_hex("other", control_event, {std::string("area_hide")})}) {
        ASSERT_FALSE(hex.empty());
        EXPECT_EQ(control(control_port, "send 1 " + hex), "ok");
    }
    // Alice's mod took every request: the area banner and the chapter card shown.
    const bool taken = wait_for(
        [&] {
            return has("area-notification.log", "stage=custom-area-configured revision=") &&
                   has("area-notification.log", "stage=custom-area-readback revision=") &&
                   has("chapter-screen.log", "stage=custom-chapter-shown revision=");
        },
        60000);
    write_text(requests_taken, "");
    // The run ends once the game's own banner was masked; the world and its widgets are dumped at
    // its end.
    const bool masked = wait_for([&] { return has("area-notification.log", "stage=native-area-presentation-masked presentationMasked=1"); },
                                 60000);
    game_a->kill(SIGTERM);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(taken);
    EXPECT_TRUE(masked);
    ASSERT_EQ(game_a->wait(0), 0) << game_a->output();
    ASSERT_EQ(game_b->wait(90000), 0) << game_b->output();

    // Three creations each, never a fourth; the empty title never reached its label.
    const auto failed_area = event_log(alice, "area-notification.log");
    EXPECT_EQ(count_of(failed_area, "stage=custom-area-create-failed attempt="), 3u);
    EXPECT_EQ(count_of(failed_area, "stage=custom-area-label-missing"), 0u);
    EXPECT_EQ(count_of(event_log(alice, "chapter-screen.log"), "stage=custom-chapter-create-failed attempt="), 3u);

    const json widgets = json::parse(read_text(fs::path(dump.string() + ".widgets.json")));
    const json* area = widget_of(widgets, "W_Notification_NewArea_C");
    ASSERT_NE(area, nullptr) << widgets.dump();
    EXPECT_EQ(part_text(*area, "TextBlock_Title"), "Entering");
    EXPECT_EQ(part_text(*area, "TextBlock_AreaName"), "\xd0\x9a\xd0\xb8\xd0\xb5\xd0\xb2") << area->dump();
    EXPECT_EQ((*area)["zOrder"], 19);
    EXPECT_EQ((*area)["visibility"], 3);
    EXPECT_EQ((*area)["anchors"], json::parse("[[1,0],[1,0]]"));
    EXPECT_EQ((*area)["position"], json::parse("[-32,150]"));
    EXPECT_EQ((*area)["playbackSpeed"], 1.0);
    for (const json& part : (*area)["parts"]) {
        if (part["name"] == "TextBlock_AreaName") {
            EXPECT_EQ(part["font"], "/Game/UI/Fonts/NotoSerif-Regular_Font.NotoSerif-Regular_Font");
        }
    }
    const json* chapter = widget_of(widgets, "W_Notification_NewChapter_2_C");
    ASSERT_NE(chapter, nullptr) << widgets.dump();
    EXPECT_EQ(part_text(*chapter, "TextBlock_ChapterNumber"), "Chapter I");
    EXPECT_EQ(part_text(*chapter, "TextBlock_ChapterName"), "The Ashen Road");
    EXPECT_EQ((*chapter)["zOrder"], 20);
    for (const json& part : (*chapter)["parts"]) {
        if (part["name"] == "Image_Cover") {
            EXPECT_EQ(part["picture"], "/Game/UI/Textures/Notifications/T_ChapterImage_Ch1.T_ChapterImage_Ch1");
        }
    }

    // The game's own banner was masked.
    EXPECT_NE(game_a->output().find("sim native area banner shown opacity=0"), std::string::npos) << game_a->output();
    const auto area_log = event_log(alice, "area-notification.log");
    EXPECT_EQ(count_of(area_log, "stage=area-guard-armed; exact-class-only; runtime-hit-required"), 1u);
    EXPECT_EQ(count_of(area_log, "stage=native-area-presentation-masked presentationMasked=1"), 1u);
    EXPECT_GE(count_of(area_log, "stage=custom-area-configured revision="), 1u);
    EXPECT_GE(count_of(area_log, "stage=custom-area-readback revision="), 1u);
    EXPECT_GE(count_of(event_log(alice, "chapter-screen.log"), "stage=custom-chapter-shown revision="), 1u);
    EXPECT_TRUE(sanitizer_clean(game_a->output()));
    EXPECT_TRUE(sanitizer_clean(game_b->output()));
}

TEST(NotificationsE2E, TheFrontEndAutomationWalksIntoTheGame) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0"});
    const int port = server.port();
    ASSERT_GT(port, 0) << server.output();
    struct Case {
        const char* name;
        const char* front_end;
        bool loads;
    };
    // The player that finds no saved game plays its whole run (nothing may load it); the others
    // go one after the other beside it, each until it has gone into the game.
    const auto run = [&](const Case& c) {
        return start_player(root.path / c.name, {"--seconds", "12", "--front-end", c.front_end}, enet_options(port, c.name));
    };
    const auto check = [&](const Case& c, Process& game) {
        SCOPED_TRACE(c.name);
        const fs::path home = root.path / c.name;
        const std::string out = game.output();
        const auto log = main_log(home);
        EXPECT_EQ(count_of(log, "native menu: disclaimer continue triggered"), 1u);
        if (c.loads) {
            EXPECT_NE(out.find("sim front-end continue slot=Vek-281 profile=2 slotProfile=2"), std::string::npos) << out;
            EXPECT_NE(out.find("sim front-end game loading"), std::string::npos) << out;
            EXPECT_EQ(count_of(log, "native menu: W_MainMenu.OnContinueClicked dispatched for Vek-281; waiting for game-load"), 1u);
            EXPECT_GE(count_of(log, "native gameplay marker: local pawn found; frontend startup scanner disabled"), 1u);
        } else {
            EXPECT_EQ(out.find("sim front-end continue"), std::string::npos) << out;
            EXPECT_GE(count_of(log, "native menu: continue button not found; refusing new-game fallback"), 1u);
        }
        if (std::string(c.front_end) == "changelog") {
            EXPECT_NE(out.find("sim front-end pop-up closed"), std::string::npos) << out;
            EXPECT_EQ(count_of(log, "native frontend modal: close button dispatched"), 1u);
        }
        if (std::string(c.front_end) == "saved-games") {
            EXPECT_NE(out.find("sim front-end page deactivated W_SavedGamesPage_C"), std::string::npos) << out;
            EXPECT_EQ(count_of(log, "native menu recovery: page deactivated; native Continue remains the sole startup owner"), 1u);
        }
        EXPECT_TRUE(sanitizer_clean(out));
    };
    const Case no_save{"no-save", "no-save", false};
    auto whole = run(no_save);
    for (const Case& c : {Case{"pop-up", "changelog", true}, Case{"saved-games", "saved-games", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path home = root.path / c.name;
        auto game = run(c);
        // In the game: loaded, its pawn found, and what the front end showed on the way dealt with.
        const bool in_game = wait_for(
            [&] {
                const std::string out = game->output();
                const auto log = main_log(home);
                const bool past_front_end =
                    std::string(c.front_end) == "changelog"
                        ? out.find("sim front-end pop-up closed") != std::string::npos &&
                              count_of(log, "native frontend modal: close button dispatched") > 0
                        : out.find("sim front-end page deactivated W_SavedGamesPage_C") != std::string::npos &&
                              count_of(log, "native menu recovery: page deactivated; native Continue remains the sole startup owner") > 0;
                return past_front_end && out.find("sim front-end game loading") != std::string::npos &&
                       count_of(log, "native gameplay marker: local pawn found; frontend startup scanner disabled") > 0;
            },
            60000);
        game->kill(SIGTERM);
        EXPECT_TRUE(in_game);
        ASSERT_EQ(game->wait(0), 0) << game->output();
        check(c, *game);
    }
    ASSERT_EQ(whole->wait(90000), 0) << whole->output();
    check(no_save, *whole);
}

// Alice's game leaves its intro book and a continue prompt open once she is in the game: the mod
// closes the book, continues the prompt and gives the pawn its input back; its start-up status
// says so and her screen is clear. Bob's game leaves nothing open: his scans find nothing to
// advance and end.
TEST(NotificationsE2E, TheBookAndPromptLeftOpenAfterTheLoadAreClosed) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0"});
    const int port = server.port();
    ASSERT_GT(port, 0) << server.output();
    const fs::path alice = root.path / "alice", bob = root.path / "bob";
    const fs::path dump_a = root.path / "alice-world.json";
    auto game_a = start_player(alice, {"--seconds", "12", "--front-end", "plain", "--post-start-ui", "--dump-world", dump_a.string()},
                               enet_options(port, "Alice"));
    auto game_b = start_player(bob, {"--seconds", "12"}, enet_options(port, "Bob"));
    ASSERT_EQ(game_a->wait(90000), 0) << game_a->output();
    ASSERT_EQ(game_b->wait(90000), 0) << game_b->output();
    const auto status = [](const fs::path& home) {
        return json::parse(read_text(home / "VekMultiplayer" / "runtime" / "native-startup-status.json"));
    };

    const std::string out = game_a->output();
    EXPECT_NE(out.find("sim front-end game loading"), std::string::npos) << out;
    EXPECT_NE(out.find("sim post-start book and prompt open"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "sim post-start book closed"), 1u) << out;
    EXPECT_EQ(count_of(out, "sim post-start prompt continued"), 1u) << out;
    const json a = status(alice);
    EXPECT_EQ(a["postStartAdvanceTriggered"], true) << a.dump();
    EXPECT_EQ(a["postStartInputEnabled"], true) << a.dump();
    const auto log_a = main_log(alice);
    EXPECT_EQ(count_of(log_a, "native post-start: advanced booksClosed=1 promptContinued=true"), 1u);
    EXPECT_EQ(count_of(log_a, "invoke zero-arg ok: post-start W_AnimatedBookUI close delegate"), 1u);
    EXPECT_EQ(count_of(log_a, "invoke zero-arg ok: post-start prompt Continue"), 1u);
    EXPECT_EQ(count_of(log_a, "native post-start: input enabled=true"), 1u);
    EXPECT_GE(count_of(log_a, "native post-start census object: W_AnimatedBookUI_C /Engine/Transient."), 1u);
    EXPECT_GE(count_of(log_a, "native post-start census class: W_ContinuePrompt_C=1"), 1u);
    // Nothing of the two is left on her screen.
    const fs::path widgets = dump_a.string() + ".widgets.json";
    const json shown = fs::exists(widgets) ? json::parse(read_text(widgets)) : json::array();
    EXPECT_EQ(widget_of(shown, "W_AnimatedBookUI_C"), nullptr) << shown.dump();
    EXPECT_EQ(widget_of(shown, "W_ContinuePrompt_C"), nullptr) << shown.dump();

    const json b = status(bob);
    EXPECT_EQ(b["postStartAdvanceTriggered"], false) << b.dump();
    EXPECT_EQ(b["postStartInputEnabled"], false) << b.dump();
    const auto log_b = main_log(bob);
    EXPECT_EQ(count_of(log_b, "native post-start census: listed="), 10u);
    EXPECT_EQ(count_of(log_b, "native post-start: no blocking UI found; scan ended"), 1u);
    EXPECT_EQ(count_of(log_b, "native post-start: advanced"), 0u);
    EXPECT_TRUE(sanitizer_clean(out));
    EXPECT_TRUE(sanitizer_clean(game_b->output()));
}

}  // namespace
