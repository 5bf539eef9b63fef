// A server-ordered scripted animation through the real programs: the devserver orders player A to
// pray, looped, and later stops it. A's own character plays the montage on its anim instance from
// the order's server start (A's world dumps), A's proxy at B plays it too (B's world dumps), and
// the stop order ends it on A. A work action with a prop (cutting a log) shows its axe in the
// hand of A's character and of A's proxy at B while it plays, and the axe goes when it ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/session/e2e_process.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

// The montage each dump shows on the character of the class (the dump's order kept).
std::vector<std::pair<int, std::string>> montages(const fs::path& folder, const std::string& actor_class, bool single_node) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".json") continue;
        const json actors = json::parse(read_text(entry.path()), nullptr, false);
        if (!actors.is_array()) continue;
        std::string name = "-";
        for (const auto& actor : actors) {
            if (actor.value("class", "") != actor_class || !actor["mesh"].is_object()) continue;
            const json& mesh = actor["mesh"];
            if (!single_node && mesh["montage"].is_object()) name = mesh["montage"].dump();
            if (single_node && mesh["animInstance"].is_object() && mesh["animInstance"]["variables"].is_object()) {
                const json& vars = mesh["animInstance"]["variables"];
                if (vars.contains("CurrentAsset") && vars["CurrentAsset"].is_string()) name = vars["CurrentAsset"];
            }
        }
        out.emplace_back(std::stoi(entry.path().stem().string()), name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool any_contains(const std::vector<std::pair<int, std::string>>& list, const std::string& text) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.second.find(text) != std::string::npos; });
}

TEST(LocalScriptedE2E, AnOrderedPrayPlaysOnAsCharacterAndOnItsProxyAtBAndStops) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0", "--control", "0"});
    const int port = server.port(), control_port = server.port("control");
    ASSERT_GT(port, 0) << server.output();
    const fs::path dumps_a = root.path / "dumps-a", dumps_b = root.path / "dumps-b";
    fs::create_directories(dumps_a);
    fs::create_directories(dumps_b);
    const auto dump_script = [](const fs::path& folder) {
        std::string script;
        for (int frame = 300; frame <= 60 * 50; frame += 10) script += std::to_string(frame) + " dump " + (folder / (std::to_string(frame) + ".json")).string() + ";";
        return script;
    };
    const fs::path home_a = root.path / "Alice", home_b = root.path / "Bob";
    auto a = start_player(home_a, {"--seconds", "55", "--script-text", dump_script(dumps_a)}, enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=1 name=Alice", 30000)) << server.output();
    auto b = start_player(home_b, {"--seconds", "55", "--script-text", "1 teleport 300 200 90;" + dump_script(dumps_b)}, enet_options(port, "Bob"));
    ASSERT_TRUE(server.saw("welcome player=2 name=Bob", 30000)) << server.output();
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(home_b), "remote player name player=1") > 0; }, 20000));
    wait_for([] { return false; }, 3000);

    ASSERT_EQ(control(control_port, "scripted 1 1 2 3"), "ok") << server.output();
    const fs::path events_a = home_a / "VekMultiplayer" / "runtime" / "scripted-animation.log";
    ASSERT_TRUE(wait_for([&] { return read_text(events_a).find("stage=visual-started scope=local") != std::string::npos; }, 10000))
        << read_text(events_a);
    wait_for([] { return false; }, 6000);
    ASSERT_EQ(control(control_port, "scripted 1 2 0 0"), "ok") << server.output();
    ASSERT_TRUE(wait_for([&] { return read_text(events_a).find("stage=authoritative-stop scope=local revision=1") != std::string::npos; },
                         10000))
        << read_text(events_a);
    wait_for([] { return false; }, 3000);
    a->kill(SIGTERM);
    b->kill(SIGTERM);

    // A's own character: the pray montage until the stop, then none.
    const auto local = montages(dumps_a, "/Script/Vek.ThalozPlayerCharacter", false);
    std::string list;
    for (const auto& [frame, name] : local) list += std::to_string(frame) + " " + name + "\n";
    ASSERT_TRUE(any_contains(local, "Man_Ambient_Pray_Montage")) << list;
    const auto first = std::find_if(local.begin(), local.end(), [](const auto& e) { return e.second.find("Pray") != std::string::npos; });
    const auto last = std::find_if(local.rbegin(), local.rend(), [](const auto& e) { return e.second.find("Pray") != std::string::npos; });
    EXPECT_GE(last->first - first->first, 60 * 2) << "it plays until the stop\n" << list;
    EXPECT_EQ(local.back().second, "-") << "stopped\n" << list;
    EXPECT_NE(read_text(events_a).find("scripted animation local visual started revision=1 alias=pray looped=1"), std::string::npos)
        << read_text(events_a);
    // A's proxy at B.
    const auto proxy = montages(dumps_b, "/Script/Engine.Character", true);
    EXPECT_TRUE(any_contains(proxy, "Man_Ambient_Pray_Montage"));
    EXPECT_TRUE(sanitizer_clean(read_text(home_a / "sim-output.txt"))) << "A's sanitizers";
}

// Per dump (by frame), whether the character of the class shows a visible attached component of
// the asset.
std::vector<std::pair<int, bool>> prop_shown(const fs::path& folder, const std::string& actor_class, const std::string& asset) {
    std::vector<std::pair<int, bool>> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".json") continue;
        const json actors = json::parse(read_text(entry.path()), nullptr, false);
        if (!actors.is_array()) continue;
        bool shown = false;
        for (const auto& actor : actors) {
            if (actor.value("class", "") != actor_class || !actor["attached"].is_array()) continue;
            for (const auto& c : actor["attached"])
                if (c["asset"].is_string() && c["asset"].get<std::string>().find(asset) != std::string::npos && c.value("visible", false))
                    shown = true;
        }
        out.emplace_back(std::stoi(entry.path().stem().string()), shown);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(LocalScriptedE2E, AWorkActionShowsItsPropOnAsCharacterAndOnItsProxyAtBUntilItEnds) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0", "--control", "0"});
    const int port = server.port(), control_port = server.port("control");
    ASSERT_GT(port, 0) << server.output();
    const fs::path dumps_a = root.path / "dumps-a", dumps_b = root.path / "dumps-b";
    fs::create_directories(dumps_a);
    fs::create_directories(dumps_b);
    const auto dump_script = [](const fs::path& folder) {
        std::string script;
        for (int frame = 300; frame <= 60 * 60; frame += 10) script += std::to_string(frame) + " dump " + (folder / (std::to_string(frame) + ".json")).string() + ";";
        return script;
    };
    const fs::path home_a = root.path / "Alice", home_b = root.path / "Bob";
    auto a = start_player(home_a, {"--seconds", "65", "--script-text", dump_script(dumps_a)}, enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=1 name=Alice", 30000)) << server.output();
    auto b = start_player(home_b, {"--seconds", "65", "--script-text", "1 teleport 300 200 90;" + dump_script(dumps_b)}, enet_options(port, "Bob"));
    ASSERT_TRUE(server.saw("welcome player=2 name=Bob", 30000)) << server.output();
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(home_b), "remote player name player=1") > 0; }, 20000));
    wait_for([] { return false; }, 3000);

    // Cutting a log (alias 41, one-shot): its sections last 7 s, the axe is in the right hand throughout.
    ASSERT_EQ(control(control_port, "scripted 1 1 41 1"), "ok") << server.output();
    const fs::path events_a = home_a / "VekMultiplayer" / "runtime" / "scripted-animation.log";
    const fs::path events_b = home_b / "VekMultiplayer" / "runtime" / "scripted-animation.log";
    ASSERT_TRUE(wait_for([&] { return read_text(events_a).find("stage=visual-started scope=local") != std::string::npos; }, 10000))
        << read_text(events_a);
    ASSERT_TRUE(wait_for([&] { return read_text(events_a).find("stage=presentation-completed") != std::string::npos; }, 30000))
        << read_text(events_a);
    ASSERT_TRUE(wait_for([&] { return read_text(events_b).find("stage=one-shot-complete scope=remote player=1") != std::string::npos; }, 30000))
        << read_text(events_b);
    wait_for([] { return false; }, 5000);  // the props go within 2 s of the last update
    a->kill(SIGTERM);
    b->kill(SIGTERM);

    const auto check = [](const std::vector<std::pair<int, bool>>& shown, const std::string& who) {
        std::string list;
        for (const auto& [frame, on] : shown) list += std::to_string(frame) + (on ? " axe\n" : " -\n");
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const auto& e) { return e.second; })) << who << " shows the axe\n" << list;
        ASSERT_FALSE(shown.empty());
        EXPECT_FALSE(shown.back().second) << who << ": the axe is gone at the end\n" << list;
    };
    check(prop_shown(dumps_a, "/Script/Vek.ThalozPlayerCharacter", "SM_Cutting_Axe"), "A's character");
    check(prop_shown(dumps_b, "/Script/Engine.Character", "SM_Cutting_Axe"), "A's proxy at B");
    EXPECT_EQ(read_text(events_a).find("stage=scripted-prop-failed"), std::string::npos) << read_text(events_a);
    EXPECT_TRUE(sanitizer_clean(read_text(home_a / "sim-output.txt"))) << "A's sanitizers";
    EXPECT_TRUE(sanitizer_clean(read_text(home_b / "sim-output.txt"))) << "B's sanitizers";
}

}  // namespace
