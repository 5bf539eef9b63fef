// A remote player's bow through the real programs: vekmp-devserver and players A and B in
// vek-sim-game. A takes a bow, draws and aims, and looses an arrow: B's dumps show A's proxy with
// the bow in the left hand, the quiver on the back with its arrows, the arrow nocked on the string
// while A aims, and after the release the next arrow in the right hand. While A's proxy plays the
// draw, its bow stays on the back until the draw's hand switch and then goes to the hand. Once the
// arrow's flight is over, B's world holds no effect actor that lost its effect.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <vector>
#include <string>

#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

// "<asset part>@<socket>" of every visible component attached to an actor, over all dumps.
std::set<std::string> shown_components(const std::vector<WorldDump>& dumps) {
    std::set<std::string> seen;
    for (const WorldDump& dump : dumps) {
        for (const auto& actor : dump.actors) {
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

// The bow's socket on A's proxy in each dump where the proxy plays the bow draw, with the draw's
// clock (seconds).
struct DrawFrame {
    double clock = 0;
    std::string socket;
};
std::vector<DrawFrame> bow_during_draw(const std::vector<WorldDump>& dumps) {
    std::vector<DrawFrame> frames;
    for (const WorldDump& dump : dumps) {
        for (const auto& actor : dump.actors) {
            if (!actor["attached"].is_array()) continue;
            const Pose pose = pose_of(actor, dump.at_ms);
            if (pose.asset.find("A_Man_Bow_N_Relax_Draw") == std::string::npos || pose.time < 0) continue;
            for (const auto& component : actor["attached"]) {
                if (component.value("visible", false) && asset_name(component["asset"]) == "SK_ItRw_Bow_Small_01")
                    frames.push_back({pose.time, component.value("socket", "")});
            }
        }
    }
    return frames;
}

// Whether a dump shows A's arrow in flight (its visual actor).
bool arrow_in_flight(const WorldDump& dump) {
    for (const auto& actor : dump.actors)
        if (actor.value("class", "") == "/Script/Engine.StaticMeshActor" && asset_name(actor["asset"]) == "SM_ItRw_Arrow") return true;
    return false;
}

// The effect actors (Niagara systems and emitters spawned at a location) of a dump that show no
// effect: no asset, standing at the origin.
std::vector<std::string> empty_effect_actors(const WorldDump& dump) {
    std::vector<std::string> out;
    for (const auto& actor : dump.actors) {
        const std::string cls = actor.value("class", "");
        if (cls != "/Script/Niagara.NiagaraActor" && cls != "/Script/Engine.Emitter") continue;
        if (actor["asset"].is_string()) continue;
        const auto& at = actor["location"];
        if (at.is_array() && at.size() == 3 && at[0] == 0 && at[1] == 0 && at[2] == 0) out.push_back(actor.dump());
    }
    return out;
}

TEST(BowPresentationE2E, TheBowQuiverAndNockedArrowOfAShowOnItsProxy) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path dumps_b = session.dumps("b");
    DumpCache cache_b(dumps_b);
    const fs::path home_b = session.home("Bob");
    // A draws once B's dumps run.
    const fs::path go = session.root.path / "go", ready_a = session.root.path / "ready-a.json",
                   ready_b = session.root.path / "ready-b.json";
    auto a = session.start("Alice", {"--seconds", "40", "--script-text",
                                    "420 teleport 0 0 90;421 yaw 0;480 equip 7;" + hold_before(510, ready_a, go) +
                                        "510 draw;580 aim 1;880 release;"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "40", "--script-text",
                                  "420 teleport 300 600 90;" + hold_before(480, ready_b, go) + dump_script(dumps_b, 480, 2400, 3)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(wait_for([&] { return fs::exists(ready_a) && fs::exists(ready_b); }, 120000));
    write_text(go, "go");
    ASSERT_TRUE(session.server.saw("ranged-projectile player=1 projectile=", 60000)) << session.server.output();
    // The next arrow is drawn into the hand within 1.3 s of the release.
    const bool in_hand = wait_for([&] { return shown_components(cache_b.dumps()).count("SM_itAm_Arrow_02@hand_socket_r") > 0; }, 20000);
    EXPECT_TRUE(in_hand) << read_text(home_b / "VekMultiplayer" / "runtime" / "equipment-presentation.log");
    // The arrow flies in B's world and ends there: its visual and its trail are gone.
    int landed_frame = -1;
    const bool landed = wait_for(
        [&] {
            bool flew = false;
            for (const WorldDump& dump : cache_b.dumps()) {
                flew |= arrow_in_flight(dump);
                if (flew && !arrow_in_flight(dump)) landed_frame = dump.frame;
            }
            return landed_frame >= 0;
        },
        30000);
    EXPECT_TRUE(landed) << "A's arrow flew and ended in B's world";
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
    std::string left;
    for (const WorldDump& dump : cache_b.dumps()) {
        if (dump.frame < landed_frame || !left.empty()) continue;
        for (const std::string& actor : empty_effect_actors(dump)) left += "frame " + std::to_string(dump.frame) + ": " + actor + "\n";
    }
    EXPECT_TRUE(left.empty()) << "an effect actor without its effect stays after the arrow\n" << left;

    const std::set<std::string> seen = shown_components(cache_b.dumps());
    std::string all;
    for (const std::string& s : seen) all += s + " ";
    EXPECT_TRUE(seen.count("SK_ItRw_Bow_Small_01@hand_socket_l")) << all;
    EXPECT_TRUE(seen.count("SM_Quiver@weapon_hold_back_up_quiver")) << all;
    EXPECT_TRUE(seen.count("SM_ItAm_Arrow_Broken_B@None") || seen.count("SM_ItAm_Arrow_Broken_B@")) << all;
    EXPECT_TRUE(seen.count("SM_itAm_Arrow_02@StringSocket")) << "nocked while A aimed: " << all;
    const std::string log = read_text(home_b / "VekMultiplayer" / "runtime" / "equipment-presentation.log");
    EXPECT_NE(log.find("stage=remote-ranged-weapon-published player=1"), std::string::npos) << log;

    // The draw moves the bow from the back to the hand at 0.871 s of the draw (a frame of slack
    // either side).
    const std::vector<DrawFrame> draw = bow_during_draw(cache_b.dumps());
    std::string frames;
    for (const DrawFrame& f : draw) frames += std::to_string(f.clock) + "@" + f.socket + " ";
    int on_back = 0, in_hand_after = 0;
    for (const DrawFrame& f : draw) {
        if (f.clock < 0.8) {
            EXPECT_EQ(f.socket, "weapon_hold_back_down_Bow") << "before the hand switch: " << frames;
            ++on_back;
        } else if (f.clock > 0.95) {
            EXPECT_EQ(f.socket, "hand_socket_l") << "after the hand switch: " << frames;
            ++in_hand_after;
        }
    }
    EXPECT_GT(on_back, 0) << frames << "\n" << log;
    EXPECT_GT(in_hand_after, 0) << frames;
}

}  // namespace
