// Combat presentation through the real programs: vekmp-devserver and players A and B in
// vek-sim-game. A stands in front of B, draws a sword, hits B and sheathes it again. The
// devserver's hit result bleeds on both sides (A sees it on B's proxy, B on its own pawn, with the
// impact sound of A's sword); a block the server reports gives a spark and the block sound; B's
// proxy of A carries the sword at the hip, in the hand after the draw, at the hip again after the
// sheath, with the draw sound. The games print their effect spawns and sounds (the play log); the
// world dumps show the effect actors. A drinks a potion: B's proxy of A holds the potion in its
// left hand inside the drinking animation's window, and not after it.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/test_message.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;
using VekMP::MessageType;
using Msg = vektest::TestMessage;

constexpr const char* kSplash = "NS_BloodSplash_Low";
constexpr const char* kSpark = "P_Deflect_Metal";

// The "at=x,y,z" of play-log lines that contain `what`.
std::vector<std::array<double, 3>> places(const std::string& output, const std::string& what) {
    std::vector<std::array<double, 3>> out;
    for (const std::string& line : text_lines(output)) {
        if (line.find(what) == std::string::npos) continue;
        const std::size_t at = line.find(" at=");
        if (at == std::string::npos) continue;
        std::array<double, 3> p{};
        if (std::sscanf(line.c_str() + at + 4, "%lf,%lf,%lf", &p[0], &p[1], &p[2]) == 3) out.push_back(p);
    }
    return out;
}

bool near_xy(const std::array<double, 3>& p, double x, double y, double limit) { return std::hypot(p[0] - x, p[1] - y) <= limit; }

// Effect actors (Niagara systems spawned at a location) in a folder of world dumps.
std::vector<json> effect_actors(const fs::path& folder) {
    std::vector<json> out;
    for (const WorldDump& dump : world_dumps(folder))
        for (const auto& actor : dump.actors)
            if (actor.value("class", "") == "/Script/Niagara.NiagaraActor") out.push_back(actor);
    return out;
}

// The held items of the proxies in a game's world dumps, by dump frame: asset, socket, visible.
struct HeldSample {
    int frame = 0;
    std::string asset, socket;
    bool visible = false;
};
std::vector<HeldSample> held_items(const std::vector<WorldDump>& dumps, const std::string& asset_part) {
    std::vector<HeldSample> out;
    for (const WorldDump& dump : dumps) {
        for (const auto& actor : dump.actors) {
            if (actor.value("class", "") != "/Script/Engine.Character" || !actor["attached"].is_array()) continue;
            for (const auto& c : actor["attached"]) {
                if (!c["asset"].is_string() || c["asset"].get<std::string>().find(asset_part) == std::string::npos) continue;
                out.push_back({dump.frame, c["asset"], c.value("socket", ""), c.value("visible", false)});
            }
        }
    }
    return out;
}

TEST(CombatPresentationE2E, HitBlockAndTheSwordOfAOnBsProxy) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path dumps_a = session.dumps("a"), dumps_b = session.dumps("b");
    // B stands at the origin; A stands 150 cm in front of it facing it, equips and draws a sword
    // (frame 540), swings (frame 780) and sheathes it (frame 1200).
    const std::string a_script = "420 teleport -150 0 90;421 yaw 0;480 equip 1;540 draw;780 attack;1200 sheathe;";
    const std::string b_script = "420 teleport 0 0 90;421 yaw 180;";
    const fs::path home_b = session.home("Bob");
    auto a = session.start("Alice", {"--seconds", "45", "--script-text", a_script + dump_script(dumps_a, 480, 2700, 15)});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "45", "--script-text", b_script + dump_script(dumps_b, 480, 2700, 15)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));

    // The hit: blood on both sides, B's with the impact sound of a one-handed blade.
    ASSERT_TRUE(wait_for([&] { return a->output().find(kSplash) != std::string::npos &&
                                      b->output().find(kSplash) != std::string::npos; }, 60000))
        << "A:\n" << a->output() << "\nB:\n" << b->output() << "\nserver:\n" << session.server.output();
    ASSERT_TRUE(wait_for([&] { return b->output().find("SFX_PHYSICS_Impacts_Melee_1HBlade") != std::string::npos; }, 10000))
        << b->output();
    // A block reported by the server to both: a spark and the block sound on the blocking side.
    Msg block(MessageType::HitResult, 78);
    block.put(7, std::uint32_t{1}).put(11, std::uint32_t{2}).put(15, std::uint32_t{900}).put(19, std::uint32_t{901});
    block.put(31, std::uint8_t{6}).put(48, std::uint8_t{2});
    block.put(54, 0.0f).put(58, 0.0f).put(62, 100.0f);
    ASSERT_EQ(session.control("send 1 " + block.hex()), "ok");
    ASSERT_EQ(session.control("send 2 " + block.hex()), "ok");
    ASSERT_TRUE(wait_for([&] { return a->output().find(kSpark) != std::string::npos &&
                                      b->output().find(kSpark) != std::string::npos &&
                                      b->output().find("SFX_PHYSICS_Impacts_T_2HBlade_BladeMetal") != std::string::npos; }, 15000))
        << "A:\n" << a->output() << "\nB:\n" << b->output();
    // The same block again shows no second spark.
    ASSERT_EQ(session.control("send 2 " + block.hex()), "ok");

    // The sheath ends the run's scripted part; wait for its transition on B.
    const fs::path equipment_b = home_b / "VekMultiplayer" / "runtime" / "equipment-presentation.log";
    ASSERT_TRUE(wait_for([&] { return fs::exists(dumps_b / "1500.json"); }, 120000));
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
    const std::string out_a = a->output(), out_b = b->output();

    // Where things happened: B stands at the origin, A's view of B is its proxy there too.
    for (const auto& p : places(out_b, kSplash)) EXPECT_TRUE(near_xy(p, 0, 0, 60)) << p[0] << "," << p[1];
    for (const auto& p : places(out_a, kSplash)) EXPECT_TRUE(near_xy(p, 0, 0, 60)) << p[0] << "," << p[1];
    ASSERT_FALSE(places(out_b, "SFX_PHYSICS_Impacts_Melee_1HBlade").empty());
    EXPECT_TRUE(near_xy(places(out_b, "SFX_PHYSICS_Impacts_Melee_1HBlade")[0], 0, 0, 60));
    EXPECT_NE(out_b.find("blood registered"), std::string::npos) << "B's own blood component took the hit";
    const std::string blood_b = read_text(home_b / "VekMultiplayer" / "runtime" / "combat-presentation.log");
    EXPECT_NE(blood_b.find(" event=hit-blood-started attacker=1 target=2 request="), std::string::npos) << blood_b;
    EXPECT_EQ(places(out_b, kSpark).size(), 1u) << "one spark per block";
    // The dumps show the effect actors at B.
    for (const fs::path& folder : {dumps_a, dumps_b}) {
        const std::vector<json> effects = effect_actors(folder);
        EXPECT_FALSE(effects.empty()) << folder;
        for (const json& effect : effects)
            EXPECT_TRUE(near_xy({effect["location"][0], effect["location"][1], effect["location"][2]}, 0, 0, 60)) << effect.dump();
    }

    // B's proxy of A in B's world dumps: the sword at the hip, then in the hand, then at the hip again.
    std::vector<std::string> sockets;
    for (const HeldSample& sword : held_items(world_dumps(dumps_b), "SM_ItMw_1H")) {
        if (!sword.visible) continue;
        if (sockets.empty() || sockets.back() != sword.socket) sockets.push_back(sword.socket);
    }
    const std::vector<std::string> expected{"sword_holder_02Socket", "weapon_rSocket", "sword_holder_02Socket"};
    EXPECT_EQ(sockets, expected) << read_text(equipment_b);
    EXPECT_NE(out_b.find("SFX_COMBAT_Melee_Draw_1HBlade"), std::string::npos) << "the draw sound at A's sword";
    EXPECT_NE(out_b.find("SFX_COMBAT_Melee_Undraw_1HBlade"), std::string::npos) << "the sheath sound";
}

// A's potion shows in its proxy's hand at B only while the drinking animation plays.
TEST(CombatPresentationE2E, APotionInTheHandOfAsProxyWhileADrinks) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path dumps_b = session.dumps("b");
    const fs::path home_b = session.home("Bob");
    // The games run, and B dumps, long enough for a loaded machine; the case ends them once it has
    // seen the potion.
    auto a = session.start("Alice", {"--seconds", "120", "--script-text", "420 teleport -150 0 90;"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "120", "--script-text", "420 teleport 0 0 90;" + dump_script(dumps_b, 300, 60 * 115, 6)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(session.knows("Bob", 1));
    ASSERT_TRUE(wait_for([&] { return fs::exists(dumps_b / "600.json"); }, 90000));

    // A drinks a health potion (its action as A's own message through the devserver).
    constexpr std::uint32_t kHealthPotion = 0xec055a18u;  // "itfo_potion_health_01"
    Msg drink(MessageType::Action, 92);
    drink.put(11, std::uint32_t{3001}).put(31, std::uint32_t{2167}).put(35, std::uint8_t{9}).put(36, std::uint8_t{20});
    drink.put(40, std::uint8_t{5}).put(43, kHealthPotion).put(51, std::uint32_t{3});
    ASSERT_EQ(session.control("inject 1 " + drink.hex()), "ok") << session.server.output();
    const fs::path prop_log = home_b / "VekMultiplayer" / "runtime" / "consumable-prop.log";
    // B shows and hides the potion on its own frames: the waits are in them.
    DumpCache cache_b(dumps_b);
    ASSERT_TRUE(wait_for_frames(cache_b, 60 * 20, [&] { return read_text(prop_log).find("event=prop-hidden") != std::string::npos; }))
        << read_text(prop_log);
    Msg done = drink;
    done.put(36, std::uint8_t{21});
    ASSERT_EQ(session.control("inject 1 " + done.hex()), "ok") << session.server.output();
    // Until B's dumps show the potion shown and then put away.
    const auto put_away = [&] {
        bool shown = false;
        for (const HeldSample& s : held_items(cache_b.dumps(), "Potion")) {
            if (shown && !s.visible) return true;
            shown = shown || s.visible;
        }
        return false;
    };
    wait_for_frames(cache_b, 60 * 5, put_away);
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));

    // The potion's own mesh in the left hand, shown during the use, then hidden and removed.
    const std::vector<HeldSample> held = held_items(cache_b.dumps(), "Potion");
    ASSERT_FALSE(held.empty()) << read_text(prop_log);
    bool shown = false, hidden_after = false;
    for (const HeldSample& s : held) {
        EXPECT_NE(s.asset.find("SM_ItFo_Potion_Health_01_Visual"), std::string::npos) << s.asset;
        EXPECT_EQ(s.socket, "hand_socket_l");
        if (s.visible) shown = true;
        if (shown && !s.visible) hidden_after = true;
    }
    EXPECT_TRUE(shown) << "the potion is seen in the hand";
    EXPECT_TRUE(hidden_after) << "and put away when the drinking ends";
    const std::string log = read_text(prop_log);
    EXPECT_NE(log.find("event=prop-rebind interaction=5 visual=3 presentationItemId=" + std::to_string(kHealthPotion) +
                       " familyFallback=0 socket=hand_socket_l"), std::string::npos) << log;
    EXPECT_NE(log.find("event=prop-visible interaction=5"), std::string::npos) << log;
    // Shown once the drinking animation plays, inside its window (0.4 to 1.65 s of a potion): not
    // at the action's arrival, to be hidden when the animation starts and shown again.
    const auto tick_of = [&log](const std::string& event) -> long long {
        const std::size_t at = log.find(event);
        if (at == std::string::npos) return -1;
        const std::size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
        return log.compare(line, 7, "tickMs=") == 0 ? std::stoll(log.substr(line + 7)) : -1;
    };
    const long long visible = tick_of("event=prop-visible"), hidden = tick_of("event=prop-hidden");
    ASSERT_GE(visible, 0) << log;
    EXPECT_GE(hidden - visible, 1000) << "one showing for the window, not a flicker\n" << log;
}

}  // namespace
