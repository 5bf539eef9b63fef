// Spell projectiles, impacts and ice block pieces through the real programs: vekmp-devserver and
// players A and B in vek-sim-game. A casts a fire bolt along +x: the devserver announces the
// projectile to both; B shows it as an effect flying from A along A's aim, and both show the
// impact where A's own projectile ended (A's world impact request, answered for everyone). A's
// own game shows no second projectile of its own cast. An ice block impact of A's cast on the
// world reaches B: B's world gets a visual-only ice block piece there, for seven seconds. A shoots
// an arrow: B sees it fly from A along A's aim with its trail behind it and stop at the wall where the
// server's impact puts it; a second arrow still in flight when A leaves goes with A.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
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

struct Sample {
    int frame = 0;
    double x = 0, y = 0, z = 0;
    double written_s = 0;  // the dump file's write time: wall time, whatever the frame rate
};

// Actors of world dumps whose class or root asset contains `what`, by dump frame. `last_parsed`
// gets the latest frame whose dump was read whole.
std::vector<Sample> actors_in_dumps(const std::vector<WorldDump>& dumps, const std::string& what, int* last_parsed = nullptr) {
    std::vector<Sample> out;
    for (const WorldDump& dump : dumps) {
        if (last_parsed != nullptr) *last_parsed = std::max(*last_parsed, dump.frame);
        for (const auto& actor : dump.actors) {
            const std::string cls = actor.value("class", "");
            const std::string asset = actor["asset"].is_string() ? actor["asset"].get<std::string>() : "";
            if (cls.find(what) == std::string::npos && asset.find(what) == std::string::npos) continue;
            out.push_back({dump.frame, actor["location"][0], actor["location"][1], actor["location"][2], dump.at_ms / 1000.0});
        }
    }
    return out;
}

// B's dumps: held before frame 480 until A gets to its cast or shot (held for the same file), then
// one a frame for 300 frames (a bolt or an arrow flies for less than a second), then one every 3
// frames.
std::string close_dumps(const fs::path& dumps, const fs::path& ready, const fs::path& go) {
    return hold_before(480, ready, go) + dump_script(dumps, 480, 779, 1) + dump_script(dumps, 780, 3600, 3);
}

TEST(MagicPresentationE2E, AFireBoltFliesAndHitsAndAnIceBlockPieceStaysOnTheWorld) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path dumps_b = session.dumps("b");
    DumpCache cache_b(dumps_b);
    const fs::path home_a = session.home("Alice"), home_b = session.home("Bob");
    // A stands at the origin facing +x and casts a fire bolt; B watches from the side.
    const fs::path go = session.root.path / "go", ready_a = session.root.path / "ready-a.json",
                   ready_b = session.root.path / "ready-b.json";
    auto a = session.start("Alice", {"--seconds", "90", "--script-text",
                                     "420 teleport 0 0 90;421 yaw 0;" + hold_before(480, ready_a, go) + "480 cast 2 1;520 cast 2 0;"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "90", "--script-text", "420 teleport 300 600 90;" + close_dumps(dumps_b, ready_b, go)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(session.knows("Bob", 1));
    ASSERT_TRUE(wait_for([&] { return fs::exists(ready_a) && fs::exists(ready_b); }, 120000));
    write_text(go, "go");
    ASSERT_TRUE(wait_for([&] { return fs::exists(dumps_b / "600.json"); }, 90000));
    ASSERT_TRUE(session.server.saw("world-impact player=1", 20000)) << session.server.output();
    ASSERT_TRUE(wait_for([&] { return b->output().find("P_Firebolt_Impact") != std::string::npos &&
                                      a->output().find("P_Firebolt_Impact") != std::string::npos; }, 15000))
        << "A:\n" << a->output() << "\nB:\n" << b->output();

    // An ice block of A's cast struck the world: B keeps a piece there.
    Msg ice(MessageType::SpellImpact, 73);
    ice.put(7, std::uint32_t{777}).put(11, std::uint32_t{1}).put(19, std::uint32_t{55}).put(31, std::uint16_t{11});
    ice.put(34, std::uint8_t{2}).put(37, 500.0f).put(41, -200.0f).put(45, 0.0f).put(57, 1.0f).put(61, 0.0f);
    ASSERT_EQ(session.control("send 2 " + ice.hex()), "ok") << session.server.output();
    // Until a dump of B after the piece's last one shows it gone (B's frame rate may be anything).
    // One pass over the folder gives both, so a dump written during the pass cannot cut it short.
    EXPECT_TRUE(wait_for(
        [&] {
            int last_parsed = 0;
            const std::vector<Sample> pieces = actors_in_dumps(cache_b.dumps(), "BP_IceBlockPiece", &last_parsed);
            return !pieces.empty() && last_parsed > pieces.back().frame + 30;
        },
        40000));
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
    const std::string out_a = a->output(), out_b = b->output();

    // B: the fire bolt flew from A (near the origin) along +x, on A's line.
    const std::vector<Sample> bolt = actors_in_dumps(cache_b.dumps(), "P_Firebolt_ProjectileBall_NEW");
    ASSERT_GE(bolt.size(), 2u) << out_b;
    EXPECT_LT(std::hypot(bolt.front().x, bolt.front().y), 250.0) << bolt.front().x << "," << bolt.front().y;
    EXPECT_GT(bolt.back().x, bolt.front().x + 100.0) << "it moved along A's aim";
    for (const Sample& s : bolt) EXPECT_LT(std::fabs(s.y), 60.0) << s.frame << ": " << s.y;
    // A's own game shows its own projectile and not the mod's.
    EXPECT_EQ(out_a.find("system=/Game/Assets/VFX/Particles/Magic/P_Firebolt_ProjectileBall_NEW"), std::string::npos) << out_a;
    // Both show the impact at the same place, in front of A.
    const auto impact_at = [](const std::string& out) {
        const std::size_t line = out.find("P_Firebolt_Impact");
        const std::size_t at = out.find(" at=", line);
        double p[3] = {0, 0, 0};
        if (line != std::string::npos && at != std::string::npos) std::sscanf(out.c_str() + at + 4, "%lf,%lf,%lf", &p[0], &p[1], &p[2]);
        return std::array<double, 3>{p[0], p[1], p[2]};
    };
    const auto ia = impact_at(out_a), ib = impact_at(out_b);
    EXPECT_GT(ia[0], 300.0) << "where A's bolt ended";
    EXPECT_NEAR(ia[0], ib[0], 1.0);
    EXPECT_NEAR(ia[1], ib[1], 1.0);

    // B: the ice block piece at the impact, gone seven seconds later.
    const std::vector<Sample> pieces = actors_in_dumps(cache_b.dumps(), "BP_IceBlockPiece");
    ASSERT_FALSE(pieces.empty()) << out_b;
    EXPECT_NEAR(pieces.front().x, 500.0, 1.0);
    EXPECT_NEAR(pieces.front().y, -200.0, 1.0);
    const double span = pieces.back().written_s - pieces.front().written_s;
    std::string seen;  // the piece's dumps, for a failure message
    for (const Sample& piece : pieces)
        seen += std::to_string(piece.frame) + " " + std::to_string(piece.written_s - pieces.front().written_s) + "\n";
    EXPECT_GT(span, 6.0) << "kept about seven seconds\n" << seen << out_b;
    EXPECT_LT(span, 8.5) << "and then removed";
}

// The assets A's proxy shows in B's dumps (its montage, or its single-node instance's asset), by
// dump frame.
std::vector<std::pair<int, std::string>> proxy_assets(const std::vector<WorldDump>& dumps) {
    std::vector<std::pair<int, std::string>> out;
    for (const WorldDump& dump : dumps)
        for (const auto& actor : dump.actors) {
            if (actor.value("class", "") != "/Script/Engine.Character" || !actor["mesh"].is_object()) continue;
            const json& mesh = actor["mesh"];
            std::string shown;
            if (mesh["montage"].is_object() && mesh["montage"]["asset"].is_string()) shown = mesh["montage"]["asset"];
            if (mesh["animInstance"].is_object() && mesh["animInstance"]["variables"].is_object()) {
                const json& vars = mesh["animInstance"]["variables"];
                if (vars.contains("CurrentAsset") && vars["CurrentAsset"].is_string()) shown += " " + vars["CurrentAsset"].get<std::string>();
            }
            out.emplace_back(dump.frame, shown);
        }
    return out;
}

// A's fire ball charge reaches B while A's proxy there plays a hit reaction, so B cannot show it
// then: B's spell pass shows it once the reaction has ended, from the state it holds.
TEST(MagicPresentationE2E, ACastHeldBackByAHitReactionShowsOnceTheReactionEnds) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path dumps_b = session.dumps("b");
    auto a = session.start("Alice", {"--seconds", "90", "--script-text", "420 teleport 0 0 90;421 yaw 0;"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "90", "--script-text", "420 teleport 300 0 90;" + dump_script(dumps_b, 300, 60 * 85, 6)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(session.knows("Bob", 1));
    DumpCache cache_b(dumps_b);
    ASSERT_TRUE(wait_for_frames(cache_b, 60 * 30, [&] { return !proxy_assets(cache_b.dumps()).empty(); }));
    // The first of B's dumps that shows it, or -1.
    const auto shows = [&](const std::string& what) {
        for (const auto& [frame, asset] : proxy_assets(cache_b.dumps()))
            if (asset.find(what) != std::string::npos) return frame;
        return -1;
    };
    // B hits A (a plain reaction), and A's charge of a fire ball arrives at once.
    Msg hit(MessageType::HitResult, 78);
    hit.put(7, std::uint32_t{2}).put(11, std::uint32_t{1}).put(15, std::uint32_t{9}).put(19, std::uint32_t{71});
    hit.put(31, std::uint8_t{1}).put(32, 5.0f).put(36, 80.0f).put(40, 100.0f).put(50, std::uint32_t{1600});
    Msg charge(MessageType::SpellCastState, 96);
    charge.put(7, std::uint32_t{1}).put(11, std::uint32_t{6}).put(35, std::uint16_t{5}).put(37, std::uint8_t{3}).put(38, std::uint8_t{1});
    charge.put(41, std::uint8_t{1});
    ASSERT_EQ(session.control("send 2 " + hit.hex()), "ok") << session.server.output();
    ASSERT_EQ(session.control("send 2 " + charge.hex()), "ok") << session.server.output();
    const bool cast = wait_for_frames(cache_b, 60 * 20, [&] { return shows("A_Man_Fireball_Cast_Montage") >= 0; });
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
    std::string seen;
    for (const auto& [frame, asset] : proxy_assets(cache_b.dumps())) seen += std::to_string(frame) + " " + asset + "\n";
    ASSERT_TRUE(cast) << seen;
    const int reaction = shows("Hit");
    ASSERT_GE(reaction, 0) << "the reaction played first\n" << seen;
    EXPECT_LT(reaction, shows("A_Man_Fireball_Cast_Montage")) << seen;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A casts an ice bolt: B's bolt carries the spell's loop sound and its impact plays the impact
// sound on the impact effect, once per projectile: a second impact of the same projectile shows
// its effect again without a second sound.
TEST(MagicPresentationE2E, AnIceBoltOfASoundsInFlightAndOnceAtItsImpact) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path go = session.root.path / "go", ready_a = session.root.path / "ready-a.json",
                   ready_b = session.root.path / "ready-b.json";
    auto a = session.start("Alice", {"--seconds", "60", "--script-text",
                                     "420 teleport 0 0 90;421 yaw 0;" + hold_before(480, ready_a, go) + "480 cast 7 1;520 cast 7 0;"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "60", "--script-text", "420 teleport 300 600 90;" + hold_before(480, ready_b, go)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(session.knows("Bob", 1));
    ASSERT_TRUE(wait_for([&] { return fs::exists(ready_a) && fs::exists(ready_b); }, 120000));
    write_text(go, "go");
    const std::string loop = "sound played event=/Game/FMOD/Events/SFX/Magic/Spells/Icebolt/SFX_Magic_IceBolt_Projectile_Loop_01";
    const std::string impact_sound = "sound played event=/Game/FMOD/Events/SFX/Magic/Spells/Icebolt/SFX_Magic_IceBolt_Impact_01";
    const std::string impact_effect = "effect spawned system=/Game/Assets/VFX/Particles/Magic/Icebolt/P_Icebolt_Impact";
    ASSERT_TRUE(session.server.saw("world-impact player=1", 30000)) << session.server.output();
    ASSERT_TRUE(wait_for([&] { return b->output().find(impact_sound) != std::string::npos; }, 15000)) << b->output();

    // The server reports the same projectile's impact again.
    const std::string events = session.server.output();
    const std::size_t at = events.find("world-impact player=1 projectile=");
    const auto projectile = static_cast<std::uint32_t>(std::stoul(events.substr(at + std::string("world-impact player=1 projectile=").size())));
    Msg again(MessageType::SpellImpact, 73);
    again.put(7, projectile).put(11, std::uint32_t{1}).put(31, std::uint16_t{7}).put(34, std::uint8_t{2});
    again.put(37, 400.0f).put(41, 0.0f).put(45, 90.0f);
    ASSERT_EQ(session.control("send 2 " + again.hex()), "ok") << session.server.output();
    ASSERT_TRUE(wait_for([&] { return count_of(b->output(), impact_effect) >= 2; }, 15000)) << b->output();
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
    const std::string out_b = b->output();
    EXPECT_EQ(count_of(out_b, loop), 1u) << out_b;
    // The loop sound rides the bolt's effect: it plays where the bolt was spawned, near A.
    const std::size_t loop_line = out_b.find(loop);
    double p[3] = {1e9, 1e9, 1e9};
    std::sscanf(out_b.c_str() + out_b.find(" at=", loop_line) + 4, "%lf,%lf,%lf", &p[0], &p[1], &p[2]);
    EXPECT_LT(std::hypot(p[0], p[1]), 250.0) << out_b.substr(loop_line, 300);
    EXPECT_EQ(count_of(out_b, impact_sound), 1u) << out_b;
}

TEST(MagicPresentationE2E, AnArrowOfAFliesToTheWallAndTheNextLeavesWithA) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path dumps_b = session.dumps("b");
    DumpCache cache_b(dumps_b);
    const fs::path home_a = session.home("Alice"), home_b = session.home("Bob");
    // A faces +x with a bow and looses one arrow.
    const fs::path go = session.root.path / "go", ready_a = session.root.path / "ready-a.json",
                   ready_b = session.root.path / "ready-b.json";
    auto a = session.start("Alice", {"--seconds", "90", "--script-text",
                                     "420 teleport 0 0 90;421 yaw 0;480 equip 7;510 draw;580 aim 1;" + hold_before(680, ready_a, go) +
                                         "680 release;"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "90", "--script-text", "420 teleport 300 600 90;" + close_dumps(dumps_b, ready_b, go)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(wait_for([&] { return fs::exists(ready_a) && fs::exists(ready_b); }, 120000));
    write_text(go, "go");
    ASSERT_TRUE(session.server.saw("ranged-projectile player=1 projectile=", 40000)) << session.server.output();
    const std::string launched = session.server.output().substr(session.server.output().find("ranged-projectile player=1 projectile="));
    const std::uint32_t projectile = static_cast<std::uint32_t>(std::stoul(launched.substr(launched.find("projectile=") + 11)));
    // The arrow hits the wall 900 units ahead.
    pause_ms(250);
    Msg impact(MessageType::RangedImpact, 79);
    impact.put(7, projectile).put(11, std::uint32_t{1}).put(32, std::uint8_t{2});
    impact.put(43, 900.0f).put(47, 0.0f).put(51, 140.0f).put(55, 1.0f);
    ASSERT_EQ(session.control("send 2 " + impact.hex()), "ok") << session.server.output();
    pause_ms(3000);

    // A second, slow arrow that A's leaving takes with it long before its flight ends.
    Msg slow(MessageType::RangedProjectile, 87);
    slow.put(7, std::uint32_t{90001}).put(11, std::uint32_t{1}).put(15, std::uint32_t{77}).put(19, std::uint32_t{78});
    slow.put(31, std::uint8_t{7}).put(43, 0.0f).put(47, -400.0f).put(51, 150.0f).put(55, 50.0f).put(67, 0.0f).put(75, 10.0f);
    ASSERT_EQ(session.control("send 2 " + slow.hex()), "ok") << session.server.output();
    pause_ms(2000);
    EXPECT_TRUE(stop_clean({a.get()}));
    ASSERT_TRUE(session.server.saw("disconnect player=1", 20000)) << session.server.output();
    pause_ms(3000);
    EXPECT_TRUE(stop_clean({b.get()}));

    std::vector<Sample> arrows = actors_in_dumps(cache_b.dumps(), "SM_ItRw_Arrow");
    std::vector<Sample> first, second;
    for (const Sample& s : arrows) (s.y > -200 ? first : second).push_back(s);
    // The first flew along +x from A and stood at the wall (its tail 90 units before the impact).
    ASSERT_GE(first.size(), 2u) << b->output();
    EXPECT_LT(first.front().x, 400.0);
    for (const Sample& s : first) EXPECT_LT(std::fabs(s.y), 40.0) << s.frame;
    EXPECT_NEAR(first.back().x, 810.0, 5.0) << "the arrow's tail at the wall";
    EXPECT_LT(first.back().frame - first.front().frame, 60) << "gone soon after the impact";
    // The second: seen in flight, and not after A left.
    ASSERT_FALSE(second.empty()) << b->output();
    EXPECT_LT(second.back().x, 200.0) << "it never flew its ten seconds";

    // The trail rode with the first arrow, just behind its tail, and went with it.
    const std::vector<Sample> trails = actors_in_dumps(cache_b.dumps(), "P_ArrowTrail");
    std::size_t beside = 0;
    for (const Sample& t : trails) {
        for (const Sample& s : first)
            if (s.frame == t.frame && std::fabs(s.y - t.y) < 5.0 && std::fabs(s.x - t.x) < 5.0) ++beside;
    }
    EXPECT_GE(beside, 2u) << trails.size() << " trail samples";
    ASSERT_FALSE(trails.empty());
    EXPECT_LE(trails.back().frame, std::max(first.back().frame, second.back().frame) + 6) << "no trail outlives its arrow";
}

}  // namespace
