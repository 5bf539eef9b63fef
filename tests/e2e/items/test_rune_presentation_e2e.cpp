// The rune and the persistent light of a remote player through the real programs: vekmp-devserver
// and players A and B in vek-sim-game. A takes the fire bolt rune in hand and charges a bolt: B
// shows the rune on A's proxy (in the right hand, floating while the bolt charges). A then casts
// the light spell: B shows its orb and point light on A's proxy.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

struct Seen {
    bool rune = false, rune_shown = false, light = false;
};

// What B's dumps show of A's rune actor and of a point light attached to a proxy.
Seen scan_dumps(const std::vector<WorldDump>& dumps) {
    Seen seen;
    for (const WorldDump& dump : dumps) {
        for (const auto& actor : dump.actors) {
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
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path dumps_b = session.dumps("b");
    DumpCache cache_b(dumps_b);
    const fs::path home_b = session.home("Bob");
    // A holds the fire bolt rune, charges for a while and lets go; later A casts the light spell.
    // Both games hold (A before its cast, B before its dumps) until the test lets them go together.
    const fs::path go = session.root.path / "go", ready_a = session.root.path / "ready-a.json",
                   ready_b = session.root.path / "ready-b.json";
    auto a = session.start("Alice", {"--seconds", "40", "--script-text",
                                    "420 teleport 0 0 90;421 yaw 0;" + hold_before(480, ready_a, go) +
                                        "480 cast 2 1;880 cast 2 0;1180 cast 1 1;1280 cast 1 0;"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "40", "--script-text",
                                  "420 teleport 300 600 90;" + hold_before(480, ready_b, go) + dump_script(dumps_b, 480, 2400, 10)},
                           {"-qavoDebugWrites=1", "-qavoMagicDebug=1"});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(wait_for([&] { return fs::exists(ready_a) && fs::exists(ready_b); }, 120000));
    write_text(go, "go");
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
    ASSERT_TRUE(wait_for([&] { return scan_dumps(cache_b.dumps()).light; }, 20000));
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
    // B's last magic dump, long after the charge ended, still counts the charge effects it
    // activated on A's proxy for the cast: counters, not the effects' state at the time.
    const auto dump = nlohmann::json::parse(read_text(home_b / "VekMultiplayer" / "runtime" / "native-magic-debug.json"), nullptr, false);
    ASSERT_TRUE(dump.is_object());
    const nlohmann::json& charge = dump["remoteChargeVisual"];
    EXPECT_GE(charge.value("activations", 0), 1) << charge.dump();
    EXPECT_GE(charge.value("bodyActivations", 0), 1) << charge.dump();
    EXPECT_GE(charge.value("runeTrailActivations", 0), 1) << charge.dump();
    EXPECT_GE(charge.value("keepAliveCalls", 0), 1) << "the once-a-second re-activations" << charge.dump();

    const std::vector<std::string> log_b = main_log(home_b);
    EXPECT_GT(count_of(log_b, "runeVisual=returned-to-weapon-r-socket"), 0u) << "the rune came back to the hand at the release";
    const Seen seen = scan_dumps(cache_b.dumps());
    EXPECT_TRUE(seen.rune) << "B made A's rune visual";
    EXPECT_TRUE(seen.rune_shown) << "and showed it";
    EXPECT_TRUE(seen.light) << "the light spell's point light on A's proxy";
}

}  // namespace
