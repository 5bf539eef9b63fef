// What a remote player carries, through the real programs: vekmp-devserver and players A and B
// in vek-sim-game. A equips and draws a sword and swings it, sheathes it and drinks a potion, then
// takes a bow (aiming with it), then a torch; with the torch burning the server holds A's
// snapshots back until B's stream of A goes stale, then relays them again. B's dumps
// show A's proxy with each item at its socket and never two of them in its hands at once, the
// torch's fire above the torch, the potion in its left hand while A drinks, and the proxy's
// items hidden with the proxy; B's play log has the swing sounds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

// One dump of B, as far as A's proxy and the torch fire go.
struct Sample {
    int frame = 0;
    bool proxy_hidden = false;
    std::set<std::string> shown;  // "<asset>@<socket>" of the proxy's visible attached components
    bool fire_lit = false;        // a torch fire actor shown, its fire visible
    double fire_z = 0;            // the fire's offset above its parent
};

Sample sample_of(const WorldDump& dump) {
    Sample s;
    s.frame = dump.frame;
    for (const auto& actor : dump.actors) {
        const std::string cls = actor.value("class", "");
        if (cls == "/Script/Engine.Character" && actor["attached"].is_array()) {
            s.proxy_hidden = actor.value("hidden", false);
            for (const auto& c : actor["attached"])
                if (c.value("visible", false) && c["asset"].is_string()) s.shown.insert(asset_name(c["asset"]) + "@" + c.value("socket", ""));
        }
        if (cls.find("TorchFire_Actor_C") != std::string::npos && !actor.value("hidden", true) && actor["attached"].is_array()) {
            for (const auto& c : actor["attached"]) {
                if (c.value("visible", false) && asset_name(c["asset"]) == "P_TorchFire") {
                    s.fire_lit = true;
                    s.fire_z = actor["location"][2].get<double>();
                }
            }
        }
    }
    return s;
}

std::vector<Sample> samples(const std::vector<WorldDump>& dumps) {
    std::vector<Sample> out;
    for (const WorldDump& dump : dumps) out.push_back(sample_of(dump));
    return out;
}

// The torch burned, the proxy was hidden after it, and a later dump shows it burning in sight again.
bool relit(const std::vector<Sample>& all) {
    bool lit = false, hidden = false;
    for (const Sample& s : all) {
        lit = lit || s.fire_lit;
        hidden = hidden || (lit && s.proxy_hidden);
        if (hidden && s.fire_lit && !s.proxy_hidden) return true;
    }
    return false;
}

bool has(const Sample& s, const std::string& item) { return s.shown.count(item) != 0; }

TEST(CarriedItemsE2E, SwordBowAndBurningTorchOfAOnItsProxyAndThePotionInItsHand) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path dumps_b = session.dumps("b");
    const fs::path home_b = session.home("Bob");
    // A holds before its sword until B's dumps show A's proxy: a B that starts or runs late would
    // otherwise miss the sword in the hand, which A holds for 7 s of its own game.
    const fs::path go = session.root.path / "go", ready_a = session.root.path / "ready-a.json";
    const std::string a_script =
        "420 teleport 0 0 90;421 yaw 0;" + hold_before(480, ready_a, go) +
        "480 equip 1;540 draw;700 attack;820 attack;960 sheathe;1000 give 22 1;1040 eat 22;"
        "1200 equip 0;1210 equip 7;1260 draw;1320 aim 1;1440 aim 0;1500 sheathe;"
        "1600 equip 0;1610 equip 5;1660 draw;3200 sheathe;";
    auto a = session.start("Alice", {"--seconds", "75", "--script-text", a_script});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "75", "--script-text", "420 teleport 300 0 90;" + dump_script(dumps_b, 480, 4500, 6)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    DumpCache early_b(dumps_b);
    ASSERT_TRUE(wait_for(
        [&] {
            pause_ms(100);
            if (!fs::exists(ready_a)) return false;
            const auto& dumps = early_b.dumps();
            return std::any_of(dumps.begin(), dumps.end(), [](const WorldDump& d) {
                return std::any_of(d.actors.begin(), d.actors.end(),
                                   [](const json& actor) { return actor.value("class", "") == "/Script/Engine.Character"; });
            });
        },
        120000))
        << "A held before its sword and its proxy in B's dumps\n" << session.server.output();
    write_text(go, "go");
    // The torch burns on B's proxy of A: A's snapshots are held back until the proxy is hidden.
    const fs::path equipment = home_b / "VekMultiplayer" / "runtime" / "equipment-presentation.log";
    // A lights it 20 s of its game after the hold; B's dumps give the games' pace.
    ASSERT_TRUE(wait_for_frames(early_b, 60 * 60, [&] { return read_text(equipment).find("stage=torch-fire-active player=1") != std::string::npos; }))
        << read_text(equipment);
    DumpCache latest_b(dumps_b, monotonic_ms() - 2000);  // B's dumps of the burning torch on
    ASSERT_EQ(session.control("hold-snapshots 1 1"), "ok");
    const bool went_stale = wait_for(
        [&] { return read_text(equipment).find("stage=remote-items-hidden-with-proxy player=1") != std::string::npos; }, 30000);
    pause_ms(2000);
    ASSERT_EQ(session.control("hold-snapshots 1 0"), "ok");
    EXPECT_TRUE(went_stale) << read_text(equipment);
    // Until B's dumps show the torch burning again, the last state checked below.
    ASSERT_TRUE(wait_for(
        [&] {
            pause_ms(100);
            return relit(samples(latest_b.dumps()));
        },
        180000))
        << session.server.output();
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
    const std::string out_b = b->output();

    const std::string equipment_log = read_text(home_b / "VekMultiplayer" / "runtime" / "equipment-presentation.log");
    const std::vector<Sample> all = samples(world_dumps(dumps_b));
    std::string trace;
    for (const Sample& s : all) {
        trace += std::to_string(s.frame) + (s.proxy_hidden ? " hidden" : "") + (s.fire_lit ? " fire" : "") + ":";
        for (const std::string& item : s.shown) trace += " " + item;
        trace += "\n";
    }
    const auto seen = [&](const std::string& item) {
        return std::any_of(all.begin(), all.end(), [&](const Sample& s) { return !s.proxy_hidden && has(s, item); });
    };
    // Each item at its socket.
    EXPECT_TRUE(seen("SM_ItMw_1H_Sword_01@sword_holder_02Socket")) << trace;
    EXPECT_TRUE(seen("SM_ItMw_1H_Sword_01@weapon_rSocket")) << trace;
    EXPECT_TRUE(seen("SK_ItRw_Bow_Small_01@hand_socket_l")) << trace;
    EXPECT_TRUE(seen("SM_itAm_Arrow_02@StringSocket")) << "the bow's string holds an arrow while A aims\n" << trace;
    EXPECT_TRUE(seen("SM_ItLs_Torchburned@weapon_rSocket")) << trace;
    // Never two of them in the hands, never the torch holstered, and the fire only on the torch
    // (checked until the stream of A went stale: the state a stream that comes back replays first
    // is the ranged presentation's).
    const auto first_hidden = std::find_if(all.begin(), all.end(), [](const Sample& s) { return s.proxy_hidden; });
    for (const Sample& s : std::vector<Sample>(all.begin(), first_hidden)) {
        const int held = has(s, "SM_ItMw_1H_Sword_01@weapon_rSocket") + has(s, "SK_ItRw_Bow_Small_01@hand_socket_l") +
                         has(s, "SM_ItLs_Torchburned@weapon_rSocket");
        EXPECT_LE(held, 1) << s.frame << "\n" << trace;
        EXPECT_FALSE(has(s, "SM_ItLs_Torchburned@sword_holder_02Socket")) << s.frame;
        if (s.fire_lit) {
            EXPECT_TRUE(has(s, "SM_ItLs_Torchburned@weapon_rSocket") && !s.proxy_hidden) << s.frame << "\n" << trace;
        }
    }
    // The torch burns 52.6 units above its mesh.
    const auto lit = std::find_if(all.begin(), all.end(), [](const Sample& s) { return s.fire_lit; });
    ASSERT_NE(lit, all.end()) << trace << equipment_log;
    EXPECT_NEAR(lit->fire_z, 52.5996, 0.01);
    EXPECT_NE(equipment_log.find("stage=torch-fire-active player=1 class=TorchFire_Actor_C relativeZ=52.5996"), std::string::npos)
        << equipment_log;
    // B's stream of A went stale with the torch burning: the proxy is hidden and the fire with it.
    const auto hidden = std::find_if(lit, all.end(), [](const Sample& s) { return s.proxy_hidden; });
    ASSERT_NE(hidden, all.end()) << trace;
    EXPECT_FALSE(hidden->fire_lit) << trace;
    // Back in sight, it burns again.
    EXPECT_TRUE(std::any_of(hidden, all.end(), [](const Sample& s) { return s.fire_lit && !s.proxy_hidden; })) << trace;

    // The swings were heard at A's sword.
    EXPECT_NE(out_b.find("SFX_COMBAT_Melee_Swing_1HBlade"), std::string::npos) << "the swing sound";
    // The potion in A's proxy's left hand while A drinks.
    const bool potion = std::any_of(all.begin(), all.end(), [](const Sample& s) {
        return std::any_of(s.shown.begin(), s.shown.end(),
                           [](const std::string& item) { return item.find("Potion") != std::string::npos && item.find("@hand_socket_l") != std::string::npos; });
    });
    EXPECT_TRUE(potion) << trace << read_text(home_b / "VekMultiplayer" / "runtime" / "consumable-prop.log");
}

}  // namespace
