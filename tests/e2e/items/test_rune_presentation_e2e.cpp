// The rune and the persistent light of a remote player through the real programs: vekmp-devserver
// and players A and B in vek-sim-game. A takes the fire bolt rune in hand and charges a bolt: B
// shows the rune on A's proxy (in the right hand, floating while the bolt charges). A then casts
// the light spell: B shows its orb and point light on A's proxy.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/session/e2e_process.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

struct Seen {
    bool rune = false, rune_shown = false, light = false;
};

// What B's dumps show of A's rune actor and of a point light attached to a proxy.
Seen scan_dumps(const fs::path& folder) {
    Seen seen;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".json" || entry.path().string().find(".census") != std::string::npos) continue;
        const json actors = json::parse(read_text(entry.path()), nullptr, false);
        if (!actors.is_array()) continue;
        for (const auto& actor : actors) {
            if (actor.value("class", "").find("BP_ItAr_Rune_FireBolt_Visual") != std::string::npos) {
                seen.rune = true;
                if (!actor.value("hidden", true)) seen.rune_shown = true;
            }
            if (!actor["attached"].is_array()) continue;
            for (const auto& component : actor["attached"]) {
                if (component.value("class", "").find("PointLightComponent") != std::string::npos && component.value("visible", false)) {
                    seen.light = true;
                }
            }
        }
    }
    return seen;
}

TEST(RunePresentationE2E, ARuneFloatsWhileChargingAndALightSpellKeepsItsOrb) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0"});
    const int port = server.port();
    ASSERT_GT(port, 0) << server.output();
    const fs::path dumps_b = root.path / "dumps-b";
    fs::create_directories(dumps_b);
    std::string dump_script;
    for (int frame = 480; frame <= 60 * 40; frame += 10)
        dump_script += std::to_string(frame) + " dump " + (dumps_b / (std::to_string(frame) + ".json")).string() + ";";
    const fs::path home_a = root.path / "Alice", home_b = root.path / "Bob";
    // A holds the fire bolt rune, charges for a while and lets go; later A casts the light spell.
    auto a = start_player(home_a, {"--seconds", "40", "--script-text",
                                   "420 teleport 0 0 90;421 yaw 0;900 cast 2 1;1300 cast 2 0;1600 cast 1 1;1700 cast 1 0;"},
                          enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=1 name=Alice", 30000)) << server.output();
    auto b = start_player(home_b, {"--seconds", "40", "--script-text", "420 teleport 300 600 90;" + dump_script},
                          enet_options(port, "Bob"));
    ASSERT_TRUE(server.saw("welcome player=2 name=Bob", 30000)) << server.output();
    const auto magic_lines = [&] {
        std::string out;
        for (const std::string& line : main_log(home_b))
            if (line.find("magic") != std::string::npos || line.find("rune") != std::string::npos) out += line + "\n";
        return out;
    };
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(home_b), "magic: remote floating rune started player=1") > 0; }, 40000))
        << magic_lines();
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(home_b), "magic: remote persistent light orb active player=1") > 0; }, 40000))
        << magic_lines();
    ASSERT_TRUE(wait_for([&] { return scan_dumps(dumps_b).light; }, 20000));
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    a->wait(20000);
    b->wait(20000);
    EXPECT_TRUE(sanitizer_clean(a->output())) << a->output();
    EXPECT_TRUE(sanitizer_clean(b->output())) << b->output();

    const std::vector<std::string> log_b = main_log(home_b);
    EXPECT_GT(count_of(log_b, "runeVisual=returned-to-weapon-r-socket"), 0u) << "the rune came back to the hand at the release";
    const Seen seen = scan_dumps(dumps_b);
    EXPECT_TRUE(seen.rune) << "B made A's rune visual";
    EXPECT_TRUE(seen.rune_shown) << "and showed it";
    EXPECT_TRUE(seen.light) << "the light spell's point light on A's proxy";
}

}  // namespace
