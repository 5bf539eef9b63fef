// A remote player's bow through the real programs: vekmp-devserver and players A and B in
// vek-sim-game. A takes a bow, draws and aims, and looses an arrow: B's dumps show A's proxy with
// the bow in the left hand, the quiver on the back with its arrows, the arrow nocked on the string
// while A aims, and after the release the next arrow in the right hand.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/e2e/session/e2e_process.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

// "<asset part>@<socket>" of every visible component attached to an actor, over all dumps.
std::set<std::string> shown_components(const fs::path& folder) {
    std::set<std::string> seen;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".json" || entry.path().string().find(".census") != std::string::npos) continue;
        const json actors = json::parse(read_text(entry.path()), nullptr, false);
        if (!actors.is_array()) continue;
        for (const auto& actor : actors) {
            if (!actor["attached"].is_array()) continue;
            for (const auto& component : actor["attached"]) {
                if (!component.value("visible", false) || !component["asset"].is_string()) continue;
                const std::string asset = component["asset"].get<std::string>();
                const std::string name = asset.substr(asset.rfind('.') + 1);
                seen.insert(name + "@" + component.value("socket", ""));
            }
        }
    }
    return seen;
}

TEST(BowPresentationE2E, TheBowQuiverAndNockedArrowOfAShowOnItsProxy) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0"});
    const int port = server.port();
    ASSERT_GT(port, 0) << server.output();
    const fs::path dumps_b = root.path / "dumps-b";
    fs::create_directories(dumps_b);
    std::string dump_script;
    for (int frame = 480; frame <= 60 * 40; frame += 3)
        dump_script += std::to_string(frame) + " dump " + (dumps_b / (std::to_string(frame) + ".json")).string() + ";";
    const fs::path home_a = root.path / "Alice", home_b = root.path / "Bob";
    auto a = start_player(home_a, {"--seconds", "40", "--script-text",
                                   "420 teleport 0 0 90;421 yaw 0;700 equip 7;730 draw;800 aim 1;1300 release;"},
                          enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=1 name=Alice", 30000)) << server.output();
    auto b = start_player(home_b, {"--seconds", "40", "--script-text", "420 teleport 300 600 90;" + dump_script},
                          enet_options(port, "Bob"));
    ASSERT_TRUE(server.saw("welcome player=2 name=Bob", 30000)) << server.output();
    ASSERT_TRUE(wait_for([&] { return server.output().find("ranged-projectile player=1 projectile=") != std::string::npos; }, 60000))
        << server.output();
    // The next arrow is drawn into the hand within 1.3 s of the release.
    const bool in_hand = wait_for([&] { return shown_components(dumps_b).count("SM_itAm_Arrow_02@hand_socket_r") > 0; }, 20000);
    EXPECT_TRUE(in_hand) << read_text(home_b / "VekMultiplayer" / "runtime" / "equipment-presentation.log");
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    a->wait(20000);
    b->wait(20000);
    EXPECT_TRUE(sanitizer_clean(a->output())) << a->output();
    EXPECT_TRUE(sanitizer_clean(b->output())) << b->output();

    const std::set<std::string> seen = shown_components(dumps_b);
    std::string all;
    for (const std::string& s : seen) all += s + " ";
    EXPECT_TRUE(seen.count("SK_ItRw_Bow_Small_01@hand_socket_l")) << all;
    EXPECT_TRUE(seen.count("SM_Quiver@weapon_hold_back_up_quiver")) << all;
    EXPECT_TRUE(seen.count("SM_ItAm_Arrow_Broken_B@None") || seen.count("SM_ItAm_Arrow_Broken_B@")) << all;
    EXPECT_TRUE(seen.count("SM_itAm_Arrow_02@StringSocket")) << "nocked while A aimed: " << all;
    const std::string log = read_text(home_b / "VekMultiplayer" / "runtime" / "equipment-presentation.log");
    EXPECT_NE(log.find("stage=remote-ranged-weapon-published player=1"), std::string::npos) << log;
}

}  // namespace
