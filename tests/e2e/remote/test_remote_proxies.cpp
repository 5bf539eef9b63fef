// Remote proxies through the real programs: vekmp-devserver, player A and player B in
// vek-sim-game. A's driver walks and runs A's pawn along x; A's snapshots reach B through the
// devserver; B's world dumps show A's proxy on A's path (A's own dumps give the path), its
// animation values, a sword attack of A played on it, and its removal when A quits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

unsigned welcome_id(const fs::path& home) {
    const auto log = main_log(home);
    const std::size_t at = index_of(log, "ENet welcome player=");
    if (at == log.size()) return 0;
    return static_cast<unsigned>(std::strtoul(log[at].c_str() + log[at].find("player=") + 7, nullptr, 10));
}

// A's path: x(t) piecewise linear through A's dumped positions, by monotonic time.
struct PathPoint {
    double at_ms;
    double x;
};
double path_x(const std::vector<PathPoint>& path, double at_ms) {
    if (at_ms <= path.front().at_ms) return path.front().x;
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (at_ms <= path[i].at_ms) {
            const double f = (at_ms - path[i - 1].at_ms) / (path[i].at_ms - path[i - 1].at_ms);
            return path[i - 1].x + (path[i].x - path[i - 1].x) * f;
        }
    }
    return path.back().x;
}

struct Dump {
    int frame = 0;
    double at_monotonic_ms = 0;
    std::vector<json> proxies;  // actors of the class asked for
};

// A game's median time per frame between its dumps of frames first..last, in ms, and at least
// the 1/60 s its frames stand for.
double frame_period_ms(const std::vector<Dump>& dumps, int first, int last) {
    std::vector<double> periods;
    for (std::size_t i = 1; i < dumps.size(); ++i)
        if (dumps[i - 1].frame >= first && dumps[i].frame <= last && dumps[i].frame > dumps[i - 1].frame)
            periods.push_back((dumps[i].at_monotonic_ms - dumps[i - 1].at_monotonic_ms) / (dumps[i].frame - dumps[i - 1].frame));
    if (periods.empty()) return 1000.0 / 60;
    std::sort(periods.begin(), periods.end());
    return std::max(periods[periods.size() / 2], 1000.0 / 60);
}

std::vector<Dump> read_dumps(const fs::path& folder, const std::string& actor_class) {
    std::vector<Dump> dumps;
    for (const WorldDump& world : world_dumps(folder)) {
        Dump dump;
        dump.frame = world.frame;
        dump.at_monotonic_ms = world.at_ms;
        for (const auto& actor : world.actors)
            if (actor.value("class", "") == actor_class) dump.proxies.push_back(actor);
        dumps.push_back(std::move(dump));
    }
    return dumps;
}

class RemoteProxiesE2E : public ::testing::TestWithParam<const char*> {};

TEST_P(RemoteProxiesE2E, ProxyOfAFollowsItsPathInBsWorldAndGoesWhenAQuits) {
    TwoPlayers session({}, "correct horse");
    ASSERT_TRUE(session.ready());

    // A stands, walks at 150 cm/s for 120 frames (2 s at 60 Hz), runs at 400 cm/s for 120 frames and
    // stops, then equips and draws a sword and swings it; both dump their worlds every 5 frames
    // around the walk, then every 15. The two games hold before the walk until the test lets them
    // go together, so that B's close dumps cover A's walk whatever each game's start and frame rate.
    const fs::path dumps_a = session.dumps("a"), dumps_b = session.dumps("b");
    const fs::path go = session.root.path / "go-walk", ready_a = session.root.path / "ready-a.json",
                   ready_b = session.root.path / "ready-b.json";
    const auto dumps = [](const fs::path& folder) { return dump_script(folder, 480, 1195, 5) + dump_script(folder, 1200, 2400, 15); };
    const std::string walk = hold_before(600, ready_a, go) + "600 move 150 0 0;720 move 400 0 0;840 stop;870 equip 1;900 draw;960 attack;";
    const std::string hold_b = hold_before(480, ready_b, go);
    const fs::path home_a = session.home("Alice"), home_b = session.home("Bob");
    auto a = session.start("Alice", {"--seconds", "60", "--script-text", walk + dumps(dumps_a)});
    // B keeps the combat diagnostic dump.
    auto b = session.start("Bob", {"--seconds", "60", "--engine-version", GetParam(), "--script-text", hold_b + dumps(dumps_b)},
                           {"-qavoDebugWrites=1"});
    ASSERT_TRUE(wait_for([&] { return welcome_id(home_a) != 0 && welcome_id(home_b) != 0; }, 30000)) << session.server.output();
    const unsigned id_a = welcome_id(home_a);
    ASSERT_TRUE(session.knows("Bob", static_cast<int>(id_a)));
    ASSERT_TRUE(wait_for([&] { return fs::exists(ready_a) && fs::exists(ready_b); }, 90000));
    write_text(go, "go");
    // A's walk is over by frame 840, its attack starts at frame 960; four seconds more, then A
    // quits.
    // Waits for A's frames are in them: they end when A's game stops getting any.
    DumpCache cache_a(dumps_a, monotonic_ms());
    ASSERT_TRUE(wait_for_frames(cache_a, 945, [&] { return fs::exists(dumps_a / "945.json"); }));
    const double attack_at = monotonic_ms();
    // B's combat dump (rewritten at most once a second, by whichever path comes first) shows A's
    // record with the id of its latest action (the draw or the attack), or the attack while it plays.
    const fs::path combat_dump = home_b / "VekMultiplayer" / "runtime" / "native-combat-debug.json";
    bool dump_saw_action = false;
    const auto check_combat_dump = [&] {
        const json dump = json::parse(read_text(combat_dump), nullptr, false);
        if (dump.is_object() && dump["remote"].is_object() && dump["remote"].value("playerId", 0u) == id_a &&
            (dump["remote"].value("actionEventWatermark", 0u) != 0 || dump["remote"].value("actionType", "") == "Attack"))
            dump_saw_action = true;
    };
    ASSERT_TRUE(wait_for_frames(cache_a, 1200, [&] {
        check_combat_dump();
        return fs::exists(dumps_a / "1200.json");
    }));
    // A path that writes the dump with no remote player selected reports the primary record, and
    // the second's write goes to whichever path comes first: on a loaded machine a few seconds of
    // B's writes can all be such. A's record keeps the watermark while A stays, so the wait goes on
    // for up to ten seconds of B's frames.
    if (!dump_saw_action) {
        DumpCache cache_b(dumps_b, monotonic_ms());
        wait_for_frames(cache_b, 600, [&] {
            check_combat_dump();
            return dump_saw_action;
        });
    }
    EXPECT_TRUE(dump_saw_action) << read_text(combat_dump);
    DumpCache after_quit(dumps_b, monotonic_ms());
    a->kill(SIGTERM);
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(home_b), "remote player left registry player=" + std::to_string(id_a)) > 0; },
                         15000))
        << session.server.output();
    // Until B has dumped its world without A's proxy (B removes it on a later frame of its own).
    const auto proxy_gone = [&] {
        const std::vector<WorldDump>& dumps = after_quit.dumps();
        return !dumps.empty() && std::none_of(dumps.back().actors.begin(), dumps.back().actors.end(),
                                              [](const json& actor) { return actor.value("class", "") == "/Script/Engine.Character"; });
    };
    wait_for_frames(after_quit, 60 * 5, proxy_gone);
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));

    // A's path: its own pawn in its dumps.
    std::vector<PathPoint> path;
    double y = 0.0;  // A walks along x, from where it joined (placed apart from B when B joined first)
    const std::vector<Dump> own_a = read_dumps(dumps_a, "/Script/Vek.ThalozPlayerCharacter");
    for (const Dump& dump : own_a) {
        if (dump.proxies.size() != 1) continue;
        path.push_back({dump.at_monotonic_ms, dump.proxies[0]["location"][0]});
        y = dump.proxies[0]["location"][1];
    }
    ASSERT_GE(path.size(), 20u);
    const double final_x = path.back().x;
    double start = path.front().at_ms, stop = path.back().at_ms;
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i].x != path[i - 1].x && start == path.front().at_ms) start = path[i - 1].at_ms;
        if (path[i].x != path[i - 1].x) stop = path[i].at_ms;
    }
    // A's speeds by the clock, away from the changes of pace (x from 50 to 250 cm of the walk and
    // from 400 to 1000 cm of the run): a game starved on a loaded machine covers its 150 and 400
    // cm/s of game time more slowly, and B's proxy can only follow what arrives.
    const auto speed_between = [&](double from_x, double to_x) {
        const PathPoint *first = nullptr, *last = nullptr;
        for (const PathPoint& p : path)
            if (p.x - path.front().x >= from_x && p.x - path.front().x <= to_x) {
                if (first == nullptr) first = &p;
                last = &p;
            }
        return first != nullptr && last->at_ms > first->at_ms ? (last->x - first->x) / (last->at_ms - first->at_ms) * 1000.0 : 0.0;
    };
    const double walk_speed = speed_between(50, 250), run_speed = speed_between(400, 1000);
    ASSERT_GT(walk_speed, 0.0);
    ASSERT_GT(run_speed, 0.0);
    // The overlay's BlendY is the smoothed speed within 120..350 and its play rate speed / 350 above
    // that: the walk within 15 of 150 or of A's measured speed, the run (385 cm/s or more of its 400
    // smoothed) past 350 with a play rate over 1.1, or at A's measured speed when A ran slower. A
    // game that stalls and catches up moves in bursts, and its measured speed is only near.
    const double walk_blend = std::clamp(walk_speed, 120.0, 350.0), run_target = std::min(run_speed, 400.0) * 0.9625;
    const std::vector<Dump> all = read_dumps(dumps_b, "/Script/Engine.Character");
    ASSERT_FALSE(all.empty());
    // The proxy's delay behind A is counted in frames: A's snapshot interval, B's render delay
    // (a multiple of it) and B's frame between its tick and its dump. A starved game's frames take
    // longer than 1/60 s, and the delay and the margins below grow with the slower game's frames,
    // measured from both games' close dumps around the walk.
    const double slow = std::max(frame_period_ms(own_a, 480, 1195), frame_period_ms(all, 480, 1195)) / (1000.0 / 60);
    // While A moved: one proxy on A's path, about one render delay behind (55 ms rising towards
    // 1.35 x the snapshot interval + 8 ms); the median lies within 40 cm (0.1 s at 400 cm/s) of
    // A's position 75 ms earlier, allowing for frame and scheduling jitter (both in frames of the
    // slower game: `slow` times as long when its frames take that many sixtieths of a second).
    std::vector<double> errors;
    bool saw_walk = false, saw_run = false;
    std::string seen;  // the proxies' anim instances, for a failure message
    const std::string& overlay = kOverlayClass;
    for (const Dump& dump : all) {
        if (dump.at_monotonic_ms < start + 300 || dump.at_monotonic_ms > stop + 300) continue;
        ASSERT_EQ(dump.proxies.size(), 1u);
        const json& proxy = dump.proxies[0];
        const double px = proxy["location"][0], py = proxy["location"][1];
        EXPECT_NEAR(py, y, 1.0);
        errors.push_back(px - path_x(path, dump.at_monotonic_ms - 75.0 * slow));
        const json& instance = proxy["mesh"]["animInstance"];
        seen += std::to_string(static_cast<int>(dump.at_monotonic_ms - start)) + " " + instance.dump() + "\n";
        if (!instance.is_object() || instance.value("class", "") != overlay) continue;
        const double blend_y = instance["variables"].value("VekMPBlendY", 0.0);
        if (std::abs(blend_y - 150) < 15 || std::abs(blend_y - walk_blend) < 15) saw_walk = true;
        const double rate = instance["variables"].value("VekMPPlayRate", 0.0);
        if (blend_y >= run_target || (blend_y == 350 && rate > run_target / 350 - 1e-6)) saw_run = true;
    }
    ASSERT_GE(errors.size(), 8u);
    std::sort(errors.begin(), errors.end());
    EXPECT_LT(std::abs(errors[errors.size() / 2]), 40.0 * slow) << "median error; frames " << slow << " x 1/60 s";
    EXPECT_TRUE(saw_walk) << "walk values of the overlay class, A at " << walk_speed << " cm/s\n" << seen;
    EXPECT_TRUE(saw_run) << "run values of the overlay class, A at " << run_speed << " cm/s\n" << seen;
    // The attack: bound in single-node mode or on the melee overlay's upper body and played on its
    // clock, then the sword's stance or the ground overlay.
    bool saw_attack = false, overlay_after = false;
    float attack_time = 0.0f;
    for (const Dump& dump : all) {
        if (dump.at_monotonic_ms < attack_at || dump.proxies.size() != 1) continue;
        const json& instance = dump.proxies[0]["mesh"]["animInstance"];
        if (!instance.is_object()) continue;
        // A single-node instance between two assets dumps its asset and clock as null.
        static const json kNone = json::object();
        const auto vars_at = instance.find("variables");
        const json& vars = vars_at != instance.end() && vars_at->is_object() ? *vars_at : kNone;
        const auto asset_at = vars.find("CurrentAsset");
        const std::string asset = asset_at != vars.end() && asset_at->is_string() ? asset_at->get<std::string>() : "";
        const auto time_at = vars.find("CurrentTime");
        const float clock = time_at != vars.end() && time_at->is_number() ? time_at->get<float>() : 0.0f;
        // Or on the melee overlay's upper body, its sequence and clock there.
        const bool upper_body = instance.value("class", "") == overlay && vars.value("VekMPUpperBodyAlpha", 0.0) > 0.0 &&
                                vars.value("VekMPUpperBodySequence", json()).is_string();
        const std::string upper = upper_body ? vars["VekMPUpperBodySequence"].get<std::string>() : "";
        if (instance.value("class", "") == "/Script/Engine.AnimSingleNodeInstance" &&
            asset.find("A_Man_S1H_Un_A_") != std::string::npos) {
            saw_attack = true;
            attack_time = std::max(attack_time, clock);
        } else if (upper.find("A_Man_S1H_") != std::string::npos && upper.find("_A_") != std::string::npos) {
            saw_attack = true;
            attack_time = std::max(attack_time, static_cast<float>(vars.value("VekMPUpperBodyTime", 0.0)));
        } else if (saw_attack) {
            overlay_after = true;
        }
    }
    EXPECT_TRUE(saw_attack) << "the attack on A's proxy";
    EXPECT_GT(attack_time, 0.2f) << "the attack's clock advanced";
    EXPECT_TRUE(overlay_after) << "a stance or the ground overlay after the attack";
    // After A stood still (half a second on, in the slower game's frames) its proxy holds A's final
    // position, shown.
    bool held = false;
    for (const Dump& dump : all) {
        if (dump.at_monotonic_ms < stop + 500 * slow || dump.proxies.size() != 1) continue;
        EXPECT_NEAR(static_cast<double>(dump.proxies[0]["location"][0]), final_x, 1.0);
        EXPECT_FALSE(dump.proxies[0]["hidden"].get<bool>());
        held = true;
    }
    EXPECT_TRUE(held);
    // The last dump, after A quit: no proxy left.
    EXPECT_TRUE(all.back().proxies.empty());
    EXPECT_EQ(count_of(main_log(home_b), "mp remote proxy spawned"), 1u);
}

INSTANTIATE_TEST_SUITE_P(EngineVersions, RemoteProxiesE2E, ::testing::Values("5.1", "4.27"),
                         [](const auto& info) { return std::string(info.param[0] == '5' ? "Engine5" : "Engine4"); });

}  // namespace
